// Timers.
//
// Scheduler: one process-wide thread that runs short callbacks at given times
// (context deadlines, timer wake-ups). Callbacks must not block.
//
// Timer: a one-shot, re-armable, stoppable timer, like Go's time.AfterFunc.
// Its callback runs as a task of the timer's own sequence (a
// SequencedTaskRunner on the process-wide pool, see task_runner.h), so it may
// make requests and block, and firings of one timer never overlap: one that
// comes due while the callback still runs starts after it. Reset re-arms the
// timer; Stop disarms it and tells whether that prevented a firing (also one
// already due whose callback has not started). A callback that already started
// is not interrupted.
// The destructor stops the timer and waits for a running callback, except when
// called from inside that callback: a callback may destroy its own timer. The
// callback object then stays alive until it returns; nothing of the timer is
// touched after it. Every method may be called from any thread, the callback
// included (to re-arm or stop itself).
//
// Ticker: a periodic wake-up for a loop: `while (ticker.Wait(ctx)) {...}`.
// Stop (from any thread) ends a Wait that sleeps at once, as does the end of
// its ctx.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/context.h"
#include "core/mutex.h"
#include "core/task_runner.h"

namespace orlank::core {

class Scheduler {
 public:
  static Scheduler& Instance();
  // Runs fn on the scheduler thread at `at` (at once when it has passed).
  uint64_t Schedule(TimePoint at, std::function<void()> fn);
  // True when the callback was removed before it ran.
  bool Cancel(uint64_t id);

  ~Scheduler();

 private:
  Scheduler();
  void loop();

  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> queue_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms (or re-arms) the timer to fire after d. True when it was armed before.
  bool Reset(Duration d);
  // Disarms. True when this prevented a pending firing.
  bool Stop();
  // True while armed and the callback of that arming has not started.
  bool Pending() const;

 private:
  struct State;
  static void fire(const std::shared_ptr<State>& state, uint64_t generation);

  // Shared with the scheduler's entry and the sequence's task, which hold it
  // past the timer's end when it is destroyed from its own callback.
  std::shared_ptr<State> state_;
  // Destroyed first: queued firings are dropped before the state goes.
  SequencedTaskRunner sequence_;
};

class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick. False when ctx (null: none) is done or the
  // ticker was stopped, before or during the wait.
  bool Wait(const ContextPtr& ctx);
  void Reset(Duration period);
  void Stop();

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  Duration period_ GUARDED_BY(mu_);
  TimePoint next_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace orlank::core
