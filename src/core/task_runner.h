// Short tasks on a small bounded pool of threads, with sequences on top.
//
// ThreadPool: at most MaxThreads worker threads, started on demand and kept
// until the pool is destroyed. It runs the tasks of sequences; nothing posts
// to it directly. The process-wide pool (Instance) has kPoolThreads workers
// and is never destroyed: its idle workers wait until the process exits.
// Every owner of a sequence shuts it down (its destructor does) before the
// objects its tasks use go away, so no task runs past its owner. A pool made
// for a test joins its workers on destruction, after running the tasks still
// queued; it must outlive every sequence on it.
//
// SequencedTaskRunner: tasks posted to one runner run one at a time, in the
// order they were posted, each on some worker of the pool; tasks of different
// runners run in parallel. Post never blocks and may be called from any
// thread, also from a task of the same runner. A task that throws is reported
// through the uncaught-task handler (see task_group.h) and the sequence goes
// on. The event bus gives every backend listener a runner of its own and every
// Timer fires on one.
//
// Blocking tasks. Deliveries and timer callbacks may block (a poll makes a
// request of up to 30 s; sign-out unregisters the agent). A runner occupies at
// most one worker at a time, so a task waits for a worker only while every
// worker runs a task of another runner. kPoolThreads is above the number of
// runners whose tasks can block at once in this program (one per backend
// listener, a handful, and one per Timer, of which the instruction poller owns
// the only one), so a blocking task delays only the later tasks of its own
// runner, never a delivery to another listener. And no wait inside this pool
// depends on a free worker: Shutdown from a task of the pool discards or waits
// only for tasks that already run, and Timer's destructor waits only for a
// callback that already runs. A design that adds many more blocking listeners
// or timers must raise kPoolThreads or give them a pool of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace orlank::core {

// Workers of the process-wide pool.
inline constexpr size_t kPoolThreads = 8;

namespace detail {
struct Sequence;
}

class ThreadPool {
 public:
  // The process-wide pool (kPoolThreads workers, never destroyed).
  static ThreadPool& Instance();

  explicit ThreadPool(size_t maxThreads);
  // Runs the sequences still queued, then joins the workers. Not from a worker.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t MaxThreads() const { return maxThreads_; }
  // Workers started so far (never more than MaxThreads).
  size_t Threads() const;

 private:
  friend struct detail::Sequence;
  friend class SequencedTaskRunner;
  // Queues a sequence that has a task to run.
  void enqueue(std::shared_ptr<detail::Sequence> seq);
  void work();

  const size_t maxThreads_;
  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<detail::Sequence>> ready_ GUARDED_BY(mu_);
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

class SequencedTaskRunner {
 public:
  // `name` appears in the report of an uncaught exception.
  explicit SequencedTaskRunner(std::string name = "sequence",
                               ThreadPool& pool = ThreadPool::Instance());
  // Shutdown(kDiscard).
  ~SequencedTaskRunner();
  SequencedTaskRunner(const SequencedTaskRunner&) = delete;
  SequencedTaskRunner& operator=(const SequencedTaskRunner&) = delete;

  // Queues task after the ones posted before it. False (and the task is
  // dropped) once the runner is shut down.
  bool Post(std::function<void()> task);

  enum class ShutdownMode {
    kDrain,    // the tasks already posted still run; waits for all of them
    kDiscard,  // the tasks not yet started are dropped; waits for the running one
  };
  // Refuses new tasks, then waits as the mode says. Called from a task of
  // this runner it never waits (in kDrain mode the queued tasks still run
  // afterwards). From a task of another runner, only kDiscard is sure not to
  // wait for a free worker. Repeating it is harmless.
  void Shutdown(ShutdownMode mode = ShutdownMode::kDiscard);

  // True on the thread that is running a task of this runner.
  bool RunsTasksInCurrentSequence() const;
  // Tasks posted and not yet finished (the running one included).
  size_t Pending() const;

 private:
  std::shared_ptr<detail::Sequence> seq_;
};

}  // namespace orlank::core
