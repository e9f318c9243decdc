/*
 * Makes one process per name the holder of a listening socket and passes the arguments of later
 * launches to it. AcquireOrHandOver tries to bind; the winner gets a SingleInstanceLock, and a
 * loser connects, sends its data, half-closes the connection and waits for the answer. On the
 * holder's side Serve starts a task that accepts connections one by one, and handle reads,
 * decodes, answers and then runs the callback. Until Serve is called, connections wait in the
 * listen queue, and a launch can time out there.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs.h"
#include "core/path.h"
#include "core/sysio.h"
#include "logging/logger.h"

namespace orlank::platform {
namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kBindAttempts = 5;

socklen_t fillAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name (not NUL-terminated).
  size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  // Abstract names are compared over their whole length, so the count must stop at the last name
  // byte: a 40-byte name gives 2 + 1 + 40 = 43. Names over 107 bytes are cut.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The kernel fills in these credentials, not the peer; if they can't be read, the peer counts as a
// stranger.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Waits until fd is ready for `events`; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    // The timeout covers one wait, not a whole message, and starts again after a signal.
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error counts as ready too; the send or recv that follows reports it.
    return r > 0;
  }
}

core::Status writeAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, timeout)) return core::Fail("timed out");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process. send may take only part of data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(core::ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

// Reads until EOF (or a newline when stopAtNewline), at most kMaxMessage bytes.
core::Result<std::string> readMessage(int fd, std::chrono::milliseconds timeout,
                                      bool stopAtNewline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, timeout)) return core::Fail("timed out");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return core::Fail(core::ErrnoError(errno));
    }
    // An early end of file yields what has come so far, perhaps nothing; the callers reject that
    // when they look for "ok" or decode it.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return core::Fail("message too large");
    if (stopAtNewline && out.find('\n') != std::string::npos) return out;
  }
}

core::Status handOver(int fd, const SecondInstanceData& mine, SingleInstanceOptions opts) {
  if (!peerIsUs(fd)) {
    return core::Fail("the single-instance lock is held by another user");
  }
  if (auto st = writeAll(fd, EncodeHandOver(mine), opts.ioTimeout); !st) {
    return core::Fail(core::Wrap("send arguments", st.error()));
  }
  ::shutdown(fd, SHUT_WR);
  // The shutdown gives the holder the end of file that handle reads up to, while the other
  // direction stays open for the answer.
  auto reply = readMessage(fd, opts.ioTimeout, true);
  if (!reply) return core::Fail(core::Wrap("wait for the running instance", reply.error()));
  if (!reply->starts_with("ok")) return core::Fail("the running instance refused the hand-over");
  return core::Ok();
}

}  // namespace

namespace {

// A short hash of the app-data folder the agent would use, with links
// resolved when the folder exists. Without one (no $HOME either) every such
// launch shares the scope of the empty path.
std::string appDataScopeOf() {
  std::string resolved;
  if (auto dir = core::AppDataDir()) {
    // Resolving links gives one hash for a folder reached by two paths. realpath fails for a
    // folder that doesn't exist, and the absolute path is used then.
    if (char* rp = ::realpath(dir->c_str(), nullptr)) {
      resolved = rp;
      std::free(rp);
    } else if (auto abs = core::AbsPath(*dir)) {
      resolved = *abs;
    } else {
      resolved = *dir;
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(resolved.data()), resolved.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // High half first: a byte of 0x3f gives "3f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string AppDataScope() { return appDataScopeOf(); }

std::string SingleInstanceName(const std::string& id) {
  return "orlank-" + id + "-" + std::to_string(::getuid()) + "-" + appDataScopeOf();
}

core::Result<AcquireResult> AcquireOrHandOver(const std::string& id, const SecondInstanceData& mine,
                                              SingleInstanceOptions opts) {
  std::string name = SingleInstanceName(id);
  sockaddr_un addr{};
  socklen_t len = fillAddress(name, addr);
  // The holder can end between our failed bind and our connect; then the name
  // is free again and the next round binds it.
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    core::ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return core::Fail(core::Wrap("single-instance socket", core::ErrnoError(errno)));
    // bind decides the race: of two launches at once, one gets the name and the other sees
    // EADDRINUSE.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd.Get(), 16) != 0) {
        return core::Fail(core::Wrap("single-instance listen", core::ErrnoError(errno)));
      }
      AcquireResult r;
      // Release hands the descriptor to the lock; left in fd, it would close on return and free
      // the name.
      r.lock.reset(new SingleInstanceLock(fd.Release(), name, opts));
      return r;
    }
    int bindErr = errno;
    if (bindErr != EADDRINUSE) {
      return core::Fail(core::Wrap("single-instance bind", core::ErrnoError(bindErr)));
    }
    // A holder that has bound but isn't listening yet also refuses, so the next round follows
    // without a pause.
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) continue;
    auto st = handOver(fd.Get(), mine, opts);
    fd.Reset();
    if (!st) return core::Fail(core::Wrap("hand over to the running instance", st.error()));
    AcquireResult r;
    r.handedOver = true;
    return r;
  }
  return core::Fail("single-instance lock: the running instance does not answer");
}

SingleInstanceLock::SingleInstanceLock(int fd, std::string name, SingleInstanceOptions opts)
    : fd_(fd), name_(std::move(name)), opts_(opts) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

SingleInstanceLock::~SingleInstanceLock() {
  // The task sits in poll without a timeout, so a byte wakes it. The descriptors close after Wait,
  // or the loop could poll a number already reused. Wait also lasts until a running callback
  // returns, so the callback must not destroy the lock.
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  tasks_.Wait();
  ::close(fd_);
  for (int w : wake_) {
    if (w >= 0) ::close(w);
  }
}

void SingleInstanceLock::Serve(std::function<void(SecondInstanceData)> onHandOver) {
  if (serving_) return;
  serving_ = true;
  tasks_.Go([this, fn = std::move(onHandOver)] { acceptLoop(fn); }, "single-instance lock");
}

void SingleInstanceLock::acceptLoop(std::function<void(SecondInstanceData)> onHandOver) {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte is left unread and tested first, so stopping wins over a waiting connection.
    if (wake_[0] >= 0 && (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    core::ScopedFd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) continue;
    handle(conn.Get(), onHandOver);
  }
}

void SingleInstanceLock::handle(int conn,
                                const std::function<void(SecondInstanceData)>& onHandOver) {
  if (!peerIsUs(conn)) {
    logging::Default().Warn("single-instance hand-over from another user refused");
    return;
  }
  auto msg = readMessage(conn, opts_.ioTimeout, false);
  if (!msg) {
    logging::Default().Warn("single-instance hand-over failed", {{"error", msg.error()}});
    return;
  }
  auto data = DecodeHandOver(*msg);
  if (!data) {
    logging::Default().Warn("single-instance hand-over malformed");
    (void)writeAll(conn, "error\n", opts_.ioTimeout);
    return;
  }
  (void)writeAll(conn, "ok\n", opts_.ioTimeout);
  // The answer goes out first, so the launch can exit while the callback runs; "ok" means the
  // message was understood, not acted on.
  onHandOver(std::move(*data));
}

}  // namespace orlank::platform
