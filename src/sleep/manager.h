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
// Windows: PreventSleep starts one long-lived thread that calls
// SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) and holds that
// state until AllowSleep, which has the same thread clear it
// (ES_CONTINUOUS) and end; the state belongs to the thread that set it, so
// the calls never come from whichever thread asked. A refused call (the
// function returns 0) is "SetThreadExecutionState failed" and leaves the
// manager inactive. The display may still turn off; only sleep is held.
//
// Threads: every method from any thread. One lock guards the state and is
// held across the bus call, so overlapping PreventSleep calls make one
// request and an AllowSleep that overlaps it sees its outcome. Nothing is
// called out under the lock besides logind. The destructor releases a held lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/mutex.h"
#ifndef _WIN32
#include "sleep/logind.h"
#endif

namespace orlank::sleep {

class Manager {
 public:
#ifdef _WIN32
  struct Options {
    // SetThreadExecutionState; tests record the calls and their threads.
    std::function<uint32_t(uint32_t flags)> setExecutionState{};
  };
#else
  struct Options {
    // Where logind is reached; empty: the system bus (see TakeInhibitorLock).
    std::string systemBusAddress{};
    InhibitRequest request{};
  };
#endif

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

  mutable core::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
#ifdef _WIN32
  void holder(std::function<void(bool)> started);
  std::condition_variable_any cv_;
  bool release_ GUARDED_BY(mu_) = false;
  std::thread thread_;    // runs exactly while active_
#else
  int lockFD_ GUARDED_BY(mu_) = -1;      // open exactly while active_
#endif
};

}  // namespace orlank::sleep
