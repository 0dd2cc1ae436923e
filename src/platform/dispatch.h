// Queues and threads: the GLib main loop as the main queue, serial queues, a shared global pool,
// concurrent iteration and a bounded worker pool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::platform {

using Task = std::function<void()>;

// Names one delayed task; cancel() makes sure it will not run (a task already running finishes).
class DelayedTask {
 public:
  struct State;
  DelayedTask() = default;
  explicit DelayedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void cancel();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

// The main queue: tasks run on the thread that iterates GLib's default main context, in the order
// they were submitted.
namespace mainQueue {
void async(Task task);
// For a task that takes a good part of a frame by itself, such as handing the page a script of
// hundreds of kilobytes: it starts a main-loop turn of its own, and what was queued after it waits
// for that turn. Its order with every other task stays as submitted.
void asyncOwnTurn(Task task);
DelayedTask after(double seconds, Task task);
}  // namespace mainQueue

// True on the process's main thread (the one that runs the GLib main loop).
bool isMainThread();

// Iterates the default main context until done() is true or the timeout passes; returns done().
// For tests and for code that must wait for main-queue work while standing on the main thread.
bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds);

// One thread running its tasks one at a time in submission order. The label becomes the thread's name.
// Destruction runs every task already submitted (delayed ones that are not yet due are dropped).
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  // Runs the task on the queue and waits for it. Must not be called from the queue itself.
  void sync(const Task& task);
  DelayedTask after(double seconds, Task task);
  bool isCurrent() const;
  const std::string& label() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared pool of background threads (one per processor).
namespace globalQueue {
void async(Task task);
DelayedTask after(double seconds, Task task);
}  // namespace globalQueue

// One thread at the lowest processor and disk priority, for housekeeping that nothing waits for:
// everything else runs first, and no task of the program ever queues behind it. Never destroyed.
SerialQueue& backgroundQueue();

// Calls body(0) ... body(iterations - 1) in parallel on the global pool and the calling thread, and
// returns when every call has returned.
void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body);

// Number of processors this process may run on.
int activeProcessorCount();

// A pool of at most maxConcurrent threads running added operations in the order added.
// Destruction waits for every added operation.
class WorkerPool {
 public:
  WorkerPool(std::string label, int maxConcurrent);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void add(Task operation);
  // Operations added and not yet finished.
  std::size_t operationCount() const;
  int maxConcurrent() const;
  void waitUntilAllDone();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Names the calling thread (at most 15 bytes are kept).
void setCurrentThreadName(const std::string& name);

}  // namespace quorvel::platform
