// When a folder that came back is walked again, on a clock of the test's own.
#include "bridge/folder_follow.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = FolderFollow::Clock;
using Kind = FolderFollow::Next::Kind;

const FolderFollow::Extent kTwo{2, 200'000, 10}, kThree{3, 300'000, 11};
const Clock::time_point kStart{};
// A walk of a small folder.
constexpr Clock::duration kQuickWalk = 10ms;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A folder that came back as it went is walked once, then let go once its entries stay still.
TEST(FolderFollowTest, AFolderBackAsItWentIsWalkedOnceAndLetGo) {
  FolderFollow follow(kTwo);
  EXPECT_TRUE(follow.walking());
  EXPECT_EQ(follow.walkEnded(kTwo, kQuickWalk, kStart), (FolderFollow::Next{Kind::end, kStart + 10s}));
  EXPECT_FALSE(follow.walking());
}

// Walks that keep finding changes come further and further apart, up to the longest gap; a walk
// that finds nothing new then lets the folder go unless its entries change.
TEST(FolderFollowTest, WalksThatFindChangesComeFurtherApartUpToTheLongestGap) {
  FolderFollow follow(kTwo);
  Clock::time_point now = kStart;
  std::vector<double> gaps;
  for (std::size_t walk = 0; walk < 8; ++walk) {
    const FolderFollow::Next next = follow.walkEnded({3 + walk, 0, 0}, kQuickWalk, now);
    ASSERT_EQ(next.kind, Kind::walk);
    gaps.push_back(seconds(next.at - now));
    now = next.at;
    follow.walkBegan();
  }
  EXPECT_EQ(gaps, (std::vector<double>{1.5, 3, 6, 12, 24, 30, 30, 30}));
  EXPECT_EQ(follow.walkEnded({10, 0, 0}, kQuickWalk, now).kind, Kind::end);
}

// What a walk finds is not all: a song rewritten in place (a newer time), and entries that changed
// while the walk ran, which it may have passed already.
TEST(FolderFollowTest, ARewrittenSongOrEntriesChangedDuringTheWalkCountAsChanges) {
  FolderFollow rewritten(kTwo);
  EXPECT_EQ(rewritten.walkEnded({2, 200'000, 12}, kQuickWalk, kStart).kind, Kind::walk);

  FolderFollow entries(kTwo);
  EXPECT_EQ(entries.entriesChanged(kStart), std::nullopt);
  EXPECT_EQ(entries.walkEnded(kTwo, kQuickWalk, kStart + 100ms), (FolderFollow::Next{Kind::walk, kStart + 1600ms}));
  entries.walkBegan();
  EXPECT_EQ(entries.walkEnded(kTwo, kQuickWalk, kStart + 1700ms).kind, Kind::end);
}

// Entries that change once the folder seemed settled bring one more walk, not sooner than the gap
// after the last; while a walk is planned anyway they change nothing.
TEST(FolderFollowTest, EntriesThatChangeAfterAQuietWalkBringAnotherNoSoonerThanTheGap) {
  FolderFollow follow(kTwo);
  ASSERT_EQ(follow.walkEnded(kTwo, kQuickWalk, kStart + 100ms).kind, Kind::end);
  EXPECT_EQ(follow.entriesChanged(kStart + 200ms), (FolderFollow::Next{Kind::walk, kStart + 1600ms}));
  EXPECT_EQ(follow.entriesChanged(kStart + 300ms), std::nullopt);
  follow.walkBegan();
  EXPECT_EQ(follow.walkEnded(kThree, kQuickWalk, kStart + 1700ms), (FolderFollow::Next{Kind::walk, kStart + 4700ms}));
  EXPECT_EQ(follow.entriesChanged(kStart + 2s), std::nullopt);
  follow.walkBegan();
  ASSERT_EQ(follow.walkEnded(kThree, kQuickWalk, kStart + 4800ms).kind, Kind::end);
  EXPECT_EQ(follow.entriesChanged(kStart + 20s), (FolderFollow::Next{Kind::walk, kStart + 20s}));
}

// A walk that takes long is followed by a gap sixty times as long.
TEST(FolderFollowTest, ASlowWalkWaitsSixtyTimesItsLength) {
  FolderFollow follow(kTwo);
  EXPECT_EQ(follow.walkEnded(kThree, 1500ms, kStart), (FolderFollow::Next{Kind::walk, kStart + 90s}));
}

// A sync client writing one file a second, for half an hour, into folders of every size: after the
// first minute at most two walks a minute, and walking never more than a sixtieth of the time.
TEST(FolderFollowTest, AFolderThatNeverStopsChangingCostsAFewWalksAMinute) {
  for (const Clock::duration walkLength : {Clock::duration(50ms), Clock::duration(1300ms), Clock::duration(8s),
                                           Clock::duration(40s)}) {
    SCOPED_TRACE(seconds(walkLength));
    FolderFollow follow(kTwo);
    Clock::time_point now = kStart;
    int walks = 0;
    Clock::duration walking{};
    for (std::size_t songs = 3; now < kStart + 30min; ++songs) {
      now += walkLength;
      if (now > kStart + 1min) {
        ++walks;
        walking += walkLength;
      }
      const FolderFollow::Next next = follow.walkEnded({songs, 0, 0}, walkLength, now);
      ASSERT_EQ(next.kind, Kind::walk);
      now = next.at;
      follow.walkBegan();
    }
    EXPECT_LE(walks, 2 * 29 + 1);
    EXPECT_LE(seconds(walking), seconds(29min) / 61 + seconds(walkLength));
  }
}

}  // namespace
}  // namespace quorvel::bridge
