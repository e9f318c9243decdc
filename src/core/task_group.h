// Background tasks that are always joined.
//
// Every background task is started through a TaskGroup and joined by Wait or
// by the destructor, so no thread outlives the objects it uses. A task that
// throws is caught at its entry point and reported through the uncaught-task
// handler (the logging package installs one that writes a log line).
// Go may be called from any thread, also from inside a task of the same group.
// A task here has a thread of its own for its whole run: use it for loops and
// other long-lived work. Short tasks (event deliveries, timer firings) run on
// the bounded pool of task_runner.h instead.
#pragma once

#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <condition_variable>
#include <thread>

#include "core/context.h"
#include "core/mutex.h"

namespace orlank::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread. `name` appears in the report of an uncaught exception.
  void Go(std::function<void()> fn, std::string name = "task");
  // Joins every task started so far, including ones they start meanwhile.
  // Must not be called from inside a task of this group.
  void Wait();
  // Tasks started and not yet finished.
  size_t Running() const;
  // Waits until every task started so far has finished, without joining:
  // any number of threads may wait at once, from anywhere but a task of this
  // group. True when they have; false when ctx (null: no limit) ended first.
  bool WaitFinished(const ContextPtr& ctx = nullptr) const;

 private:
  void reapLocked() REQUIRES(mu_);

  struct Task {
    std::thread thread;
    bool finished = false;
  };
  mutable core::Mutex mu_;
  mutable std::condition_variable_any finished_;  // a task finished
  std::list<Task> tasks_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;  // started and not finished
};

// Called with (task name, exception text) when a task ends by an exception.
using UncaughtHandler = void (*)(std::string_view task, std::string_view what);
void SetUncaughtHandler(UncaughtHandler h);
// Runs fn, reporting an escaping exception through the uncaught-task handler.
void RunGuarded(std::string_view name, const std::function<void()>& fn);

}  // namespace orlank::core
