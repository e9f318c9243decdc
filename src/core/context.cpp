/*
 * Implements a tree of cancellable contexts in which each child hangs on its parent through a
 * registered callback. cancel records the first reason in err_, wakes waiters and runs the
 * callbacks, which cancel the children in turn. A deadline takes effect either through the
 * scheduler's timer or when Done notices that it has passed. mu_ guards the reason and the
 * callbacks, and is released before callbacks run.
 */
#include "core/context.h"

#include <thread>

#include "core/mutex.h"
#include "core/timer.h"

namespace orlank::core {

Context::~Context() {
  if (deadlineTimer_ != 0) Scheduler::Instance().Cancel(deadlineTimer_);
  if (auto p = parent_.lock(); p && parentCallback_ != 0) p->RemoveCallback(parentCallback_);
}

bool Context::Done() const {
  core::MutexLock lk(mu_);
  // The deadline may pass before its timer has run, so this query performs the cancellation
  // itself. cancel locks mu_, hence the unlock first; if another thread cancels in between, its
  // reason stays.
  if (err_ == nullptr && deadline_ && Clock::now() >= *deadline_) {
    lk.unlock();
    const_cast<Context*>(this)->cancel(kDeadlineExceeded);
    return true;
  }
  return err_ != nullptr;
}

std::optional<Error> Context::Err() const {
  // Done comes first because it turns a passed deadline into a reason. Once set, err_ is never
  // reset, so it can be dereferenced after locking again.
  if (!Done()) return std::nullopt;
  core::MutexLock lk(mu_);
  return Error(*err_);
}

uint64_t Context::OnDone(std::function<void()> fn) {
  core::MutexLock lk(mu_);
  // IDs start at 1, so 0 tells the caller that fn has already run and nothing is left to remove.
  if (err_ != nullptr) {
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = nextID_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(uint64_t id) {
  core::MutexLock lk(mu_);
  if (callbacks_.erase(id) != 0) return;
  // Possibly running right now: wait, unless this is its own thread.
  const auto self = std::this_thread::get_id();
  // The exception for the own thread matters when a callback drops the last reference to a child:
  // its destructor lands here and would otherwise wait for itself.
  cv_.wait(lk, [&]() REQUIRES(mu_) { return !firing_ || *firing_ == self; });
}

bool Context::WaitUntil(TimePoint until) const {
  core::MutexLock lk(mu_);
  TimePoint limit = until;
  if (deadline_ && *deadline_ < limit) limit = *deadline_;
  cv_.wait_until(lk, limit, [&]() REQUIRES(mu_) { return err_ != nullptr; });
  if (err_ != nullptr) return true;
  lk.unlock();
  return Done();
}

void Context::cancel(const Sentinel& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    core::MutexLock lk(mu_);
    if (err_ != nullptr) return;
    err_ = &why;
    // Taking the callbacks and setting firing_ under one lock lets RemoveCallback see either a
    // callback it can still erase or a run it must wait for.
    callbacks.swap(callbacks_);
    if (!callbacks.empty()) firing_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  if (callbacks.empty()) return;
  for (auto& [id, fn] : callbacks) fn();
  {
    core::MutexLock lk(mu_);
    firing_.reset();
  }
  cv_.notify_all();
}

ContextPtr Background() {
  static const ContextPtr root(new Context());
  return root;
}

std::pair<ContextPtr, CancelFunc> Context::derive(const ContextPtr& parent,
                                                  std::optional<TimePoint> deadline) {
  ContextPtr p = parent ? parent : Background();
  ContextPtr child(new Context());
  child->deadline_ = p->deadline_;
  // A child can only shorten the inherited deadline: asking for 30s under a parent with 10s left
  // keeps the 10s.
  if (deadline && (!child->deadline_ || *deadline < *child->deadline_)) child->deadline_ = deadline;

  // Callbacks and timers hold the child weakly, so neither keeps an abandoned context alive.
  std::weak_ptr<Context> weak = child;
  Context* rawParent = p.get();
  child->parent_ = p;
  // The parent's err_ is set before its callbacks run (on the cancelling
  // thread) and never changes afterwards, so reading it here needs no lock
  // (which the analysis cannot know).
  child->parentCallback_ = p->OnDone([weak, rawParent]() NO_THREAD_SAFETY_ANALYSIS {
    if (auto c = weak.lock()) c->cancel(*rawParent->err_);
  });
  // Done also cancels a child whose deadline has already passed, so no timer is scheduled for it.
  if (child->deadline_ && !child->Done()) {
    child->deadlineTimer_ = Scheduler::Instance().Schedule(*child->deadline_, [weak] {
      if (auto c = weak.lock()) c->cancel(kDeadlineExceeded);
    });
  }
  CancelFunc cancel = [child] { child->cancel(kCanceled); };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return Context::derive(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  return Context::derive(parent, deadline);
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr WithoutCancel(const ContextPtr&) { return Background(); }

bool SleepFor(const ContextPtr& ctx, Duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !ctx->WaitUntil(Clock::now() + d);
}

std::string ErrText(const ContextPtr& ctx) {
  if (!ctx) return "";
  auto e = ctx->Err();
  return e ? e->Message() : "";
}

}  // namespace orlank::core
