#include "core/timer.h"

#include <condition_variable>
#include <utility>

#include "core/mutex.h"
#include "core/task_group.h"

namespace orlank::core {
Scheduler& Scheduler::Instance() {
  static Scheduler s;
  return s;
}

Scheduler::Scheduler() : thread_([this] { loop(); }) {}

Scheduler::~Scheduler() {
  {
    core::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Scheduler::Schedule(TimePoint at, std::function<void()> fn) {
  uint64_t id;
  {
    core::MutexLock lk(mu_);
    id = nextID_++;
    queue_.emplace(at, std::make_pair(id, std::move(fn)));
  }
  cv_.notify_all();
  return id;
}

bool Scheduler::Cancel(uint64_t id) {
  core::MutexLock lk(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.first == id) {
      queue_.erase(it);
      return true;
    }
  }
  return false;
}

void Scheduler::loop() {
  core::MutexLock lk(mu_);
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

struct Timer::State {
  explicit State(std::function<void()> f) : fn(std::move(f)) {}

  const std::function<void()> fn;
  core::Mutex mu;
  std::condition_variable_any idle;  // signalled when a callback returns
  SequencedTaskRunner* sequence = nullptr;  // the timer's; null once it is gone
  uint64_t scheduled = 0;   // scheduler id while armed and not yet due
  uint64_t generation = 0;  // bumped by Reset and Stop: older firings do nothing
  bool armed = false;       // armed and that arming's callback not started
  bool running = false;     // the callback runs
};

Timer::Timer(std::function<void()> fn)
    : state_(std::make_shared<State>(std::move(fn))), sequence_("timer") {
  state_->sequence = &sequence_;
}

Timer::~Timer() {
  const bool inCallback = sequence_.RunsTasksInCurrentSequence();
  {
    core::MutexLock lk(state_->mu);
    state_->sequence = nullptr;  // nothing is posted from now on
    if (!inCallback) state_->idle.wait(lk, [&] { return !state_->running; });
    // After the wait: the callback may have re-armed the timer meanwhile.
    ++state_->generation;
    state_->armed = false;
    if (state_->scheduled != 0) Scheduler::Instance().Cancel(state_->scheduled);
    state_->scheduled = 0;
  }
  // Firings still queued on the sequence find the new generation and do
  // nothing; dropping them here is only tidier.
  sequence_.Shutdown(SequencedTaskRunner::ShutdownMode::kDiscard);
}

bool Timer::Reset(Duration d) {
  core::MutexLock lk(state_->mu);
  if (state_->scheduled != 0) Scheduler::Instance().Cancel(state_->scheduled);
  const bool wasArmed = state_->armed;
  const uint64_t gen = ++state_->generation;
  state_->armed = true;
  // The scheduler's entry holds the state weakly: a timer gone before its
  // time leaves nothing to do.
  std::weak_ptr<State> weak = state_;
  state_->scheduled = Scheduler::Instance().Schedule(Clock::now() + d, [weak, gen] {
    if (auto st = weak.lock()) fire(st, gen);
  });
  return wasArmed;
}

bool Timer::Stop() {
  core::MutexLock lk(state_->mu);
  ++state_->generation;
  if (state_->scheduled != 0) Scheduler::Instance().Cancel(state_->scheduled);
  state_->scheduled = 0;
  const bool prevented = state_->armed;
  state_->armed = false;
  return prevented;
}

bool Timer::Pending() const {
  core::MutexLock lk(state_->mu);
  return state_->armed;
}

void Timer::fire(const std::shared_ptr<State>& st, uint64_t generation) {
  // On the scheduler thread, which must not block: hand the callback to the
  // timer's sequence. Posting under the state's lock keeps the destructor
  // from dropping the sequence meanwhile.
  core::MutexLock lk(st->mu);
  if (generation != st->generation || st->sequence == nullptr) return;
  st->scheduled = 0;
  st->sequence->Post([st, generation] {
    {
      core::MutexLock lk2(st->mu);
      if (generation != st->generation || !st->armed) return;
      st->armed = false;
      st->running = true;
    }
    RunGuarded("timer callback", st->fn);
    core::MutexLock lk2(st->mu);
    st->running = false;
    st->idle.notify_all();
  });
}

Ticker::Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}

bool Ticker::Wait(const ContextPtr& ctx) {
  uint64_t id = 0;
  if (ctx) {
    id = ctx->OnDone([this] {
      core::MutexLock lk(mu_);
      cv_.notify_all();
    });
  }
  bool ticked = false;
  {
    core::MutexLock lk(mu_);
    auto ended = [&]() REQUIRES(mu_) { return stopped_ || (ctx && ctx->Done()); };
    // Re-read next_ after each wake-up: Reset may have moved it.
    while (!ended() && Clock::now() < next_) cv_.wait_until(lk, next_);
    if (!ended()) {
      // Missed ticks are dropped, like a Go ticker's one-slot channel.
      TimePoint now = Clock::now();
      next_ += period_;
      if (next_ <= now) next_ = now + period_;
      ticked = true;
    }
  }
  // Waits for a callback already running, so the ticker may go right after.
  if (ctx) ctx->RemoveCallback(id);
  return ticked;
}

void Ticker::Reset(Duration period) {
  {
    core::MutexLock lk(mu_);
    period_ = period;
    next_ = Clock::now() + period;
    stopped_ = false;
  }
  cv_.notify_all();
}

void Ticker::Stop() {
  {
    core::MutexLock lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace orlank::core
