// Measures how many threads a pool really runs side by side.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::testing {

// Holds every caller of enterAndWait() until `width` of them have been inside at once (or a few
// seconds have passed), and remembers the most that were ever inside together.
class ConcurrencyGauge {
 public:
  explicit ConcurrencyGauge(int width) : width_(width) {}

  void enterAndWait() {
    std::unique_lock lock(mutex_);
    peak_ = std::max(peak_, ++inside_);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return peak_ >= width_; });
    --inside_;
  }
  int peak() {
    std::lock_guard guard(mutex_);
    return peak_;
  }

 private:
  const int width_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  int peak_ = 0;
};

}  // namespace quorvel::testing
