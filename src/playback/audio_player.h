// The platform audio player: one GStreamer playbin kept for the owner's whole life, holding at most
// one item (a loaded file) at a time. Files playbin cannot play are fed to the same playbin by
// FFmpeg (ffmpeg_source.h). Main thread only; its events arrive on the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::playback {

class AudioPlayer {
 public:
  // Names one loaded item; 0 is "no item". Every load gets a new number.
  using Item = std::uint64_t;

  enum class ItemStatus { readyToPlay, failed };

  AudioPlayer();
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // The item's status once it is decided: ready to play (prerolled, paused at its start) or failed,
  // with a text form of the error. Reported at most once per item, and only while it is current.
  std::function<void(Item item, ItemStatus status, const std::string& error)> onStatus;
  // The item played to its end, or failed after it was ready to play. The player is paused by then.
  std::function<void(Item item)> onEnded;

  // Unloads the current item and starts loading the file at path, paused.
  Item replaceCurrentItem(const std::string& path);
  // Unloads the current item, if any. Its pending events and seek completions are dropped.
  void removeCurrentItem();
  Item currentItem() const;

  void play();
  void pause();
  // True between play() and pause() or the end of the item (the rate is not 0).
  bool isPlaying() const;

  // Seconds; NaN when unknown.
  double currentTime() const;
  double duration() const;
  int audioTrackCount() const;

  // Exact seeks land on the very sample; others may land where decoding is cheapest. The completion
  // runs on the main loop once the item has settled at its new place, or at once (deferred) when the
  // seek could not be made; it is dropped when the item is unloaded first.
  void seek(double seconds, bool exact, std::function<void()> completion);

  bool isMuted() const;
  void setMuted(bool muted);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::playback
