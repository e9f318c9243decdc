#include <windows.h>

#include <future>

#include "sleep/manager.h"

#include "core/mutex.h"

namespace orlank::sleep {

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

Manager::~Manager() { (void)AllowSleep(); }

void Manager::holder(std::function<void(bool)> started) {
  auto set = opts_.setExecutionState ? opts_.setExecutionState : [](uint32_t f) {
    return static_cast<uint32_t>(SetThreadExecutionState(f));
  };
  if (set(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    started(false);
    return;
  }
  started(true);
  {
    core::MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return release_; });
  }
  set(ES_CONTINUOUS);
}

core::Status Manager::PreventSleep() {
  core::MutexLock lk(mu_);
  if (active_) return core::Ok();
  std::promise<bool> ok;
  auto okF = ok.get_future();
  release_ = false;
  // The holder takes mu_ only after reporting, so waiting here under mu_ is safe.
  std::thread t([this, &ok] { holder([&ok](bool v) { ok.set_value(v); }); });
  if (!okF.get()) {
    t.join();
    return core::Fail("SetThreadExecutionState failed");
  }
  thread_ = std::move(t);
  active_ = true;
  return core::Ok();
}

core::Status Manager::AllowSleep() {
  std::thread t;
  {
    core::MutexLock lk(mu_);
    if (!active_) return core::Ok();
    active_ = false;
    release_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  t.join();
  return core::Ok();
}

bool Manager::IsActive() const {
  core::MutexLock lk(mu_);
  return active_;
}

}  // namespace orlank::sleep
