// Compiled, never linked, by the clang build's test thread_safety_plant: each
// PLANT_* variant breaks the locking its annotations state, and the test
// passes only when clang refuses it with the thread-safety diagnostic. Without
// a PLANT_* macro the file must compile cleanly, so a failure is the
// analysis's and not a broken include.
#include <condition_variable>

#include "core/mutex.h"

namespace {

class Counter {
 public:
  void Add() {
    orlank::core::MutexLock lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  void WaitPositive() {
    orlank::core::MutexLock lock(mu_);
    cv_.wait(lock, [this]() REQUIRES(mu_) { return count_ > 0; });
  }
  int Get() const {
#ifdef PLANT_UNLOCKED_READ
    return count_;
#else
    orlank::core::MutexLock lock(mu_);
    return count_;
#endif
  }
  int GetLocked() const REQUIRES(mu_) { return count_; }
  int CallerForgets() const {
#ifdef PLANT_MISSING_REQUIRES
    return GetLocked();
#else
    orlank::core::MutexLock lock(mu_);
    return GetLocked();
#endif
  }

 private:
  mutable orlank::core::Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int UseCounter() {
  Counter c;
  c.Add();
  c.WaitPositive();
  return c.Get() + c.CallerForgets();
}
