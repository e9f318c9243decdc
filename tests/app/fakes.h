// Fakes of what App talks to, all writing into one journal so tests can check
// the order of calls across them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/account_service.h"
#include "app/app.h"
#include "bridge/runtime.h"

namespace orlank::app::testing {

class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads keep adding.
  std::vector<std::string> All() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Searches the whole history, so an entry added before the call counts and returns at once. A
  // second occurrence of the same text therefore can't be awaited this way. The match is on the
  // full string, and false means t ran out.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] {
      for (const auto& e : entries_) {
        if (e == entry) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class FakeRuntime : public bridge::Runtime {
 public:
  explicit FakeRuntime(Journal& j) : j_(j) {}
  void EventsEmit(const std::string& name, const bridge::EventArgs& args) override {
    std::string e = "emit " + name;
    // Strings go in bare and other values as JSON: name "x" with arguments "a" and 5 gives "emit x
    // a 5".
    for (const auto& a : args) e += " " + (a.is_string() ? a.get<std::string>() : a.dump());
    j_.Add(e);
  }
  // The listener is dropped, so events can't be delivered through this fake, and every
  // registration gets the same id 1.
  uint64_t EventsOn(const std::string& name, bridge::EventListener) override {
    j_.Add("on " + name);
    return 1;
  }
  // Leaves the same "on" entry as EventsOn, and ignores the task runner.
  uint64_t EventsOnSequence(const std::string& name, bridge::EventListener fn,
                            std::shared_ptr<core::SequencedTaskRunner>) override {
    return EventsOn(name, std::move(fn));
  }
  void EventsOff(const std::string& name) override { j_.Add("off " + name); }
  // Leaves no entry, unlike EventsOff.
  void EventsOffListener(uint64_t) override {}
  void WindowUnminimise() override { j_.Add("window unminimise"); }
  void WindowShow() override { j_.Add("window show"); }
  void Show() override { j_.Add("window show application"); }
  void Quit() override { j_.Add("quit"); }
  core::Result<std::string> OpenDirectoryDialog(const bridge::DialogOptions&) override {
    return std::string();
  }
  // Journals the proposed name and answers saveAnswer ("" is a cancelled dialog).
  core::Result<std::string> SaveFileDialog(const bridge::DialogOptions& opts) override {
    j_.Add("dialog save " + opts.defaultFilename);
    std::lock_guard lk(mu_);
    lastSaveOptions = opts;
    return saveAnswer;
  }
  core::Status BrowserOpenURL(const std::string&) override { return core::Ok(); }

  // Being a Result, this can also hold an error to make the dialog itself fail.
  core::Result<std::string> saveAnswer = std::string();
  bridge::DialogOptions lastSaveOptions;

 private:
  Journal& j_;
  std::mutex mu_;
};

class FakeService : public bridge::AccountService {
 public:
  explicit FakeService(Journal& j) : j_(j) {}
  void SetWindowContext(const bridge::AppContext& ctx) override {
    j_.Add("service SetWindowContext");
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  void SetSourcePathProvider(std::function<std::string()> p) override {
    j_.Add("service SetSourcePathProvider");
    std::lock_guard lk(mu_);
    provider_ = std::move(p);
  }
  core::Status HandlePKCEAuthResponse(const core::ContextPtr&, const std::string& code,
                                      const std::string& state) override {
    j_.Add("service HandlePKCEAuthResponse " + code + " " + state);
    // Empty means the exchange succeeds; any other text becomes the error.
    if (!exchangeError.empty()) return core::Fail(exchangeError);
    return core::Ok();
  }
  void StopPeriodicLogUpload() override { j_.Add("service StopPeriodicLogUpload"); }
  core::Result<std::string> UploadLogs(const core::ContextPtr& ctx) override {
    j_.Add("service UploadLogs");
    {
      std::lock_guard lk(mu_);
      uploadCtx = ctx;
    }
    // Fails on every call, so callers always meet a failed upload; the context is kept for the
    // test to inspect.
    return core::Fail("no agent ID");
  }
  core::Status StopOrchestrator(const core::ContextPtr&) override {
    j_.Add("service StopOrchestrator");
    return core::Ok();
  }
  core::Status UnregisterAgent(const core::ContextPtr& ctx) override {
    j_.Add("service UnregisterAgent");
    {
      std::lock_guard lk(mu_);
      unregisterCtx = ctx;
      // Sampled during the call, because the kept context may be cancelled later and would then no
      // longer tell whether it was live here. ctx must not be null.
      unregisterCtxLive = !ctx->Done();
    }
    return core::Ok();
  }
  int GetIntermediaryDepth() override { return 0; }

  // Hands out a copy, so the test runs the provider without holding the lock.
  std::function<std::string()> Provider() {
    std::lock_guard lk(mu_);
    return provider_;
  }

  std::string exchangeError;
  core::ContextPtr uploadCtx;
  core::ContextPtr unregisterCtx;
  bool unregisterCtxLive = false;  // not yet ended when UnregisterAgent ran

 private:
  Journal& j_;
  std::mutex mu_;
  bridge::AppContext ctx_;
  std::function<std::string()> provider_;
};

// Journals each request; fails PreventSleep with preventError when set, and
// AllowSleep with allowError ("inhibitor gone" unless changed).
class FakeKeepAwake : public KeepAwake {
 public:
  explicit FakeKeepAwake(Journal& j) : j_(j) {}
  core::Status PreventSleep() override {
    j_.Add("sleep PreventSleep");
    std::lock_guard lk(mu_);
    // A failed request returns before active_ changes, so IsActive keeps its earlier answer.
    if (!preventError.empty()) return core::Fail(preventError);
    active_ = true;
    return core::Ok();
  }
  core::Status AllowSleep() override {
    j_.Add("sleep AllowSleep");
    std::lock_guard lk(mu_);
    // With the default allowError this fails and active_ stays true; a test that wants sleep
    // allowed again must clear allowError first.
    if (!allowError.empty()) return core::Fail(allowError);
    active_ = false;
    return core::Ok();
  }
  bool IsActive() override {
    std::lock_guard lk(mu_);
    return active_;
  }

  std::string preventError;
  std::string allowError = "inhibitor gone";

 private:
  Journal& j_;
  std::mutex mu_;
  bool active_ = false;
};

class FakeUpdater : public UpdateChecker {
 public:
  FakeUpdater(Journal& j, UpdateCheckerSettings s) : j_(j), s_(std::move(s)) {}
  void Start(const core::ContextPtr&) override {
    j_.Add("updater Start");
    // Runs the callback inside Start, after the Start entry, so whatever the callback journals
    // comes later. An unset callback is skipped.
    if (s_.onEvent) s_.onEvent("update:available", core::Json{{"version", "1.6.0"}});
  }
  void Stop() override { j_.Add("updater Stop"); }
  core::Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const core::ContextPtr& ctx) override {
    // A null context is accepted but marked in the entry, so comparing the journal text reveals
    // it.
    j_.Add(std::string("updater CheckForUpdates") + (ctx ? "" : " without context"));
    // The error wins over newer; with neither set the answer is a success holding no update.
    if (!checkError.empty()) return core::Fail(checkError);
    return newer;
  }

  // What CheckForUpdates answers.
  std::string checkError;
  std::optional<updater::UpdateInfo> newer;

 private:
  Journal& j_;
  UpdateCheckerSettings s_;
};

}  // namespace orlank::app::testing
