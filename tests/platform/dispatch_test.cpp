/*
 * Checks the order, timing, cancellation and parallelism of the task queues, the main loop and the
 * worker pool. Tasks append to vectors or bump counters in the test body, and the body waits for
 * them by an empty sync, a thread join, a pumped main loop or a poll with a 60-second limit before
 * it reads the results. Tasks capture those locals by reference, so a test must not return while
 * one can still run. To prove that a cancelled task stays silent, the tests wait for a later-due
 * task instead of a fixed time.
 */
#include "platform/dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/concurrency_gauge.h"

namespace quorvel::platform {
namespace {

using testing::ConcurrencyGauge;

TEST(SerialQueueTest, RunsTasksOneAtATimeInSubmissionOrder) {
  SerialQueue queue("test.serial");
  std::vector<int> seen;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  for (int i = 0; i < 2000; ++i) {
    queue.async([&, i] {
      int now = ++running;
      maxRunning = std::max(maxRunning.load(), now);
      seen.push_back(i);
      --running;
    });
  }
  // Queued behind the 2000 tasks, so its return means they have all run and seen can be read
  // without a lock.
  queue.sync([] {});
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(maxRunning.load(), 1);
}

TEST(SerialQueueTest, SyncWaitsAndKnowsItsOwnThread) {
  SerialQueue queue("test.sync");
  bool ranOnQueue = false;
  // Writing to a local by reference works here because sync returns only after the task has run.
  queue.sync([&] { ranOnQueue = queue.isCurrent(); });
  EXPECT_TRUE(ranOnQueue);
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(queue.label(), "test.sync");
}

TEST(SerialQueueTest, DelayedTasksRunInDeadlineOrderAndCancelledOnesNever) {
  SerialQueue queue("test.after");
  std::mutex mutex;
  std::vector<std::string> seen;
  // The returned task holds its own copy of what, since the parameter is gone by the time the
  // queue runs it. The mutex is needed because the test thread polls seen while tasks append to
  // it.
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard guard(mutex);
      seen.push_back(what);
    };
  };
  queue.after(0.15, note("late"));
  auto cancelled = queue.after(0.05, note("cancelled"));
  queue.after(0.02, note("early"));
  queue.async(note("now"));
  cancelled.cancel();
  // The cancelled one was due before the last: once that has run, it would have too.
  const auto ranLast = [&] {
    std::lock_guard guard(mutex);
    return !seen.empty() && seen.back() == "late";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ranLast() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The poll can see "late" while that task is still returning; one more pass through the queue
  // lets it finish before the comparison.
  queue.sync([] {});
  std::lock_guard guard(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SerialQueueTest, DestructionRunsTasksAlreadySubmitted) {
  std::atomic<int> count{0};
  {
    // The inner scope destroys the queue while count is still alive. The 100 tasks sleep at least
    // 5 ms in total, so many are normally still waiting when the destructor starts.
    SerialQueue queue("test.drain");
    for (int i = 0; i < 100; ++i) queue.async([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      ++count;
    });
  }
  EXPECT_EQ(count.load(), 100);
}

TEST(MainQueueTest, DeliversTasksFromOtherThreadsInOrderOnTheMainThread) {
  ASSERT_TRUE(isMainThread());
  std::vector<int> seen;
  bool allOnMain = true;
  std::thread producer([&] {
    EXPECT_FALSE(isMainThread());
    for (int i = 0; i < 500; ++i) mainQueue::async([&, i] {
      allOnMain = allOnMain && isMainThread();
      seen.push_back(i);
    });
  });
  // All 500 tasks are queued before the main loop turns. They are expected on this thread, so seen
  // and allOnMain have no lock.
  producer.join();
  ASSERT_TRUE(runMainLoopUntil([&] { return seen.size() == 500; }, 60));
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
}

// Each string is what one turn of the main loop ran; upper case marks an own-turn task.
TEST(MainQueueTest, AnOwnTurnTaskStartsATurnAndKeepsItsPlaceInTheOrder) {
  struct Case {
    std::string queued;
    std::vector<std::string> turns;
  };
  const std::vector<Case> cases = {
      {"abc", {"abc"}},
      {"aBc", {"a", "Bc"}},
      {"Abc", {"Abc"}},
      {"aBCd", {"a", "B", "Cd"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> turns;
    std::string ran;
    std::thread producer([&] {
      for (char name : c.queued) {
        auto task = [&ran, name] { ran += name; };
        if (std::isupper(static_cast<unsigned char>(name))) mainQueue::asyncOwnTurn(task);
        else mainQueue::async(task);
      }
    });
    // Joining first puts the whole string in the queue before any turn; otherwise the producer's
    // timing could split a turn.
    producer.join();
    while (ran.size() < c.queued.size()) {
      const std::size_t before = ran.size();
      g_main_context_iteration(nullptr, TRUE);
      // A turn may run none of these tasks and is then not recorded. For "aBc", the second
      // recorded turn starts with before at 1 and ends with ran at "aBc", which gives "Bc".
      if (ran.size() > before) turns.push_back(ran.substr(before));
    }
    EXPECT_EQ(turns, c.turns) << c.queued;
  }
}

TEST(MainQueueTest, AsyncFromTheMainThreadNeverRunsInline) {
  bool ran = false;
  mainQueue::async([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(runMainLoopUntil([&] { return ran; }, 60));
}

TEST(MainQueueTest, DelayedTaskRunsAfterItsDelayUnlessCancelled) {
  bool early = false, cancelledRan = false, zeroRan = false, lastRan = false;
  auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  mainQueue::after(0.1, [&] {
    early = true;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  auto cancelled = mainQueue::after(0.05, [&] { cancelledRan = true; });
  auto zero = mainQueue::after(0, [&] { zeroRan = true; });
  // Due after the cancelled one and made after it: once it has run, so would the cancelled one
  // have, even from a main loop held up past both.
  mainQueue::after(0.15, [&] { lastRan = true; });
  cancelled.cancel();
  ASSERT_TRUE(runMainLoopUntil([&] { return early && zeroRan && lastRan; }, 60));
  // Allows 5 ms less than the 0.1 s asked for, as a margin for timer rounding.
  EXPECT_GE(elapsed, 0.095);
  EXPECT_FALSE(cancelledRan);
}

TEST(ConcurrentPerformTest, CallsEveryIndexExactlyOnceEvenWhenNested) {
  constexpr std::size_t kOuter = 16, kInner = 64;
  std::vector<std::atomic<int>> hits(kOuter * kInner);
  concurrentPerform(kOuter, [&](std::size_t i) {
    // Each pair has its own slot, for example i = 2 and j = 5 hit 2 * 64 + 5 = 133, so a skipped
    // or repeated call shows as a count other than 1.
    concurrentPerform(kInner, [&](std::size_t j) { ++hits[i * kInner + j]; });
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  concurrentPerform(0, [](std::size_t) { FAIL(); });
}

TEST(GlobalQueueTest, RunsAsyncAndDelayedTasks) {
  std::atomic<int> count{0};
  std::atomic<bool> lastRan{false};
  for (int i = 0; i < 50; ++i) globalQueue::async([&] { ++count; });
  globalQueue::after(0.02, [&] { ++count; });
  auto cancelled = globalQueue::after(0.02, [&] { count += 1000; });
  // Handed to the pool after the cancelled one would have been.
  globalQueue::after(0.05, [&] { lastRan = true; });
  cancelled.cancel();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((count.load() < 51 || !lastRan) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(lastRan);
  // 50 immediate tasks plus one delayed; the cancelled one would have pushed the count past 1000.
  EXPECT_EQ(count.load(), 51);
}

TEST(WorkerPoolTest, NeverRunsMoreThanItsLimitAndWaitsForAll) {
  WorkerPool pool("test.pool", 3);
  EXPECT_EQ(pool.maxConcurrent(), 3);
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    pool.add([&] {
      int now = ++running;
      int seen = maxRunning.load();
      // A failed exchange reloads seen, so the loop ends once this job's count is stored or
      // another job has stored one at least as high.
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    });
  }
  pool.waitUntilAllDone();
  EXPECT_EQ(done.load(), 40);
  EXPECT_EQ(pool.operationCount(), 0u);
  EXPECT_LE(maxRunning.load(), 3);
  // Only two at once are demanded, because a third overlapping within the 2 ms sleeps depends on
  // the scheduler.
  EXPECT_GE(maxRunning.load(), 2);
}

// A pool that has served one job has an idle thread; a burst of jobs after it must still start
// enough threads to run them all at once.
TEST(WorkerPoolTest, ReachesItsWidthAfterAOneJobWarmUp) {
  constexpr int kWidth = 4;
  WorkerPool pool("test.width", kWidth);
  pool.add([] {});
  pool.waitUntilAllDone();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread goes back to waiting
  ConcurrencyGauge gauge(kWidth);
  for (int i = 0; i < kWidth; ++i) pool.add([&] { gauge.enterAndWait(); });
  pool.waitUntilAllDone();
  EXPECT_EQ(gauge.peak(), kWidth);
}

TEST(ConcurrentPerformTest, UsesTheWholeGlobalPoolAfterAOneJobWarmUp) {
  const int width = std::min(4, activeProcessorCount());
  if (width < 2) GTEST_SKIP() << "one processor: nothing runs side by side";
  std::atomic<bool> warmedUp{false};
  globalQueue::async([&] { warmedUp = true; });
  while (!warmedUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the thread goes back to waiting
  ConcurrencyGauge gauge(width);
  // With exactly width calls, the peak reaches width only if all of them are inside the gauge
  // together.
  concurrentPerform(static_cast<std::size_t>(width), [&](std::size_t) { gauge.enterAndWait(); });
  EXPECT_EQ(gauge.peak(), width);
}

TEST(ProcessTest, CountsAtLeastOneProcessor) { EXPECT_GE(activeProcessorCount(), 1); }

}  // namespace
}  // namespace quorvel::platform
