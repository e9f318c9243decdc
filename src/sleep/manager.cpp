#include "sleep/manager.h"

#include "core/mutex.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orlank::sleep {

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

Manager::~Manager() {
  core::MutexLock lk(mu_);
  if (active_) ::close(lockFD_);
}

core::Status Manager::PreventSleep() {
  core::MutexLock lk(mu_);
  if (active_) return core::Ok();
  auto fd = TakeInhibitorLock(opts_.systemBusAddress, opts_.request);
  if (!fd) return core::Fail(fd.error());
  lockFD_ = *fd;
  active_ = true;
  return core::Ok();
}

core::Status Manager::AllowSleep() {
  core::MutexLock lk(mu_);
  if (!active_) return core::Ok();
  const int fd = std::exchange(lockFD_, -1);
  active_ = false;
  // EINTR still closed the descriptor on Linux; retrying could close a
  // number another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) {
    return core::Fail(core::Wrap("release inhibitor lock", core::ErrnoError(errno)));
  }
  return core::Ok();
}

bool Manager::IsActive() const {
  core::MutexLock lk(mu_);
  return active_;
}

}  // namespace orlank::sleep
