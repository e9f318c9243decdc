/*
 * Finds programs and starts them in two ways: SpawnDetached forks twice and lets go of the
 * program, while RunCapture keeps it as a child and reads its output to the end. Neither searches
 * PATH, so a bare name has to go through FindExecutable first. Both depend on the parent closing
 * its write end of the pipe before it reads, since a leftover one would keep the reader waiting.
 */
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/strings.h"
#include "core/sysio.h"

extern char** environ;

namespace orlank::platform {
namespace {

// The pointers borrow from argv, which must outlive the result; the closing null marks the end for
// exec.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  // Directories often carry the execute bit too, so access alone would accept them.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

core::Result<std::string> FindExecutable(const std::string& name) {
  if (name.empty()) return core::Fail("executable name is empty");
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return core::Failf("{}: not an executable file", name);
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : core::Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    // An empty PATH entry means the current directory: with ":/bin" the name "x" is tried as
    // "./x", then "/bin/x".
    std::string p = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(p)) return p;
  }
  return core::Failf("{}: executable file not found in $PATH", name);
}

core::Status SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail("no program to start");
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  auto args = cArgv(argv);
  core::ScopedFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.Valid()) return core::Fail(core::PathError("open", "/dev/null", errno));
  // The exec status travels back through a close-on-exec pipe: nothing read
  // means the exec succeeded.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::ErrnoError(errno));
  core::ScopedFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t child = ::fork();
  if (child < 0) return core::Fail(core::ErrnoError(errno));
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(readEnd.Get());
    ::setsid();
    // The second fork yields a process that doesn't lead the new session, so it can't gain a
    // controlling terminal by opening one. Once the middle process exits, the system adopts the
    // program and reaps it later.
    pid_t grand = ::fork();
    if (grand < 0) {
      int e = errno;
      (void)!::write(writeEnd.Get(), &e, sizeof e);
      ::_exit(1);
    }
    if (grand > 0) ::_exit(0);
    ::dup2(devnull.Get(), 0);
    ::dup2(devnull.Get(), 1);
    ::dup2(devnull.Get(), 2);
    ::execve(args[0], args.data(), environ);
    int e = errno;
    (void)!::write(writeEnd.Get(), &e, sizeof e);
    ::_exit(127);
  }
  // The parent's own copy has to close, or the read below would never reach end of file.
  writeEnd.Reset();
  devnull.Reset();
  int status = 0;
  // Reaps the middle process, so no zombie is left; it exits right after its fork, so the wait is
  // short.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(readEnd.Get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  readEnd.Reset();
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    return core::Fail(core::Wrap("start " + argv[0], core::ErrnoError(execErr)));
  }
  return core::Ok();
}

core::Result<RunOutput> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail("no program to start");
  auto args = cArgv(argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::ErrnoError(errno));
  core::ScopedFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.Get(), 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.Reset();
  if (rc != 0) return core::Fail(core::Wrap("start " + argv[0], core::ErrnoError(rc)));
  RunOutput out;
  char buf[4096];
  constexpr size_t kMax = 1 << 20;
  for (;;) {
    ssize_t n = ::read(readEnd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past kMax is still read but dropped, so the program can finish normally instead of
    // writing to a closed pipe.
    if (out.out.size() < kMax) out.out.append(buf, static_cast<size_t>(n));
  }
  readEnd.Reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace orlank::platform
