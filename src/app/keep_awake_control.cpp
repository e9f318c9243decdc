/*
 * Combines three things under mu_: the migration's request, the stored preference and the manager.
 * Starting and stopping record the request in requested_, and a preference change reads it to
 * decide whether the manager must be called at once.
 */
#include "app/keep_awake_control.h"

#include "logging/logger.h"

namespace orlank::app {

KeepAwakeControl::KeepAwakeControl(std::function<std::unique_ptr<KeepAwake>()> make,
                                   std::shared_ptr<config::Store> store, std::function<core::Status()> ensureConfig)
    : make_(std::move(make)), store_(std::move(store)), ensureConfig_(std::move(ensureConfig)) {}

// Creates the manager on first use and keeps it; a factory that returned null is tried again on
// the next call.
KeepAwake* KeepAwakeControl::manager() {
  if (!mgr_ && make_) mgr_ = make_();
  return mgr_.get();
}

void KeepAwakeControl::Make() {
  core::MutexLock lk(mu_);
  (void)manager();
}

core::Status KeepAwakeControl::StartForMigration() {
  // Runs before mu_ is taken, so loading settings does not block the other calls. A failed load
  // leaves requested_ unchanged.
  if (auto st = ensureConfig_(); !st) return st;
  core::MutexLock lk(mu_);
  KeepAwake* mgr = manager();
  // Set before the preference is checked, so switching it on later in the migration still reaches
  // the manager.
  requested_ = true;
  // Absent from the map: true; no map at all: false (the store's rule).
  bool keep = store_->Get().GetPreference(config::kKeepComputerAwake).value_or(false);
  if (!keep || mgr == nullptr) return core::Ok();
  if (auto st = mgr->PreventSleep(); !st) {
    logging::Printf("Warning: failed to prevent sleep: {}", st.error());
    return st;
  }
  return core::Ok();
}

core::Status KeepAwakeControl::StopForMigration() {
  core::MutexLock lk(mu_);
  requested_ = false;
  if (!mgr_) return core::Ok();
  if (auto st = mgr_->AllowSleep(); !st) {
    logging::Printf("Warning: failed to allow sleep: {}", st.error());
    return st;
  }
  return core::Ok();
}

void KeepAwakeControl::SetPreference(const std::string& key, bool value) {
  core::MutexLock lk(mu_);
  store_->Modify([&](config::AppConfig& c) { c.SetPreference(key, value); });
  // Without a request, the stored value simply waits for the next StartForMigration.
  if (key != config::kKeepComputerAwake || !requested_ || !mgr_) return;
  if (value) {
    if (auto st = mgr_->PreventSleep(); !st) logging::Printf("Warning: failed to prevent sleep: {}", st.error());
  } else if (auto st = mgr_->AllowSleep(); !st) {
    logging::Printf("Warning: failed to allow sleep: {}", st.error());
  }
}

void KeepAwakeControl::AllowOnShutdown() {
  core::MutexLock lk(mu_);
  if (!mgr_) return;
  if (auto st = mgr_->AllowSleep(); !st) {
    logging::Printf("Warning: failed to allow sleep on shutdown: {}", st.error());
  }
}

}  // namespace orlank::app
