// When to walk a music folder again that came back and may still be filling: a copy put back, a
// sync client writing into it. What lands deep inside reaches no folder watch, so the folder is
// walked again while walks find it changed or the watch sees its entries change. Each walk waits
// longer after the last, and never less than several times as long as the last walk took, so a
// folder that never stops changing costs a few walks a minute, whatever its size. The follow ends
// once a walk finds nothing new and the folder then stays quiet for a while.
//
// Plain values only: the bridge walks, tells, and keeps the time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel::bridge {

class FolderFollow {
 public:
  using Clock = std::chrono::steady_clock;

  // How much of the folder the library holds; two that agree mean a walk found nothing new.
  struct Extent {
    std::size_t songs = 0;
    std::int64_t bytes = 0;
    double newest = 0;  // the latest modification time among the songs
    bool operator==(const Extent&) const = default;
  };

  struct Pace {
    Clock::duration firstGap;    // after the first walk; each gap doubles the one before
    Clock::duration longestGap;  // up to this
    int walkTimes;               // and is at least this many times as long as the last walk took
    Clock::duration quiet;       // after a walk that found nothing, how long the entries stay still
  };
  // At most two walks a minute once the gaps have grown, and at most a tenth of the time walking.
  static constexpr Pace kPace{std::chrono::milliseconds(1500), std::chrono::seconds(30), 9, std::chrono::seconds(10)};

  struct Next {
    enum class Kind { walk, end };
    Kind kind;
    Clock::time_point at;
    bool operator==(const Next&) const = default;
  };

  // The folder's first walk began at `now`, with the library holding `held`.
  FolderFollow(Extent held, Clock::time_point now, Pace pace = kPace);

  bool walking() const { return walking_; }
  // The walk ended with the library holding `held`: when to walk again, or to end.
  Next walkEnded(Extent held, Clock::time_point now);
  // The walk planned began.
  void walkBegan(Clock::time_point now);
  // The watch saw entries of the folder change: a new plan when that changes it.
  std::optional<Next> entriesChanged(Clock::time_point now);

 private:
  Pace pace_;
  Extent held_;
  bool walking_ = true;
  bool changedWhileWalking_ = false;
  Clock::time_point walkBegan_;
  Clock::time_point walkEnded_;
  std::optional<Clock::duration> gap_;  // before the next walk
  bool quiet_ = false;                  // the last walk found nothing: ending unless entries change
};

}  // namespace quorvel::bridge
