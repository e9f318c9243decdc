/*
 * Runs the whole shell headless inside the test process and watches its life cycle through the
 * option hooks. A run takes the single-instance lock or hands its arguments to the holder, then
 * reports its launch URL, calls the startup hook, delivers queued hand-overs and finally calls the
 * shutdown hook. Run blocks until something asks it to quit, so each test that gets past the lock
 * arranges that itself, either over HTTP from a helper thread or from within the startup hook.
 */
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/url.h"
#include "shell/ui_server.h"

#ifndef PEER_BINARY
#error "PEER_BINARY must name the single_instance_peer program"
#endif

namespace orlank::shell {
namespace {

using namespace std::chrono_literals;

// Collects events from several threads in the order they happen; the mutex guards the list and the
// condition variable wakes waiting tests.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    v_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits until at least n entries exist and returns false after ten seconds, so a missing event
  // leads to a failed check and not to a hang.
  bool WaitSize(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return v_.size() >= n; });
  }
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> v_;
};

// Runs the peer program (a later launch) and returns its exit status.
int launch(const std::string& id, const std::string& arg) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the word the peer prints out of the test's own output; the exit status is what counts
    // here.
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl(PEER_BINARY, PEER_BINARY, id.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A peer killed by a signal gives -1, and one that could not be executed gives 127, so neither
  // can pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShellRun, HandOversWaitForStartupAndRunOneAfterTheOtherThenShutdown) {
  const std::string id = "test-" + RandomHex(8);
  Log log;
  std::ostringstream out;
  std::promise<void> releaseStartup;
  // The startup hook blocks on this future until the driver sets the promise, which holds start-up
  // open for as long as the test needs.
  auto gate = releaseStartup.get_future().share();
  std::atomic<int> inHandOver{0};
  std::atomic<bool> overlapped{false};
  core::ContextPtr appCtx;
  std::thread driver;

  ShellOptions so;
  so.headless = true;
  so.singleInstanceID = id;
  so.out = &out;
  so.onStartup = [&](const bridge::AppContext& ctx) {
    appCtx = ctx.ctx;
    log.Add("startup begins");
    gate.wait();
    log.Add("startup ends");
  };
  so.onSecondInstanceLaunch = [&](const std::vector<std::string>& args) {
    // fetch_add returns the previous value, so anything but 0 means another hand-over is still
    // inside this hook.
    if (inHandOver.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(20ms);  // widen the window for an overlap
    log.Add("hand-over " + (args.empty() ? std::string("<none>") : args[0]));
    inHandOver.fetch_sub(1);
  };
  so.onShutdown = [&](const bridge::AppContext& ctx) {
    // Records the state of the context during the hook; the expected order is hook first,
    // cancellation afterwards.
    log.Add(std::string("shutdown, context ") + (ctx.ctx->Done() ? "done" : "live"));
    // The bus is still the shell's emission while the hook runs.
    shellutil::ShellEmitter()(ctx.ctx, "late", {});
  };
  so.onListening = [&](const std::string& launchURL) {
    // Run does not return until the shell quits, so the launches and the quit request have to come
    // from another thread.
    driver = std::thread([&, launchURL] {
      log.WaitSize(1);  // startup has begun and is held
      EXPECT_EQ(launch(id, "first"), 0);
      EXPECT_EQ(launch(id, "second"), 0);
      std::this_thread::sleep_for(50ms);
      // Both launches have already exited with 0, so their hand-overs were accepted, yet the one
      // entry may only be "startup begins".
      EXPECT_EQ(log.All().size(), 1u) << "a hand-over ran before start-up ended";
      releaseStartup.set_value();
      // Four entries are the two startup lines and the two hand-overs. Quitting sooner could end
      // the run before the second one was delivered.
      log.WaitSize(4);
      auto u = core::ParseURL(launchURL);
      httplib::Client c("127.0.0.1", std::stoi(u->Port()));
      c.Post("/bridge/window", {{"Authorization", "Bearer " + u->Query().Get("token")}},
             R"({"op":"quit"})", "application/json");
    });
  };
  auto r = shell::Run(std::move(so));
  // Joined before the first ASSERT, because a failing ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  driver.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->handedOver);
  EXPECT_EQ(log.All(), (std::vector<std::string>{"startup begins", "startup ends", "hand-over first",
                                                 "hand-over second", "shutdown, context live"}));
  EXPECT_FALSE(overlapped.load());
  ASSERT_TRUE(appCtx);
  EXPECT_TRUE(appCtx->Done());  // cancelled once shutdown returned
  // rfind with position 0 can match at the start only, so this is a prefix test that leaves the
  // port and token open.
  EXPECT_EQ(out.str().rfind("Orlank File Migration Agent UI: http://127.0.0.1:", 0), 0u);
  // After the run the shell's emission is gone again.
  shellutil::ShellEmitter()(core::Background(), "after", {});
}

TEST(ShellRun, SecondRunWhileTheFirstHoldsTheLockHandsOver) {
  const std::string id = "test-" + RandomHex(8);
  // The test itself plays the running instance, so the shell below finds the lock taken.
  auto first = platform::AcquireOrHandOver(id, {});
  ASSERT_TRUE(first && first->lock);
  std::vector<std::string> got;
  std::mutex mu;
  std::condition_variable cv;
  first->lock->Serve([&](platform::SecondInstanceData d) {
    // The callback may run on another thread, so got is written and read under the mutex.
    std::lock_guard lk(mu);
    got = d.args;
    cv.notify_all();
  });
  bool started = false;
  ShellOptions so;
  so.headless = true;
  so.singleInstanceID = id;
  so.args = {"orlank-file-migration-agent://auth-response?code=c1&state=s1"};
  so.onStartup = [&](const bridge::AppContext&) { started = true; };
  auto r = shell::Run(std::move(so));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->handedOver);
  // A run that hands over must leave before its startup hook, or a second agent would briefly be
  // live.
  EXPECT_FALSE(started);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"orlank-file-migration-agent://auth-response?code=c1&state=s1"});
}

TEST(ShellRun, HeadlessSaveDialogAnswersFromTheEnvironmentWhenGivenOne) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  std::vector<std::string> answers;
  ShellOptions so;
  so.headless = true;
  std::ostringstream out;
  so.out = &out;
  so.onStartup = [&](const bridge::AppContext& ctx) {
    bridge::DialogOptions opts;
    opts.defaultFilename = "list.csv";
    // Asks once per environment state. An empty variable means a cancelled dialog, which is a
    // success with an empty path ("path "), whereas an unset one falls through to the real picker
    // and its error.
    auto answer = [&] {
      auto r = ctx.runtime->SaveFileDialog(opts);
      answers.push_back(r ? "path " + *r : "error " + r.error().Message());
    };
    ::setenv(kHeadlessSaveAnswerEnv, "/tmp/chosen.csv", 1);
    answer();
    ::setenv(kHeadlessSaveAnswerEnv, "", 1);
    answer();  // a cancelled dialog
    ::unsetenv(kHeadlessSaveAnswerEnv);
    answer();  // no window, no display: no dialog at all
    // Without this the run would wait forever, as nothing else ends it.
    ctx.runtime->Quit();
  };
  auto r = shell::Run(std::move(so));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(answers, (std::vector<std::string>{"path /tmp/chosen.csv", "path ",
                                               "error folder picker unavailable; type or paste the folder path"}));
}

}  // namespace
}  // namespace orlank::shell
