// Whether the computer is kept awake: while a migration asked for it and the
// user's "keep_computer_awake" preference says so, the keep-awake manager
// prevents sleep; otherwise it allows it.
//
// Owner: App, one per App. The manager is made by the factory App was given
// (an empty factory: none, and every request succeeds doing nothing).
// Threads: any; one lock serialises the migration's requests, preference
// changes and the shutdown, and is held across the manager's calls (which
// may wait for the system's session manager, never for the network).
// Errors: StartForMigration returns the settings' load error, or the
// manager's own error when preventing sleep fails; StopForMigration the
// manager's error when allowing it fails. Every manager failure is also
// logged as "Warning: failed to prevent sleep: …" / "…allow sleep: …".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/mutex.h"

namespace orlank::app {

// The keep-awake manager (the sleep package's Manager).
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual core::Status PreventSleep() = 0;
  virtual core::Status AllowSleep() = 0;
  virtual bool IsActive() = 0;
};

class KeepAwakeControl {
 public:
  // ensureConfig loads the settings copy when nothing has yet (a migration
  // may start before the window's start-up finished).
  KeepAwakeControl(std::function<std::unique_ptr<KeepAwake>()> make, std::shared_ptr<config::Store> store,
                   std::function<core::Status()> ensureConfig);
  KeepAwakeControl(const KeepAwakeControl&) = delete;
  KeepAwakeControl& operator=(const KeepAwakeControl&) = delete;

  // Makes the manager now (start-up), so the first request does not wait for it.
  void Make() EXCLUDES(mu_);
  // A migration starts: keep awake when the preference says so.
  core::Status StartForMigration() EXCLUDES(mu_);
  // The migration ended: allow sleep.
  core::Status StopForMigration() EXCLUDES(mu_);
  // Stores a preference in the settings copy (no save) and, for
  // "keep_computer_awake" during a migration, applies it at once.
  void SetPreference(const std::string& key, bool value) EXCLUDES(mu_);
  // The process ends: allow sleep whatever was requested.
  void AllowOnShutdown() EXCLUDES(mu_);

 private:
  KeepAwake* manager() REQUIRES(mu_);

  const std::function<std::unique_ptr<KeepAwake>()> make_;
  const std::shared_ptr<config::Store> store_;
  const std::function<core::Status()> ensureConfig_;
  core::Mutex mu_;
  std::unique_ptr<KeepAwake> mgr_ GUARDED_BY(mu_);
  bool requested_ GUARDED_BY(mu_) = false;  // a migration holds the request
};

}  // namespace orlank::app
