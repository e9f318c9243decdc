#include "sleep/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orlank::sleep {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

core::Result<BusPtr> connect(const std::string& address) {
  sd_bus* raw = nullptr;
  int rc = 0;
  if (address.empty()) {
    rc = sd_bus_open_system(&raw);
  } else {
    rc = sd_bus_new(&raw);
    if (rc >= 0) rc = sd_bus_set_address(raw, address.c_str());
    if (rc >= 0) rc = sd_bus_set_bus_client(raw, 1);
    if (rc >= 0) rc = sd_bus_negotiate_fds(raw, 1);
    if (rc >= 0) rc = sd_bus_start(raw);
  }
  BusPtr bus(raw);
  if (rc < 0) return core::Fail(core::Wrap("connect to system bus", core::ErrnoError(-rc)));
  return bus;
}

}  // namespace

core::Result<int> TakeInhibitorLock(const std::string& busAddress, const InhibitRequest& req) {
  auto bus = connect(busAddress);
  if (!bus) return core::Fail(bus.error());

  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  int rc = sd_bus_call_method(bus->get(), kLogindService, kLogindPath, kLogindManager, "Inhibit", &err,
                              &rawReply, "ssss", req.what.c_str(), req.who.c_str(), req.why.c_str(),
                              req.mode.c_str());
  MessagePtr reply(rawReply);
  if (rc < 0) {
    std::string text;
    if (sd_bus_error_is_set(&err) && err.message != nullptr && *err.message != '\0') {
      text = err.message;
    } else if (sd_bus_error_is_set(&err)) {
      text = err.name;
    } else {
      text = std::strerror(-rc);
    }
    sd_bus_error_free(&err);
    return core::Failf("logind Inhibit: {}", text);
  }
  sd_bus_error_free(&err);

  int fd = -1;
  rc = sd_bus_message_read(reply.get(), "h", &fd);
  if (rc < 0) {
    return core::Fail(core::Wrap("logind Inhibit: reply without a lock", core::ErrnoError(-rc)));
  }
  // The descriptor belongs to the reply message; keep a copy of our own.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return core::Fail(core::Wrap("logind Inhibit: keep lock", core::ErrnoError(errno)));
  return own;
}

}  // namespace orlank::sleep
