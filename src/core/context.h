// Cancellation and deadlines, derived in a tree.
//
// A Context is shared (ContextPtr) and thread-safe. Cancelling a context
// cancels all contexts derived from it; a deadline cancels it with
// kDeadlineExceeded when it passes. Every blocking call that can take long
// (network, waits, walks) takes a Context and returns early once it is done.
//
//   auto [ctx, cancel] = WithTimeout(Background(), 30s);
//   if (!SleepFor(ctx, 5s)) return Fail(*ctx->Err());
//
// Cancel functions may be called any number of times from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace orlank::core {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

inline const Sentinel kCanceled{"context canceled"};
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once cancelled or past the deadline.
  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Registers fn to run once when this context is done (at once, on this
  // thread, when it already is). Returns an id for RemoveCallback. Callbacks
  // run on the cancelling thread without any context lock held; keep them short.
  uint64_t OnDone(std::function<void()> fn);
  // Unregisters a callback; a no-op when it already ran or was removed. When
  // the callbacks are running on another thread it first waits for them to
  // return, so the objects a callback uses may go once this returns; so never
  // call it holding a lock that a callback of this context takes.
  void RemoveCallback(uint64_t id);

  // Blocks until done or until `until`, whichever is first. True when done.
  bool WaitUntil(TimePoint until) const;

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, TimePoint);
  friend ContextPtr WithoutCancel(const ContextPtr&);

  Context() = default;
  void cancel(const Sentinel& why);
  static std::pair<ContextPtr, CancelFunc> derive(const ContextPtr& parent,
                                                  std::optional<TimePoint> deadline);

  mutable core::Mutex mu_;
  mutable std::condition_variable_any cv_;
  const Sentinel* err_ GUARDED_BY(mu_) = nullptr;
  std::optional<TimePoint> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  // The thread running the callbacks of the cancellation, while it does.
  std::optional<std::thread::id> firing_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  // Unregisters from the parent and the deadline timer on destruction.
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
  uint64_t deadlineTimer_ = 0;
};

// The root: never cancelled, no deadline.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);
// A fresh root that carries nothing of the parent (Go's context.WithoutCancel
// is closer to this than to anything else we need).
ContextPtr WithoutCancel(const ContextPtr& parent);

// Sleeps for d or until ctx is done. True when the whole duration passed.
// A null ctx sleeps the whole duration.
bool SleepFor(const ContextPtr& ctx, Duration d);

// The error text of a done context, or "" — handy in log lines.
std::string ErrText(const ContextPtr& ctx);

// Waits on cv until ready() holds or ctx (null: no limit) is done; the
// context's end wakes the wait. Called with lk holding mu, the mutex cv is
// used with; mu is held again on return (it is released while the context's
// callback is registered and removed, which may wait for a callback already
// running). Returns ready(): a condition met together with the cancellation
// still counts. ready may read what mu guards (the caller's lambda says so
// with REQUIRES); the analysis cannot tie mu to the caller's mutex inside, so
// it checks the callers only.
template <class Ready>
bool WaitOrDone(std::condition_variable_any& cv, MutexLock& lk, Mutex& mu, const ContextPtr& ctx, Ready ready)
    REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
  if (ready()) return true;
  if (!ctx) {
    cv.wait(lk, ready);
    return true;
  }
  if (ctx->Done()) return false;
  mu.unlock();
  const uint64_t id = ctx->OnDone([&cv, &mu] {
    MutexLock g(mu);
    cv.notify_all();
  });
  mu.lock();
  cv.wait(lk, [&]() NO_THREAD_SAFETY_ANALYSIS { return ready() || ctx->Done(); });
  const bool ok = ready();
  mu.unlock();
  ctx->RemoveCallback(id);
  mu.lock();
  return ok || ready();
}

}  // namespace orlank::core
