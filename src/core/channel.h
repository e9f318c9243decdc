// A bounded, closable, multi-producer multi-consumer queue.
//
// TrySend never blocks (false when full or closed: the caller drops the value).
// Send and Recv block, but return early when their Context is done.
// After Close, Send fails and Recv drains what is left, then fails with
// kChannelClosed. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace orlank::core {

inline const Sentinel kChannelClosed{"channel closed"};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool TrySend(T v) {
    {
      core::MutexLock lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  Status Send(const ContextPtr& ctx, T v) {
    {
      core::MutexLock lk(mu_);
      if (!waitFor(lk, ctx, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; })) {
        return Fail(*ctx->Err());
      }
      if (closed_) return Fail(kChannelClosed);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return Ok();
  }

  Result<T> Recv(const ContextPtr& ctx) {
    core::MutexLock lk(mu_);
    if (!waitFor(lk, ctx, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) {
      return Fail(*ctx->Err());
    }
    if (items_.empty()) return Fail(kChannelClosed);
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  // Non-blocking receive: the next value, or nullopt-like failure when empty.
  std::optional<T> TryRecv() {
    core::MutexLock lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  void Close() {
    {
      core::MutexLock lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    core::MutexLock lk(mu_);
    return items_.size();
  }
  bool Closed() const {
    core::MutexLock lk(mu_);
    return closed_;
  }

 private:
  // Waits for pred; false when ctx became done first. A value that arrived
  // together with the cancellation is still taken.
  template <class Pred>
  bool waitFor(core::MutexLock& lk, const ContextPtr& ctx, Pred pred) REQUIRES(mu_) {
    return WaitOrDone(cv_, lk, mu_, ctx, pred);
  }

  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  size_t capacity_;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orlank::core
