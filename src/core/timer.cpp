#include "core/timer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace orlank::core {
namespace {

// Set on the scheduler's own thread, which must never wait for itself.
thread_local bool tOnSchedulerThread = false;

// Returns once every callback the scheduler had already taken off its queue
// has returned: a no-op scheduled now runs after them, on the same thread.
void waitForSchedulerRound() {
  if (tOnSchedulerThread) return;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Scheduler::Instance().Schedule(Clock::now(), [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

}  // namespace

Scheduler& Scheduler::Instance() {
  static Scheduler s;
  return s;
}

Scheduler::Scheduler() : thread_([this] { loop(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Scheduler::Schedule(TimePoint at, std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = nextID_++;
    queue_.emplace(at, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

bool Scheduler::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

void Scheduler::loop() {
  tOnSchedulerThread = true;
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = queue_.begin();
    if (it->first > Clock::now()) {
      // Copy: Cancel may erase the node while we wait.
      const TimePoint due = it->first;
      cv_.wait_until(lk, due);
      continue;
    }
    auto fn = std::move(it->second.second);
    queue_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
}

Timer::Timer(std::function<void()> fn) : fn_(std::move(fn)) {}

Timer::~Timer() {
  Stop();
  // A firing the scheduler took off its queue just before Stop still calls
  // fire() on this object; let it find the new generation before we go.
  waitForSchedulerRound();
  std::vector<std::thread> runs;
  {
    std::lock_guard lk(mu_);
    runs.swap(runs_);
  }
  for (auto& t : runs) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // destroyed from inside its own callback
    } else {
      t.join();
    }
  }
}

bool Timer::Reset(Duration d) {
  std::lock_guard lk(mu_);
  bool wasArmed = scheduled_ != 0 && Scheduler::Instance().Cancel(scheduled_);
  uint64_t gen = ++generation_;
  scheduled_ = Scheduler::Instance().Schedule(Clock::now() + d, [this, gen] { fire(gen); });
  return wasArmed;
}

bool Timer::Stop() {
  std::lock_guard lk(mu_);
  ++generation_;
  bool prevented = scheduled_ != 0 && Scheduler::Instance().Cancel(scheduled_);
  scheduled_ = 0;
  return prevented;
}

bool Timer::Pending() const {
  std::lock_guard lk(mu_);
  return scheduled_ != 0;
}

void Timer::fire(uint64_t generation) {
  // Runs on the scheduler thread: hand the callback to a task of its own.
  std::lock_guard lk(mu_);
  if (generation != generation_) return;
  scheduled_ = 0;
  // Reap callback tasks that have finished.
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
      it->join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  runs_.emplace_back([this] {
    fn_();
    std::lock_guard lk2(mu_);
    finished_.push_back(std::this_thread::get_id());
  });
}

Ticker::Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::Wait(const ContextPtr& ctx) {
  TimePoint until;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    until = next_;
  }
  if (ctx ? ctx->WaitUntil(until) : false) return false;
  if (!ctx) std::this_thread::sleep_until(until);
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  // Missed ticks are dropped, like a Go ticker's one-slot channel.
  TimePoint now = Clock::now();
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
  return true;
}

void Ticker::Reset(Duration period) {
  std::lock_guard lk(mu_);
  period_ = period;
  next_ = Clock::now() + period;
  stopped_ = false;
}

void Ticker::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace orlank::core
