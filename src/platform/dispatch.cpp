/*
 * Runs tasks on the main loop, on serial queues with a thread each, and on thread pools.
 * Main-queue tasks pass through one locked FIFO that a GLib source drains, so they run only while
 * the default main context is iterated. Delayed main tasks are GLib timeouts; delays for the other
 * queues wait on one timer thread, which hands a due task to its queue instead of running it. A
 * cancel handle and its pending task share one state, whose flag is checked just before the task
 * runs.
 */
#include "platform/dispatch.h"

#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Static initialisation runs on the thread that enters main().
const std::thread::id kMainThreadId = std::this_thread::get_id();

Clock::time_point deadlineAfter(double seconds) {
  // Written as a negation so that NaN, like zero and negative delays, means now.
  if (!(seconds > 0)) return Clock::now();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

struct DelayedTask::State {
  std::atomic<bool> cancelled{false};
  std::mutex sourceMutex;
  // The extra reference keeps the GSource valid after it has fired, so a late cancel can still
  // call g_source_destroy on it.
  GSource* source = nullptr;  // only for main-queue timers; owned reference

  ~State() {
    if (source) g_source_unref(source);
  }
};

void DelayedTask::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  std::lock_guard guard(state_->sourceMutex);
  // Destroying the source also frees the task and its captures here, on the cancelling thread. If
  // the callback is running at that moment, GLib keeps them until it returns.
  if (state_->source) g_source_destroy(state_->source);
}

