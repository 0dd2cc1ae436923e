/*
 * Drives one AudioPlayer item at a time from idle through loading to ready. A request begins by
 * resetting the previous one and takes a new generation number; the item's status report then
 * leads to a seek to the start point, and only when that seek finishes does sound start and the
 * completion get Ok. Failures, timeouts and stops leave through the same reset, which cancels the
 * timers, drops the item and hands the waiting completion its result. The timeout and seek
 * callbacks compare the generation they captured with the current one, so work left from an older
 * request does nothing.
 */
#include "playback/player.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <utility>

#include "platform/log.h"
#include "playback/audio_player.h"

namespace quorvel::playback {

namespace {

constexpr char kNoPermissionMessage[] = "Quorvel Doesn't Have Permission to Read This File.";
constexpr char kTooLongMessage[] = "This Song Took Too Long to Load.";
constexpr char kDamagedMessage[] = "This File May Be Damaged or in a Format Linux Can't Play.";
constexpr char kNoSoundMessage[] = "This File Has No Sound.";

constexpr double kStartBeforeEndSeconds = 1;
// A resume this close to the end starts the song again.
constexpr double kRewindWindowSeconds = 0.05;

bool isReadableFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

double startPoint(double duration, double fraction) {
  const double limited = (!std::isfinite(fraction) || fraction <= 0) ? 0 : std::min(fraction, 1.0);
  if (!(duration > 0)) return 0;
  // For 200 s and a fraction of 0.999 the product is 199.8, so the 199 s limit wins. A song of 0.5
  // s has a limit of 0 and starts at its beginning whatever the fraction.
  return std::min(std::max(duration - kStartBeforeEndSeconds, 0.0), duration * limited);
}

template <class F>
platform::Task Player::weakly(F work) {
  // The task holds only a weak pointer, so one that runs after the player is destroyed finds
  // nothing to lock and skips the work, which captures a raw this.
  return [weak = std::weak_ptr<Player*>(alive_), work = std::move(work)] {
    if (auto alive = weak.lock()) work();
  };
}

Player::Player(double loadTimeoutSeconds)
    : alive_(std::make_shared<Player*>(this)),
      loadTimeout_(loadTimeoutSeconds),
      player_(std::make_unique<AudioPlayer>()) {
  // The audio player is owned here and dies first, so its callbacks may hold this directly.
  player_->onStatus = [this](AudioPlayer::Item item, AudioPlayer::ItemStatus status, const std::string& error) {
    // statusChanged clears the observation on the first report it accepts, so a repeated report
    // for the same item stops here and cannot seek again.
    if (!statusObservation_ || statusObservation_->item != item) return;
    const StatusObservation observation = *statusObservation_;
    statusChanged(item, status == AudioPlayer::ItemStatus::failed, error, observation.generation,
                  observation.fraction);
  };
  player_->onEnded = [this](AudioPlayer::Item item) { itemEnded(item); };
}

Player::~Player() {
  timeout_.cancel();
  timeReport_.cancel();
}

// The known length is the library's, measured in the audio once it is analysed; a file cut short
// after its header was written still claims the header's length and would start past its end.
double Player::duration() const {
  if (knownLength_ > 0) return knownLength_;
  const double reported = player_->duration();
  return (std::isfinite(reported) && reported > 0) ? reported : 0;
}

void Player::tick() {
  if (state_ != State::ready || !currentID_ || player_->currentItem() == 0 || !onTime) return;
  const double now = player_->currentTime();
  const double position = (std::isfinite(now) && now > 0) ? now : 0;
  const std::string id = *currentID_;  // the callback may start another request
  onTime(id, position, duration(), player_->isPlaying());
}

// Each report arms the next. The state is tested again after tick because onTime may stop the
// song, and cancelling first keeps a single chain running.
void Player::scheduleTimeReport() {
  timeReport_.cancel();
  timeReport_ = platform::mainQueue::after(kTimeReportInterval, weakly([this] {
                                             if (state_ != State::ready) return;
                                             tick();
                                             if (state_ == State::ready) scheduleTimeReport();
                                           }));
}

void Player::play(const std::string& id, const std::string& path, double at, double length,
                  Completion completion) {
  assert(platform::isMainThread());
  // Must come before the fields below are set: reset clears the id, the wish to play and the
  // pending completion.
  reset(Superseded{});
  const std::uint64_t g = ++generation_;
  currentID_ = id;
  state_ = State::loading;
  wantsPlay_ = true;
  knownLength_ = (std::isfinite(length) && length > 0) ? length : 0;
  pending_ = std::move(completion);

  if (!isReadableFile(path)) {
    reset(Failed{kNoPermissionMessage});
    return;
  }
  const AudioPlayer::Item item = player_->replaceCurrentItem(path);
  statusObservation_ = StatusObservation{item, g, at};
  // The state stays loading until the first seek has finished, so this limit covers that seek as
  // well as opening the file.
  timeout_ = platform::mainQueue::after(loadTimeout_, weakly([this, g] {
                                          if (generation_ == g && state_ == State::loading) {
                                            reset(Failed{kTooLongMessage});
                                          }
                                        }));
}

void Player::statusChanged(std::uint64_t item, bool failed, const std::string& error, std::uint64_t g,
                           double fraction) {
  if (generation_ != g || player_->currentItem() != item || state_ != State::loading) return;
  if (failed) {
    platform::logLine("Playback failed: " + error);
    reset(Failed{kDamagedMessage});
    return;
  }
  statusObservation_.reset();
  if (player_->audioTrackCount() == 0) {
    reset(Failed{kNoSoundMessage});
    return;
  }
  const double start = startPoint(duration(), fraction);
  // Playback waits for the seek, so nothing is heard from before the start point.
  player_->seek(start, true, weakly([this, g] {
                  if (generation_ != g || state_ != State::loading) return;
                  timeout_.cancel();
                  timeout_ = {};
                  state_ = State::ready;
                  // A pause during loading clears this flag; the song then becomes ready in
                  // silence, and the request still ends with Ok.
                  if (wantsPlay_) player_->play();
                  scheduleTimeReport();
                  tick();
                  if (auto completion = std::exchange(pending_, nullptr)) completion(Ok{});
                }));
}

void Player::itemEnded(std::uint64_t item) {
  if (item != player_->currentItem() || state_ != State::ready || !currentID_) return;
  // The item stays loaded and the state ready, so a later resume can rewind and play it again.
  wantsPlay_ = false;
  tick();
  // Tested again because onTime, called by tick, may have stopped the song. The id is copied since
  // onEnded may reset the original while still using it.
  if (currentID_ && onEnded) {
    const std::string id = *currentID_;
    onEnded(id);
  }
}

void Player::reset(PlayResult result) {
  timeout_.cancel();
  timeout_ = {};
  timeReport_.cancel();
  timeReport_ = {};
  statusObservation_.reset();
  if (player_->currentItem() != 0) {
    player_->pause();
    player_->removeCurrentItem();
  }
  currentID_.reset();
  state_ = State::idle;
  wantsPlay_ = false;
  // Taken out of pending_ before the call, so a completion that calls play or stop cannot be run a
  // second time. It comes last, when the player is already idle.
  if (auto completion = std::exchange(pending_, nullptr)) completion(std::move(result));
}

void Player::pause() {
  wantsPlay_ = false;
  player_->pause();
  tick();
}

bool Player::resume() {
  if (player_->currentItem() == 0) return false;
  if (state_ == State::idle) return false;
  // While loading, this wish is all that is recorded; the callback of the first seek acts on it.
  wantsPlay_ = true;
  if (state_ == State::ready) {
    const double d = duration();
    // In a 200 s song a position of 199.96 is past 199.95, so playback restarts from 0. With an
    // unknown duration there is no rewind.
    if (d > 0 && player_->currentTime() >= d - kRewindWindowSeconds) player_->seek(0, false, nullptr);
    player_->play();
    tick();
  }
  return true;
}

void Player::seek(double seconds) {
  if (state_ != State::ready || player_->currentItem() == 0 || !std::isfinite(seconds)) return;
  const double d = duration();
  double target = std::max(seconds, 0.0);
  // In a 200 s song 250 becomes 200; with an unknown duration (0) there is no upper limit.
  if (d > 0 && d < target) target = d;
  const std::uint64_t g = generation_;
  player_->seek(target, true, weakly([this, g] {
                  if (generation_ == g) tick();
                }));
}

void Player::stop() {
  reset(Superseded{});
  // A seek still under way for the stopped request now fails its generation check and reports no
  // time.
  ++generation_;
}

bool Player::isMuted() const { return player_->isMuted(); }

void Player::setMuted(bool muted) { player_->setMuted(muted); }

bool Player::isPlaying() const { return player_->isPlaying(); }

}  // namespace quorvel::playback
