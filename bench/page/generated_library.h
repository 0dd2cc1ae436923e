// A made-up music library and a stand-in for the native side that answers the page's commands
// from it, with a player that only pretends to play.
#pragma once

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/page/web_harness.h"
#include "library/song.h"

namespace quorvel::bench {

class GeneratedLibrary {
 public:
  GeneratedLibrary(int count, unsigned seed);

  const std::vector<library::Song>& songs() const { return songs_; }
  std::map<std::string, std::string>& answers() { return answers_; }
  // Songs that are not in the library yet and sort among its songs.
  std::vector<library::Song> freshSongs(int count);
  // Answers about `kept` and `cut` of every song, spread over the library.
  void answerShare(double kept, double cut);
  // The 1,200 waveform bytes of a song, in Base64.
  std::string wave(const std::string& id) const;
  // The "songs" array as the state reply carries it.
  const std::string& songsJSON();
  // The share of songs with a name that is not plain ASCII.
  double nonASCIIShare() const;
  void drop(const std::vector<std::string>& ids);
  void add(const std::vector<library::Song>& songs);

 private:
  library::Song make(const std::string& artist, const std::string& album, int track, int variant);

  std::mt19937 random_;
  std::vector<library::Song> songs_;
  std::map<std::string, std::string> answers_;
  std::optional<std::string> songsJSON_;
  int made_ = 0;
};

class FakeNative {
 public:
  enum class Folder { None, Open, Missing };

  explicit FakeNative(GeneratedLibrary& library) : library_(library) {}
  void attach(WebHarness* harness) { harness_ = harness; }
  void handle(const std::string& cmd, const nlohmann::json& args, Reply reply);

  Folder folder = Folder::Open;
  std::optional<std::string> saveError;
  bool autoplay = true;
  double startAt = 0.3;
  GeneratedLibrary* library() { return &library_; }
  // The pretend player: where it is and whether it moves.
  void place(const std::string& id, double t, bool playing);

 private:
  std::string state();
  std::string trash();
  void tick();
  void sendTime();

  GeneratedLibrary& library_;
  WebHarness* harness_ = nullptr;
  std::string playingId_;
  double t_ = 0;
  double d_ = 0;
  bool playing_ = false;
  guint timer_ = 0;
};

}  // namespace quorvel::bench