void setCurrentThreadName(const std::string& name) {
  // Linux allows 15 bytes plus the NUL; a longer name would make the call fail and leave the
  // thread's name unchanged.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool isMainThread() { return std::this_thread::get_id() == kMainThreadId; }

int activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, not those installed: pinned to 2 of 8, it gives 2.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// ---------------------------------------------------------------------------------------------
// Main queue: one FIFO drained by an idle source on the default main context, so tasks keep their
// submission order whatever else the loop is doing.

namespace {

struct MainTask {
  Task task;
  // The task must be the first of its dispatch, so the main loop gets to other sources before it.
  bool ownTurn = false;
};

struct MainQueueState {
  std::mutex mutex;
  std::deque<MainTask> tasks;
  // True while the drain source is attached. It changes under the same lock as the list, which
  // keeps the queue to one source at a time.
  bool drainScheduled = false;
};

MainQueueState& mainState() {
  static auto* state = new MainQueueState;  // never destroyed: tasks may arrive during exit
  return *state;
}

gboolean drainMainQueue(gpointer) {
  auto& state = mainState();
  // Run what is queued now; later arrivals wait for the next dispatch so other sources get a turn.
  std::deque<MainTask> batch;
  {
    // The lock covers only the swap; tasks run without it, so a task may itself call async.
    std::lock_guard guard(state.mutex);
    batch.swap(state.tasks);
  }
  for (bool first = true; !batch.empty(); first = false) {
    // With A, B (own turn) and C queued, the first dispatch runs A and stops. B and C go back to
    // the front, and the next dispatch starts with B and goes on to C.
    if (batch.front().ownTurn && !first) break;
    Task task = std::move(batch.front().task);
    batch.pop_front();
    task();
  }
  std::lock_guard guard(state.mutex);
  // What an own-turn task held back goes before what arrived meanwhile.
  state.tasks.insert(state.tasks.begin(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
  // Decided under the lock that enqueue takes: a task arriving now is either seen here or finds
  // drainScheduled false and adds a new source. None is left waiting without one.
  if (state.tasks.empty()) {
    state.drainScheduled = false;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

namespace mainQueue {

namespace {

void enqueue(MainTask task) {
  auto& state = mainState();
  std::lock_guard guard(state.mutex);
  state.tasks.push_back(std::move(task));
  if (!state.drainScheduled) {
    state.drainScheduled = true;
    // The usual idle priority is lower, and tasks could starve while default-priority sources stay
    // ready.
    g_idle_add_full(G_PRIORITY_DEFAULT, drainMainQueue, nullptr, nullptr);
  }
}

}  // namespace

void async(Task task) { enqueue({std::move(task), false}); }

void asyncOwnTurn(Task task) { enqueue({std::move(task), true}); }

DelayedTask after(double seconds, Task task) {
  auto state = std::make_shared<DelayedTask::State>();
  // No delay means the ordinary FIFO, which keeps the order with async calls. There is no GSource
  // then, so a cancel works through the flag alone.
  if (!(seconds > 0)) {
    async([state, task = std::move(task)] {
      if (!state->cancelled) task();
    });
    return DelayedTask(state);
  }
  struct Payload {
    std::shared_ptr<DelayedTask::State> state;
    Task task;
  };
  auto* payload = new Payload{state, std::move(task)};
  // Rounded to whole milliseconds: 0.0016 s becomes 1.6 + 0.5, cut to 2, while 0.0004 s becomes 0
  // and is due at once.
  GSource* source = g_timeout_source_new(static_cast<guint>(seconds * 1000.0 + 0.5));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Payload*>(data);
        if (!p->state->cancelled) {
          p->state->cancelled = true;
          p->task();
        }
        return G_SOURCE_REMOVE;
      },
      payload, [](gpointer data) { delete static_cast<Payload*>(data); });
  {
    // Stored before attaching, because from then on the main thread may fire the source at any
    // moment. The unref below drops only the creator's reference.
    std::lock_guard guard(state->sourceMutex);
    state->source = g_source_ref(source);
  }
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return DelayedTask(state);
}

}  // namespace mainQueue

// Polls instead of blocking, so a condition set by another thread is noticed without a wake-up of
// the context. A timeout of 0 tests done but never iterates the loop. Called from inside a
// main-queue task, it runs other sources but no further queued tasks, since GLib does not dispatch
// this source within itself.
bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const auto deadline = deadlineAfter(timeoutSeconds);
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Timer thread: holds delayed tasks for the serial queues and the global pool, and hands each to
// its queue when due.

namespace {

class TimerThread {
 public:
  static TimerThread& shared() {
    static auto* timer = new TimerThread;  // never destroyed: queues may schedule during exit
    return *timer;
  }

  void schedule(Clock::time_point due, std::shared_ptr<DelayedTask::State> state, Task deliver) {
    std::lock_guard guard(mutex_);
    entries_.push(Entry{due, nextSequence_++, std::move(state), std::move(deliver)});
    wake_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point due;
    // Breaks ties between equal due times, which a heap alone would return in no fixed order; the
    // earlier scheduled goes first.
    unsigned long long sequence;
    std::shared_ptr<DelayedTask::State> state;
    Task deliver;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };

  TimerThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    setCurrentThreadName("quorvel.timer");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto due = entries_.top().due;
      if (Clock::now() < due) {
        // schedule() wakes this wait, and the loop then looks at the top again, so a new entry
        // with an earlier due time shortens the wait.
        wake_.wait_until(lock, due);
        continue;
      }
      // Copied because top() gives only a const reference.
      Entry entry = entries_.top();
      entries_.pop();
      lock.unlock();
      // Cancelling does not take an entry out of the heap; it stays, captures included, until due
      // and is dropped here. The lock is released first, so new tasks can be scheduled during a
      // delivery.
      if (!entry.state->cancelled) entry.deliver();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> entries_;
  unsigned long long nextSequence_ = 0;
};

// Wraps a task so that a cancel after it was handed to its queue still stops it.
Task guarded(const std::shared_ptr<DelayedTask::State>& state, Task task) {
  return [state, task = std::move(task)] {
    // Whoever sets the flag first wins. After a cancel the task is skipped; once the task has
    // started, a cancel changes nothing and it runs to its end.
    if (!state->cancelled.exchange(true)) task();
  };
}

// A fixed-size pool of threads over one FIFO, started lazily.
class ThreadPool {
 public:
  ThreadPool(std::string label, int size) : label_(std::move(label)), size_(size < 1 ? 1 : static_cast<std::size_t>(size)) {}

  // Threads look at stopping_ only when the FIFO is empty, so tasks already queued still run
  // before the joins return.
  ~ThreadPool() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void add(Task task) {
    std::lock_guard guard(mutex_);
    tasks_.push_back(std::move(task));
    // A woken thread counts as idle until it takes a task, so several adds in a row see the same
    // idle thread: start another whenever the queued tasks outnumber the threads waiting for them.
    if (tasks_.size() > idle_ && threads_.size() < size_) {
      // With one idle thread and room for more, a first add finds 1 > 1 false and wakes it. A
      // second add before that thread takes its task finds 2 > 1 and starts another.
      threads_.emplace_back([this] { run(); });
    } else {
      // If all threads are busy the signal reaches nobody, which is fine: each checks the FIFO
      // again before it waits.
      wake_.notify_one();
    }
  }

  int size() const { return static_cast<int>(size_); }

 private:
  void run() {
    setCurrentThreadName(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        if (stopping_) return;
        ++idle_;
        wake_.wait(lock);
        --idle_;
        continue;
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::string label_;
  const std::size_t size_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

ThreadPool& globalPool() {
  static auto* pool = new ThreadPool("quorvel.global", activeProcessorCount());
  return *pool;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Serial queues

struct SerialQueue::Impl {
  // Held apart from Impl so that the thread can share it and delayed tasks can refer to it weakly,
  // without keeping the queue itself alive.
  struct Core {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool stopping = false;
    std::thread::id threadId;

    void enqueue(Task task) {
      std::lock_guard guard(mutex);
      tasks.push_back(std::move(task));
      wake.notify_one();
    }
  };

  std::string label;
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>()) {
  impl_->label = std::move(label);
  std::shared_ptr<Impl::Core> core = impl_->core;
  std::string name = impl_->label;
  std::promise<void> started;
  auto ready = started.get_future();
  impl_->thread = std::thread([core, name, &started] {
    setCurrentThreadName(name);
    {
      std::lock_guard guard(core->mutex);
      core->threadId = std::this_thread::get_id();
    }
    started.set_value();
    std::unique_lock lock(core->mutex);
    for (;;) {
      if (core->tasks.empty()) {
        // Stops only once the list is empty, so the destructor waits for every task queued before
        // it, and for those they add in turn.
        if (core->stopping) return;
        core->wake.wait(lock);
        continue;
      }
      Task task = std::move(core->tasks.front());
      core->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release captures before taking the lock again
      lock.lock();
    }
  });
  // The thread uses the local promise by reference, so the constructor may not return earlier. It
  // also means threadId is set before anyone can call isCurrent.
  ready.wait();
}

SerialQueue::~SerialQueue() {
  assert(!isCurrent() && "a serial queue cannot be destroyed from its own thread");
  {
    std::lock_guard guard(impl_->core->mutex);
    impl_->core->stopping = true;
  }
  impl_->core->wake.notify_one();
  impl_->thread.join();
}

void SerialQueue::async(Task task) { impl_->core->enqueue(std::move(task)); }

void SerialQueue::sync(const Task& task) {
  assert(!isCurrent() && "sync on a serial queue from that queue would deadlock");
  std::promise<void> finished;
  auto done = finished.get_future();
  // Capturing by reference works because this call waits for the task to finish. Tasks queued
  // earlier run first.
  impl_->core->enqueue([&] {
    task();
    finished.set_value();
  });
  done.wait();
}

DelayedTask SerialQueue::after(double seconds, Task task) {
  auto state = std::make_shared<DelayedTask::State>();
  // Weak, so a pending delay does not prolong the queue's life: if the queue is gone when the task
  // falls due, the task is dropped without running.
  std::weak_ptr<Impl::Core> weakCore = impl_->core;
  TimerThread::shared().schedule(deadlineAfter(seconds), state,
                                 [weakCore, work = guarded(state, std::move(task))]() mutable {
                                   if (auto core = weakCore.lock()) core->enqueue(std::move(work));
                                 });
  return DelayedTask(state);
}

bool SerialQueue::isCurrent() const {
  // Tasks run with this mutex released, so they can call isCurrent without deadlock.
  std::lock_guard guard(impl_->core->mutex);
  return impl_->core->threadId == std::this_thread::get_id();
}

const std::string& SerialQueue::label() const { return impl_->label; }

// ---------------------------------------------------------------------------------------------
// Global pool and concurrent iteration

namespace globalQueue {

void async(Task task) { globalPool().add(std::move(task)); }

DelayedTask after(double seconds, Task task) {
  auto state = std::make_shared<DelayedTask::State>();
  TimerThread::shared().schedule(deadlineAfter(seconds), state,
                                 [work = guarded(state, std::move(task))]() mutable {
                                   globalPool().add(std::move(work));
                                 });
  return DelayedTask(state);
}

}  // namespace globalQueue

SerialQueue& backgroundQueue() {
  static SerialQueue& queue = *[] {
    auto* made = new SerialQueue("quorvel.idle");
    // A thread's own nice value and I/O class (Linux keeps both per thread); failures leave it as it is.
    made->async([] {
      // This is the first task in the queue, ahead of any caller's, so later ones already run with
      // the lowered priorities.
      const auto thread = static_cast<id_t>(syscall(SYS_gettid));
      setpriority(PRIO_PROCESS, thread, 19);
      constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
      // The class sits above the low 13 bits: 3 << 13 is 24576, with 0 left in the bits below.
      syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(thread), kIoprioClassIdle << kIoprioClassShift);
    });
    return made;
  }();
  return queue;
}

// Returns when body has finished for every index. The order is not fixed and calls may overlap, so
// body must tolerate running on several threads at once.
void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body) {
  if (iterations == 0) return;
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t finished = 0;
    std::size_t total = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    std::mutex mutex;
    std::condition_variable allDone;
  };
  auto shared = std::make_shared<Shared>();
  shared->total = iterations;
  shared->body = &body;

  // Helpers that start after the last index was taken return without touching the body, which
  // may be gone by then; the caller takes part itself, so a busy pool never stalls it.
  auto drain = [](const std::shared_ptr<Shared>& s) {
    for (;;) {
      // The counter runs past the total: with 3 iterations, indices 0 to 2 are worked on and
      // whoever draws 3 or more leaves.
      std::size_t index = s->next.fetch_add(1);
      if (index >= s->total) return;
      (*s->body)(index);
      std::lock_guard guard(s->mutex);
      // Counted after body returns, not when the index is drawn, so the caller cannot leave while
      // a helper still uses body.
      if (++s->finished == s->total) s->allDone.notify_all();
    }
  };

  // The caller is one of the workers: 3 iterations on a pool of 8 need 2 helpers, and a single
  // iteration needs none.
  std::size_t helpers = std::min<std::size_t>(iterations, static_cast<std::size_t>(globalPool().size())) - 1;
  for (std::size_t i = 0; i < helpers; ++i) globalPool().add([shared, drain] { drain(shared); });
  drain(shared);
  std::unique_lock lock(shared->mutex);
  shared->allDone.wait(lock, [&] { return shared->finished == shared->total; });
}

// ---------------------------------------------------------------------------------------------
// Bounded worker pool

struct WorkerPool::Impl {
  explicit Impl(std::string label, int maxConcurrent) : pool(std::move(label), maxConcurrent) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t outstanding = 0;
  ThreadPool pool;  // last: its threads stop before the counters go
};

WorkerPool::WorkerPool(std::string label, int maxConcurrent)
    : impl_(std::make_unique<Impl>(std::move(label), maxConcurrent)) {}

WorkerPool::~WorkerPool() { waitUntilAllDone(); }

void WorkerPool::add(Task operation) {
  {
    std::lock_guard guard(impl_->mutex);
    // Counted before the pool can run it, or a quick operation would decrement first and wrap the
    // unsigned count. An operation that adds another raises the count before its own end, so a
    // waiter does not wake in between.
    ++impl_->outstanding;
  }
  impl_->pool.add([impl = impl_.get(), operation = std::move(operation)]() mutable {
    operation();
    // Captures are released before the operation counts as done, so they are gone when
    // waitUntilAllDone returns.
    operation = nullptr;
    std::lock_guard guard(impl->mutex);
    if (--impl->outstanding == 0) impl->changed.notify_all();
  });
}

std::size_t WorkerPool::operationCount() const {
  std::lock_guard guard(impl_->mutex);
  return impl_->outstanding;
}

int WorkerPool::maxConcurrent() const { return impl_->pool.size(); }

// Must not be called from one of the pool's own operations: that one still counts as outstanding,
// so the wait would never end.
void WorkerPool::waitUntilAllDone() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->outstanding == 0; });
}

}  // namespace quorvel::platform
