// Test fixtures for the keep-awake manager: a private D-Bus daemon and a fake
// logind on it.
//
// PrivateBus starts `dbus-daemon --nofork --print-address` with a permissive
// configuration listening on a socket in a temporary folder, and stops it
// (SIGTERM, then waits) on destruction.
//
// FakeLogind owns "org.freedesktop.login1" on a bus and serves
// org.freedesktop.login1.Manager.Inhibit(ssss) -> h on its own thread. Each
// call is recorded with its four arguments; the reply carries one end of a
// fresh socket pair and the fake watches the other end, so it sees the moment
// every copy of the lock descriptor has been closed (end of file). FailNext
// makes the next call answer with a D-Bus error instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "core/error.h"

namespace orlank::sleep::testing {

// The dbus-daemon executable on PATH, or "" when it is not installed.
std::string FindDBusDaemon();

class PrivateBus {
 public:
  static core::Result<std::unique_ptr<PrivateBus>> Start(const std::string& daemon);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=…,guid=…" as the daemon printed it.
  const std::string& Address() const { return address_; }

 private:
  PrivateBus() = default;
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

class FakeLogind {
 public:
  struct Call {
    std::string what, who, why, mode;
  };

  static core::Result<std::unique_ptr<FakeLogind>> Start(const std::string& busAddress);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  std::vector<Call> Calls();
  // True once every copy of the lock handed out by call i was closed.
  bool Released(size_t i);
  // Waits up to `limit` for Released(i); the limit only guards a broken run.
  bool WaitReleased(size_t i, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next Inhibit call is answered with this D-Bus error (and recorded).
  void FailNext(std::string errorName, std::string message);

 private:
  struct Lock {
    int watchFD = -1;  // our end of the pair; -1 once released
    bool released = false;
  };

  FakeLogind() = default;
  void serve(std::string address, std::promise<core::Status>* ready);

 public:
  // The Inhibit handler (sd-bus callback); not for tests to call.
  static int onInhibitFor(sd_bus_message* m, void* self, sd_bus_error* err);

 private:

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;   // guarded by mu_
  std::vector<Lock> locks_;   // guarded by mu_; index = call index (failed calls hold -1)
  std::string failName_, failMessage_;  // guarded by mu_
  int stopFD_ = -1;           // eventfd that ends the serving loop
  std::thread thread_;
};

}  // namespace orlank::sleep::testing
