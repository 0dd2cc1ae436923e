/*
 * Plans the next step from each walk's result; an entry change during the quiet wait turns a
 * planned end back into a walk.
 */
#include "bridge/folder_follow.h"

#include <algorithm>

namespace quorvel::bridge {

FolderFollow::FolderFollow(Extent held, Pace pace) : pace_(pace), held_(held) {}

FolderFollow::Next FolderFollow::walkEnded(Extent held, Clock::duration took, Clock::time_point now) {
  walking_ = false;
  walkEnded_ = now;
  const bool changed = held != held_ || changedWhileWalking_;
  held_ = held;
  gap_ = gap_ ? std::min(*gap_ * 2, pace_.longestGap) : pace_.firstGap;
  // Applied after the cap, so it can pass longestGap: with kPace a 2 s walk gives 120 s.
  gap_ = std::max(*gap_, took * pace_.walkTimes);
  quiet_ = !changed;
  if (quiet_) return {Next::Kind::end, now + pace_.quiet};
  return {Next::Kind::walk, now + *gap_};
}

void FolderFollow::walkBegan() {
  walking_ = true;
  changedWhileWalking_ = false;
  quiet_ = false;
}

std::optional<FolderFollow::Next> FolderFollow::entriesChanged(Clock::time_point now) {
  if (walking_) {
    // The walk may have passed the entry already.
    changedWhileWalking_ = true;
    return std::nullopt;
  }
  if (!quiet_) return std::nullopt;  // a walk is planned anyway
  quiet_ = false;
  // gap_ holds a value here, since only walkEnded() makes quiet_ true.
  return Next{Next::Kind::walk, std::max(now, walkEnded_ + *gap_)};
}

}  // namespace quorvel::bridge
