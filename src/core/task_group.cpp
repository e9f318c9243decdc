#include "core/task_group.h"

#include "core/mutex.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace orlank::core {
namespace {

void defaultUncaught(std::string_view task, std::string_view what) {
  std::fprintf(stderr, "uncaught exception in %.*s: %.*s\n", static_cast<int>(task.size()),
               task.data(), static_cast<int>(what.size()), what.data());
}

std::atomic<UncaughtHandler> gUncaught{&defaultUncaught};

}  // namespace

void SetUncaughtHandler(UncaughtHandler h) { gUncaught.store(h ? h : &defaultUncaught); }

void RunGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    gUncaught.load()(name, e.what());
  } catch (...) {
    gUncaught.load()(name, "unknown exception");
  }
}

void TaskGroup::Go(std::function<void()> fn, std::string name) {
  core::MutexLock lk(mu_);
  reapLocked();
  auto& task = tasks_.emplace_back();
  auto it = std::prev(tasks_.end());
  ++running_;
  task.thread = std::thread([this, it, fn = std::move(fn), name = std::move(name)] {
    RunGuarded(name, fn);
    // Notified under the lock: a waiter that then destroys the group joins
    // this thread only after it has let go of the lock.
    core::MutexLock g(mu_);
    it->finished = true;
    --running_;
    finished_.notify_all();
  });
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      core::MutexLock lk(mu_);
      if (tasks_.empty()) return;
      batch.splice(batch.end(), tasks_);
    }
    // Tasks of this batch touch only their own node, which stays valid in `batch`.
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  core::MutexLock lk(mu_);
  return running_;
}

bool TaskGroup::WaitFinished(const ContextPtr& ctx) const {
  core::MutexLock lk(mu_);
  return WaitOrDone(finished_, lk, mu_, ctx, [&]() REQUIRES(mu_) { return running_ == 0; });
}

}  // namespace orlank::core
