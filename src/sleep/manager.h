// Manager: keeps the computer awake while a migration runs.
//
// Owned by App (one per process). PreventSleep takes a logind inhibitor lock
// ("sleep:idle", mode "block", see logind.h) unless this manager already holds
// one; AllowSleep releases it by closing the lock's descriptor unless none is
// held. So PreventSleep twice asks logind once, and AllowSleep without an
// active request does nothing. The manager does not count requests: one
// AllowSleep ends the request however many PreventSleep calls came before.
//
// Errors: PreventSleep returns the failure of TakeInhibitorLock as it is
// (where no logind is reachable, "connect to system bus: …" or
// "logind Inhibit: …"); the manager then stays inactive and the next
// PreventSleep tries again. The caller logs it; nothing else depends on it.
// AllowSleep fails only when closing the descriptor reports an error; the
// descriptor is gone either way (Linux frees it even then), so the manager
// becomes inactive and never closes that number a second time, where it may
// already belong to another file.
//
// Threads: every method from any thread. One lock guards the state and is
// held across the bus call, so overlapping PreventSleep calls make one
// request and an AllowSleep that overlaps it sees its outcome. Nothing is
// called out under the lock besides logind. The destructor releases a held lock.
#pragma once

#include <mutex>
#include <string>

#include "core/error.h"
#include "sleep/logind.h"

namespace orlank::sleep {

class Manager {
 public:
  struct Options {
    // Where logind is reached; empty: the system bus (see TakeInhibitorLock).
    std::string systemBusAddress{};
    InhibitRequest request{};
  };

  explicit Manager(Options opts);
  Manager() : Manager(Options{}) {}
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  core::Status PreventSleep();
  core::Status AllowSleep();
  // True while this manager holds an inhibitor lock.
  bool IsActive() const;

 private:
  const Options opts_;

  mutable std::mutex mu_;
  bool active_ = false;  // guarded by mu_
  int lockFD_ = -1;      // guarded by mu_; open exactly while active_
};

}  // namespace orlank::sleep
