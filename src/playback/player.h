// Plays one song at a time: load states, a request generation that lets newer requests and stops
// supersede older ones, a load timeout, the start-point rule, time reports and end notices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/dispatch.h"

namespace quorvel::playback {

class AudioPlayer;

// Where a song of the given duration starts for a start fraction: the fraction (limited to 0...1) of
// the duration, but no later than 1 s before the end; 0 when the duration is unknown (0 or less).
double startPoint(double duration, double fraction);

class Player {
 public:
  struct Failed {
    std::string message;  // for the user, shown as it stands
    bool operator==(const Failed&) const = default;
  };
  struct Ok {
    bool operator==(const Ok&) const = default;
  };
  struct Superseded {
    bool operator==(const Superseded&) const = default;
  };
  // The outcome of one play request, passed once to its completion.
  using PlayResult = std::variant<Failed, Ok, Superseded>;
  using Completion = std::function<void(PlayResult)>;

  static constexpr double kLoadTimeoutSeconds = 15;
  static constexpr double kTimeReportInterval = 0.1;

  // Main thread only, like every other operation.
  explicit Player(double loadTimeoutSeconds = kLoadTimeoutSeconds);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Called on the main thread.
  std::function<void(const std::string& id, double position, double duration, bool playing)> onTime;
  std::function<void(const std::string& id)> onEnded;

  // Starts a request; returns at once. The completion runs exactly once on the main thread: at once
  // with a failure when the file is not readable, otherwise later. length is the song's known length
  // in seconds (0 or less when none); when given it is the song's duration, else the file's own.
  void play(const std::string& id, const std::string& path, double at, double length, Completion completion);
  void pause();
  // False when nothing is loaded; otherwise the song sounds now or as soon as it is ready.
  bool resume();
  // Exact; clamped to 0...duration. Acts only while a song is ready.
  void seek(double seconds);
  // Ends the current request as superseded.
  void stop();

  bool isMuted() const;
  void setMuted(bool muted);
  bool isPlaying() const;

 private:
  enum class State { idle, loading, ready };

  // What the item's status reports need to know about the request that loaded it.
  struct StatusObservation {
    std::uint64_t item;
    std::uint64_t generation;
    double fraction;
  };

  void tick();
  void reset(PlayResult result);
  void statusChanged(std::uint64_t item, bool failed, const std::string& error, std::uint64_t generation,
                     double fraction);
  void itemEnded(std::uint64_t item);
  double duration() const;
  void scheduleTimeReport();

  // Deferred main-queue work holds the player through this, weakly.
  std::shared_ptr<Player*> alive_;
  template <class F>
  platform::Task weakly(F work);

  double loadTimeout_;
  std::unique_ptr<AudioPlayer> player_;
  std::optional<std::string> currentID_;
  State state_ = State::idle;
  std::uint64_t generation_ = 0;
  bool wantsPlay_ = false;
  double knownLength_ = 0;
  Completion pending_;
  std::optional<StatusObservation> statusObservation_;
  platform::DelayedTask timeReport_;
  platform::DelayedTask timeout_;
};

}  // namespace quorvel::playback
