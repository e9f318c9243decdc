#include "core/task_runner.h"

#include <utility>

#include "core/mutex.h"
#include "core/task_group.h"

namespace orlank::core {
namespace detail {

// A runner's state, shared with the pool's queue and the worker running it,
// so that a runner destroyed from inside its own task leaves them valid.
struct Sequence : std::enable_shared_from_this<Sequence> {
  Sequence(std::string n, ThreadPool& p) : name(std::move(n)), pool(p) {}

  // Runs the first queued task on the calling worker, then hands the
  // sequence back to the pool when more are queued.
  void runOne();

  const std::string name;
  ThreadPool& pool;
  mutable core::Mutex mu;
  std::condition_variable_any idle;       // signalled when a task ends
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  bool queued GUARDED_BY(mu) = false;   // in the pool's queue or running
  bool running GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
};

namespace {
thread_local const Sequence* tCurrent = nullptr;
}  // namespace

void Sequence::runOne() {
  std::function<void()> task;
  {
    core::MutexLock lk(mu);
    if (tasks.empty()) {  // discarded while queued
      queued = false;
      idle.notify_all();
      return;
    }
    task = std::move(tasks.front());
    tasks.pop_front();
    running = true;
  }
  tCurrent = this;
  RunGuarded(name, task);
  // The task's captures go before the sequence counts as idle: a Shutdown
  // that returned must not see them destroyed later.
  task = nullptr;
  tCurrent = nullptr;
  bool more;
  {
    core::MutexLock lk(mu);
    running = false;
    more = !tasks.empty();
    if (!more) queued = false;
    idle.notify_all();
  }
  if (more) pool.enqueue(shared_from_this());
}

}  // namespace detail

// ---- ThreadPool ----------------------------------------------------------------

ThreadPool& ThreadPool::Instance() {
  // Never destroyed: timers and deliveries may still be posted while other
  // statics are torn down at exit.
  static ThreadPool* pool = new ThreadPool(kPoolThreads);
  return *pool;
}

ThreadPool::ThreadPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> workers;
  {
    core::MutexLock lk(mu_);
    stop_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) t.join();
}

size_t ThreadPool::Threads() const {
  core::MutexLock lk(mu_);
  return workers_.size();
}

void ThreadPool::enqueue(std::shared_ptr<detail::Sequence> seq) {
  core::MutexLock lk(mu_);
  ready_.push_back(std::move(seq));
  // Start a worker only when the idle ones cannot take every queued sequence.
  if (!stop_ && ready_.size() > idle_ && workers_.size() < maxThreads_) {
    workers_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void ThreadPool::work() {
  core::MutexLock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&]() REQUIRES(mu_) { return stop_ || !ready_.empty(); });
    --idle_;
    if (ready_.empty()) return;  // stopping and nothing left
    auto seq = std::move(ready_.front());
    ready_.pop_front();
    lk.unlock();
    seq->runOne();
    seq.reset();
    lk.lock();
  }
}

// ---- SequencedTaskRunner -----------------------------------------------------------

SequencedTaskRunner::SequencedTaskRunner(std::string name, ThreadPool& pool)
    : seq_(std::make_shared<detail::Sequence>(std::move(name), pool)) {}

SequencedTaskRunner::~SequencedTaskRunner() { Shutdown(ShutdownMode::kDiscard); }

bool SequencedTaskRunner::Post(std::function<void()> task) {
  {
    core::MutexLock lk(seq_->mu);
    if (seq_->closed) return false;
    seq_->tasks.push_back(std::move(task));
    if (seq_->queued) return true;
    seq_->queued = true;
  }
  seq_->pool.enqueue(seq_);
  return true;
}

void SequencedTaskRunner::Shutdown(ShutdownMode mode) {
  std::deque<std::function<void()>> dropped;
  core::MutexLock lk(seq_->mu);
  seq_->closed = true;
  if (mode == ShutdownMode::kDiscard) dropped.swap(seq_->tasks);
  if (!RunsTasksInCurrentSequence()) {
    seq_->idle.wait(lk, [&]() REQUIRES(seq_->mu) { return !seq_->running && seq_->tasks.empty(); });
  }
  lk.unlock();
  // `dropped` is destroyed here, outside the lock: captures may do anything.
}

bool SequencedTaskRunner::RunsTasksInCurrentSequence() const {
  return detail::tCurrent == seq_.get();
}

size_t SequencedTaskRunner::Pending() const {
  core::MutexLock lk(seq_->mu);
  return seq_->tasks.size() + (seq_->running ? 1 : 0);
}

}  // namespace orlank::core
