// Timers.
//
// Scheduler: one process-wide thread that runs short callbacks at given times
// (context deadlines, timer wake-ups). Callbacks must not block.
//
// Timer: a one-shot, re-armable, stoppable timer whose callback runs on a task
// of its own (it may make requests), like Go's time.AfterFunc. Reset re-arms it;
// Stop disarms it and tells whether that prevented a firing. A callback that
// already started is not interrupted. The destructor stops the timer and waits
// for a running callback, unless called from inside that callback.
//
// Ticker: a periodic wake-up for a loop: `while (ticker.Wait(ctx)) {...}`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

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

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> queue_;
  uint64_t nextID_ = 1;
  bool stop_ = false;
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
  // True while armed and not yet fired.
  bool Pending() const;

 private:
  void fire(uint64_t generation);

  std::function<void()> fn_;
  mutable std::mutex mu_;
  uint64_t scheduled_ = 0;   // scheduler id while armed, guarded by mu_
  uint64_t generation_ = 0;  // bumped by Reset/Stop so stale firings do nothing
  std::vector<std::thread> runs_;  // callback tasks; joined on destruction
  std::vector<std::thread::id> finished_;
};

class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick. False when ctx is done or the ticker was stopped.
  bool Wait(const ContextPtr& ctx);
  void Reset(Duration period);
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration period_;
  TimePoint next_;
  bool stopped_ = false;
};

}  // namespace orlank::core
