// When to walk a music folder again that came back and may still be filling: a copy put back, a
// sync client writing into it. What lands deep inside reaches no folder watch, so the folder is
// walked again while walks find it changed or the watch sees its entries change. Each walk waits
// longer after the last, and never less than many times as long as the last walk took, so a
// folder that never stops changing costs a few walks a minute, whatever its size. The follow ends
// once a walk finds nothing new and the folder then stays quiet for a while.
//
// Plain values only: the bridge walks, tells, and keeps the time.
#pragma once

#include <chrono>
#include <optional>

#include "library/song.h"

namespace quorvel::bridge {

class FolderFollow {
 public:
  using Clock = std::chrono::steady_clock;

  // Two that agree mean a walk found nothing new.
  using Extent = library::SongsExtent;

  struct Pace {
    Clock::duration firstGap;    // after the first walk; each gap doubles the one before
    Clock::duration longestGap;  // up to this
    int walkTimes;               // and is at least this many times as long as the last walk took
    Clock::duration quiet;       // after a walk that found nothing, how long the entries stay still
  };
  // At most two walks a minute once the gaps have grown. A walk costs about twice its time in
  // processor time (folders are looked into in parallel) and the save of what it found about once
  // more: sixty times its time between walks keeps them near a twentieth of a core, beside what
  // the songs written cost anyway (their analysis, the saves of its results).
  static constexpr Pace kPace{std::chrono::milliseconds(1500), std::chrono::seconds(30), 60,
                              std::chrono::seconds(10)};

  struct Next {
    enum class Kind { walk, end };
    Kind kind;
    Clock::time_point at;
    bool operator==(const Next&) const = default;
  };

  // The folder's first walk began, with the library holding `held`.
  explicit FolderFollow(Extent held, Pace pace = kPace);

  bool walking() const { return walking_; }
  // The walk ended, having taken `took`, with the library holding `held`: when to walk again, or
  // to end.
  Next walkEnded(Extent held, Clock::duration took, Clock::time_point now);
  // The walk planned began.
  void walkBegan();
  // The watch saw entries of the folder change: a new plan when that changes it.
  std::optional<Next> entriesChanged(Clock::time_point now);

 private:
  Pace pace_;
  Extent held_;
  bool walking_ = true;
  bool changedWhileWalking_ = false;
  Clock::time_point walkEnded_;
  std::optional<Clock::duration> gap_;  // before the next walk
  bool quiet_ = false;                  // the last walk found nothing: ending unless entries change
};

}  // namespace quorvel::bridge
