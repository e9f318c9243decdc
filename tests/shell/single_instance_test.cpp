/*
 * Tests the lock that keeps one agent running per id and AppData folder, using real second
 * processes. AcquireOrHandOver either returns the lock or delivers the caller's arguments and
 * working directory to the holder, which receives them through the callback given to Serve. Peer
 * starts the helper program and reads its one-word verdict from a pipe, while HandOvers collects
 * what the holder received. Serve has to be running before a peer is launched, since a hand-over
 * waits for an answer.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/strings.h"
#include "shell/ui_server.h"

#ifndef PEER_BINARY
#error "PEER_BINARY must name the single_instance_peer program"
#endif

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace orlank::platform {
namespace {

using namespace std::chrono_literals;

// A fresh id for each test keeps concurrent runs and a real agent on the same machine from meeting
// on one lock.
std::string uniqueID() { return "test-" + shell::RandomHex(8); }

// Starts the peer with stdout on a pipe; returns pid and the read end.
struct Peer {
  pid_t pid = -1;
  FILE* out = nullptr;

  // appData, when set, replaces the peer's AppData variable.
  static Peer Start(const std::vector<std::string>& args, const std::string& cwd = "/",
                    const std::string& appData = "") {
    // Made before the fork: the child only execs.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // The old AppData entry is dropped when a new one follows, because with two entries of the
      // same name it is unclear which one the peer would read.
      if (appData.empty() || !core::HasPrefix(*e, "AppData=")) env.emplace_back(*e);
    }
    if (!appData.empty()) env.push_back("AppData=" + appData);
    std::vector<char*> envp;
    // These pointers refer into the strings of env, so env must not change or go away until the
    // child has called execve.
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Peer p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      // Exit codes 3 here and 127 after a failed execve differ from the 0 that the tests expect of
      // a working peer.
      if (::chdir(cwd.c_str()) != 0) ::_exit(3);
      std::vector<char*> argv;
      std::string bin = PEER_BINARY;
      argv.push_back(bin.data());
      // execve takes non-const char pointers, hence a private copy of the arguments to point into.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end by now; with it open, reading would never
    // see end of file after the peer exits.
    p.out = ::fdopen(fds[0], "r");
    return p;
  }
  // Blocks until the peer prints a line or closes the pipe. End of file gives an empty string,
  // which matches neither "acquired" nor "handed-over".
  std::string Line() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, out) == nullptr) return {};
    return core::TrimSpace(buf);
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Closed after the peer has been reaped, so a late print cannot hit a broken pipe. Clearing
    // the pointer keeps a second Wait from closing it again.
    if (out) std::fclose(out);
    out = nullptr;
    // Death by a signal is reported as -1, apart from any exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Serve's callback may come from another thread, so access to the list goes through the mutex.
class HandOvers {
 public:
  void Add(SecondInstanceData d) {
    std::lock_guard lk(mu_);
    got_.push_back(std::move(d));
    cv_.notify_all();
  }
  // True once n or more hand-overs have arrived, false after five seconds; a caller that needs an
  // exact number has to check the size itself.
  bool WaitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
  }
  std::vector<SecondInstanceData> All() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SecondInstanceData> got_;
};

TEST(SingleInstance, SecondProcessHandsItsDeepLinkToTheRunningOne) {
  std::string id = uniqueID();
  auto first = AcquireOrHandOver(id, {});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->handedOver);
  HandOvers got;
  first->lock->Serve([&](SecondInstanceData d) { got.Add(std::move(d)); });

  const std::string link = "orlank-file-migration-agent://auth-response?code=c1&state=s1";
  auto second = Peer::Start({id, link}, "/tmp");
  EXPECT_EQ(second.Line(), "handed-over");
  EXPECT_EQ(second.Wait(), 0);
  // A launch without arguments hands over an empty list.
  auto third = Peer::Start({id});
  EXPECT_EQ(third.Line(), "handed-over");
  EXPECT_EQ(third.Wait(), 0);

  ASSERT_TRUE(got.WaitCount(2));
  // The second peer had exited before the third was started, so the order of the entries is fixed:
  // the link first, the empty list next.
  auto all = got.All();
  EXPECT_EQ(all[0].args, std::vector<std::string>{link});
  EXPECT_EQ(all[0].workingDirectory, "/tmp");
  EXPECT_TRUE(all[1].args.empty());
  EXPECT_EQ(all[1].workingDirectory, "/");
}

// Sets AppData for the test's own calls and puts the old value back.
class ScopedAppData {
 public:
  explicit ScopedAppData(const std::string& dir) {
    // Copied before setenv replaces the value. An empty optional means the variable was unset,
    // which the destructor restores by removing it, not by setting it to "".
    if (const char* v = std::getenv("AppData")) old_ = v;
    ::setenv("AppData", dir.c_str(), 1);
  }
  ~ScopedAppData() {
    if (old_) {
      ::setenv("AppData", old_->c_str(), 1);
    } else {
      ::unsetenv("AppData");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SingleInstance, AgentsWithDifferentAppDataFoldersNeverHandOver) {
  char tmpl[] = "/tmp/orlank-instance-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string mine = root + "/mine", other = root + "/other", link = root + "/link";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);

  std::string id = uniqueID();
  // Applies to this process alone; the peers get their folder through the appData argument of
  // Start.
  ScopedAppData scope(mine);
  auto first = AcquireOrHandOver(id, {});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->lock);
  HandOvers got;
  first->lock->Serve([&](SecondInstanceData d) { got.Add(std::move(d)); });

  const std::string link1 = "orlank-file-migration-agent://auth-response?code=c1&state=s1";
  const std::string link2 = "orlank-file-migration-agent://auth-response?code=c2&state=s2";
  // Another folder (a test's, the demo's): an instance of its own, the link stays there.
  auto elsewhere = Peer::Start({id, link1}, "/", other);
  EXPECT_EQ(elsewhere.Line(), "acquired");
  EXPECT_EQ(elsewhere.Wait(), 0);
  // The same folder, also through a link to it: handed over.
  auto same = Peer::Start({id, link2}, "/", link);
  EXPECT_EQ(same.Line(), "handed-over");
  EXPECT_EQ(same.Wait(), 0);

  ASSERT_TRUE(got.WaitCount(1));
  auto all = got.All();
  // Exactly one entry shows that link1, sent from the other folder, did not arrive here, since
  // that peer had finished before link2 was sent.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].args, std::vector<std::string>{link2});

  // The name explains the behaviour above: it changes with the AppData folder, but a symbolic link
  // to the same folder yields the same name.
  std::string name = SingleInstanceName(id);
  {
    ScopedAppData otherScope(other);
    EXPECT_NE(SingleInstanceName(id), name);
  }
  {
    ScopedAppData linkScope(link);
    EXPECT_EQ(SingleInstanceName(id), name);
  }
  // Let go of the lock while the AppData folder it was taken under still exists, then delete the
  // tree.
  first->lock.reset();
  std::filesystem::remove_all(root);
}

TEST(SingleInstance, CrashedInstanceLeavesNoStaleLock) {
  std::string id = uniqueID();
  auto crashed = Peer::Start({id, "--hold"});
  // Reading this line first makes sure the peer holds the lock before it is killed; otherwise the
  // test could pass without a crashed holder.
  ASSERT_EQ(crashed.Line(), "acquired");
  ::kill(crashed.pid, SIGKILL);
  // Waits until the killed process is really gone, because the signal alone does not mean that its
  // lock has been given up yet.
  crashed.Wait();

  auto next = AcquireOrHandOver(id, {});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE(next->lock);
  EXPECT_FALSE(next->handedOver);
}

TEST(SingleInstance, ReleasedLockLetsTheNextLaunchStartFresh) {
  std::string id = uniqueID();
  {
    // The lock belongs to the result, so leaving this block releases it and the peer that follows
    // can acquire it.
    auto first = AcquireOrHandOver(id, {});
    ASSERT_TRUE(first && first->lock);
  }
  auto peer = Peer::Start({id});
  EXPECT_EQ(peer.Line(), "acquired");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(SingleInstance, UnansweredHandOverFailsInsteadOfHanging) {
  std::string id = uniqueID();
  auto first = AcquireOrHandOver(id, {});
  ASSERT_TRUE(first && first->lock);
  // Never served: the launch gets no answer and gives up after its timeout.
  SingleInstanceOptions quick;
  // A short limit keeps the test quick while still going through the timeout path.
  quick.ioTimeout = 100ms;
  // Both attempts come from the same process, so the lock must also exclude a second attempt by
  // its own holder. The braces give the argument list and then the working directory.
  auto second = AcquireOrHandOver(id, {{"a"}, "/"}, quick);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("timed out"), std::string::npos)
      << second.error().Message();
}

}  // namespace
}  // namespace orlank::platform
