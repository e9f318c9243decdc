// The systemd-logind inhibitor lock that keeps this computer awake.
//
// TakeInhibitorLock calls org.freedesktop.login1.Manager.Inhibit on the system
// bus and returns the lock: a file descriptor (close-on-exec) that logind
// watches. The lock holds for as long as that descriptor is open anywhere;
// closing it is the release, so there is no "uninhibit" call and the lock
// dies with the process. The bus connection lives only for the one call.
//
// Threads: any thread; each call opens its own connection. It blocks for one
// D-Bus round trip (sd-bus's method-call time-out bounds it).
//
// Errors (the text names what was unreachable; nothing here logs):
//   "connect to system bus: <errno text>"  no bus at the address (containers, CI)
//   "logind Inhibit: <D-Bus error message>" the bus answered but logind did not
//       grant the lock (not running, not activatable, access denied)
//   "logind Inhibit: reply without a lock: <errno text>" a reply we cannot read
#pragma once

#include <string>

#include "core/error.h"
#include "product/product.h"

namespace orlank::sleep {

// What we ask logind for: block both suspend and the idle action while a
// migration runs, and say who holds the lock and why (shown by
// `systemd-inhibit --list`).
struct InhibitRequest {
  std::string what = "sleep:idle";
  std::string who = product::kName;
  std::string why = "Migration in progress";
  std::string mode = "block";
};

// busAddress: a D-Bus address ("unix:path=/run/dbus/system_bus_socket"); empty
// means the system bus as sd-bus finds it (DBUS_SYSTEM_BUS_ADDRESS, else the
// standard socket).
core::Result<int> TakeInhibitorLock(const std::string& busAddress, const InhibitRequest& req);

}  // namespace orlank::sleep
