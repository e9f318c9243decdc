/*
 * Runs a throwaway D-Bus daemon as a child process and, on a thread of its own, a bus client that
 * answers Inhibit calls. Starting the client blocks on a promise until the name is owned or the
 * attempt has failed. The thread then alternates between dispatching bus messages and polling the
 * stop eventfd, the bus and the watched socket ends together. The handler runs on that same
 * thread, inside sd_bus_process; it shares the call records, locks and scripted failure with test
 * threads under one mutex, and a condition variable wakes those waiting for a release.
 */
#include "sleep/fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <utility>

extern char** environ;

namespace orlank::sleep::testing {
namespace {

constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// sd-bus keeps a pointer to this table rather than a copy, so it needs static storage. Four
// strings go in and one file descriptor ("h") comes out.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogind::onInhibitFor, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// sd-bus returns a negated errno, so -2 becomes 2 (ENOENT) here.
core::Error busError(const char* op, int rc) { return core::Wrap(op, core::ErrnoError(-rc)); }

}  // namespace

std::string FindDBusDaemon() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is inclusive and `end` falls back to the size, so the last entry needs no trailing
  // colon: "/a:/b" gives [0,2), then [3,5), then start is 6 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/dbus-daemon";
    // An empty entry would otherwise probe "/dbus-daemon" in the root directory.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

core::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::string& daemon) {
  // Created before any resource is acquired, so the destructor cleans up after every early return
  // below.
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  std::string tmpl = (std::filesystem::temp_directory_path() / "orlank-test-bus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(core::PathError("mkdtemp", tmpl, errno));
  bus->dir_ = tmpl;

  std::string config = kConfig;
  config.replace(config.find("@SOCKET@"), 8, bus->dir_ + "/bus");
  const std::string configPath = bus->dir_ + "/bus.conf";
  // The temporary stream closes at the end of this statement, which flushes the file before the
  // daemon reads it.
  std::ofstream(configPath) << config;

  int out[2];
  // Close-on-exec keeps both original pipe ends out of the daemon; the duplicate made on its
  // stdout does not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return core::Fail(core::ErrnoError(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string configArg = "--config-file=" + configPath;
  std::vector<char*> argv = {const_cast<char*>(daemon.c_str()), const_cast<char*>("--nofork"),
                             const_cast<char*>("--nopidfile"), configArg.data(),
                             const_cast<char*>("--print-address"), nullptr};
  int rc = posix_spawn(&bus->pid_, daemon.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent drops its write end too, or a daemon that died would never produce end of file on
  // out[0].
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // A failed spawn leaves the pid unspecified, and the destructor signals any positive value.
    bus->pid_ = -1;
    return core::Fail(core::Wrap("spawn " + daemon, core::ErrnoError(rc)));
  }

  // The daemon prints its address once it listens; end of file means it died.
  std::string line;
  char c = 0;
  pollfd pfd{out[0], POLLIN, 0};
  while (line.empty() || line.back() != '\n') {
    // The ten seconds apply to each byte, not to the whole line. A timeout leaves the line without
    // its newline, which is reported as a failure below.
    if (::poll(&pfd, 1, 10000) <= 0) break;
    if (::read(out[0], &c, 1) != 1) break;
    line += c;
  }
  ::close(out[0]);
  if (line.empty() || line.back() != '\n') return core::Fail("dbus-daemon printed no address");
  line.pop_back();
  bus->address_ = line;
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

int FakeLogind::onInhibitFor(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* self = static_cast<FakeLogind*>(userdata);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  int rc = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (rc < 0) return rc;

  std::string failName, failMessage;
  {
    std::lock_guard lk(self->mu_);
    // Taken and cleared in one locked step, so a scripted failure hits exactly one call.
    failName = std::exchange(self->failName_, {});
    failMessage = std::exchange(self->failMessage_, {});
  }
  int pair[2] = {-1, -1};
  // A scripted failure makes no socket pair; the -1 recorded for it keeps lock indices equal to
  // call indices.
  if (failName.empty() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -errno;
  {
    std::lock_guard lk(self->mu_);
    // Recorded before the reply goes out, so a client that has its answer will find its call in
    // Calls().
    self->calls_.push_back({what, who, why, mode});
    self->locks_.push_back({pair[1], false});
  }
  self->cv_.notify_all();
  if (!failName.empty()) return sd_bus_error_set(err, failName.c_str(), failMessage.c_str());
  // Our end must be closed once the reply holds its duplicate; kept open, it would stop the
  // watched end from ever reading end of file.
  rc = sd_bus_reply_method_return(m, "h", pair[0]);  // sends a copy
  ::close(pair[0]);
  return rc;
}

core::Result<std::unique_ptr<FakeLogind>> FakeLogind::Start(const std::string& busAddress) {
  std::unique_ptr<FakeLogind> f(new FakeLogind());
  f->stopFD_ = ::eventfd(0, EFD_CLOEXEC);
  if (f->stopFD_ < 0) return core::Fail(core::ErrnoError(errno));
  // Shared with the thread, which may still be inside set_value when we return.
  auto ready = std::make_shared<std::promise<core::Status>>();
  auto started = ready->get_future();
  // The raw pointer stays valid because the destructor joins the thread, also when Start fails and
  // drops the object.
  f->thread_ = std::thread([self = f.get(), busAddress, ready] { self->serve(busAddress, ready.get()); });
  auto st = started.get();
  if (!st) return core::Fail(st.error());
  return f;
}

void FakeLogind::serve(std::string address, std::promise<core::Status>* ready) {
  sd_bus* bus = nullptr;
  // Each step runs only if the previous ones succeeded. Descriptor passing has to be negotiated
  // before the connection starts, or "h" replies could not be sent.
  int rc = sd_bus_new(&bus);
  if (rc >= 0) rc = sd_bus_set_address(bus, address.c_str());
  if (rc >= 0) rc = sd_bus_set_bus_client(bus, 1);
  if (rc >= 0) rc = sd_bus_negotiate_fds(bus, 1);
  if (rc >= 0) rc = sd_bus_start(bus);
  if (rc < 0) {
    sd_bus_flush_close_unref(bus);
    ready->set_value(core::Fail(busError("fake logind: connect", rc)));
    return;
  }
  // The object is registered before the name is requested, so a client that sees the name also
  // finds the method.
  rc = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                kVtable, this);
  if (rc >= 0) rc = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (rc < 0) {
    sd_bus_flush_close_unref(bus);
    ready->set_value(core::Fail(busError("fake logind: serve", rc)));
    return;
  }
  ready->set_value(core::Ok());

  for (;;) {
    // Drained before polling, because messages already buffered in the library would not make the
    // socket readable again.
    while ((rc = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (rc < 0) break;

    std::vector<pollfd> fds;
    // The order is fixed: stop at 0, bus at 1, locks from 2, hence fds[k + 2] below.
    fds.push_back({stopFD_, POLLIN, 0});
    fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
    std::vector<size_t> lockIndex;
    {
      // Copied under the mutex so that poll can block without it. Locks are only ever appended, so
      // the saved indices stay valid.
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < locks_.size(); ++i) {
        if (locks_[i].watchFD >= 0) {
          fds.push_back({locks_[i].watchFD, POLLIN, 0});
          lockIndex.push_back(i);
        }
      }
    }
    uint64_t until = 0;
    int timeoutMs = -1;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
      // Rounded up so poll does not wake before the deadline and spin: 1500 µs left gives 2 ms. A
      // deadline already past gives 0.
      timeoutMs = until > nowUs ? int((until - nowUs + 999) / 1000) : 0;
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;

    bool changed = false;
    for (size_t k = 0; k < lockIndex.size(); ++k) {
      const pollfd& p = fds[k + 2];
      if (p.revents == 0) continue;
      char b = 0;
      if (::read(p.fd, &b, 1) > 0) continue;  // nobody writes; only end of file counts
      std::lock_guard lk(mu_);
      Lock& l = locks_[lockIndex[k]];
      ::close(l.watchFD);
      // Drops the lock from the next poll set and keeps the destructor from closing it twice.
      l.watchFD = -1;
      l.released = true;
      changed = true;
    }
    if (changed) cv_.notify_all();
  }
  sd_bus_flush_close_unref(bus);
}

// The write makes the eventfd readable, which breaks the loop. After the join no other thread of
// ours touches locks_, so it is read without the mutex.
FakeLogind::~FakeLogind() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)::write(stopFD_, &one, sizeof one);
    thread_.join();
  }
  for (auto& l : locks_) {
    if (l.watchFD >= 0) ::close(l.watchFD);
  }
  if (stopFD_ >= 0) ::close(stopFD_);
}

std::vector<FakeLogind::Call> FakeLogind::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

bool FakeLogind::Released(size_t i) {
  std::lock_guard lk(mu_);
  return i < locks_.size() && locks_[i].released;
}

bool FakeLogind::WaitReleased(size_t i, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // A call that was answered with an error never counts as released, so waiting for it uses up the
  // whole limit.
  return cv_.wait_for(lk, limit, [&] { return i < locks_.size() && locks_[i].released; });
}

void FakeLogind::FailNext(std::string errorName, std::string message) {
  std::lock_guard lk(mu_);
  failName_ = std::move(errorName);
  failMessage_ = std::move(message);
}

}  // namespace orlank::sleep::testing
