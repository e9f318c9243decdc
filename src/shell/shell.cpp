/*
 * Ties the event bus, the UI server, an optional native window and the application's callbacks
 * into one run on the calling thread. The page, the runtime and the operating system's signals all
 * end it through one QuitSignal, which wakes a headless wait and tells the window to quit. The
 * application reaches the bus and the window through ShellRuntime, which holds plain pointers to
 * objects local to Run and counts the calls using them. Teardown therefore follows a fixed order:
 * hand-overs and start-up finish, the shutdown hook runs while everything still works, the runtime
 * is detached, and then the bus, server and window go.
 */
#include "shell/shell.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>

#include "core/channel.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "platform/dialogs.h"
#include "platform/open_url.h"
#include "shell/event_bus.h"
#include "shell/ui_server.h"

namespace orlank::shell {
namespace {

// Asks the application to end, from any thread, at most once in effect.
class QuitSignal {
 public:
  // The window pointer is copied under the lock but Quit is called after releasing it, so whatever
  // the window does in Quit may use this object again without deadlock. Repeated requests just set
  // the same flag and forward another Quit.
  void Request() {
    NativeWindow* w = nullptr;
    {
      core::MutexLock lk(mu_);
      quit_ = true;
      w = window_;
    }
    cv_.notify_all();
    if (w != nullptr) w->Quit();
  }
  // The flag is never reset, so a request made before the wait begins is not lost: the predicate
  // is already true and Wait returns at once.
  void Wait() {
    core::MutexLock lk(mu_);
    cv_.wait(lk, [&] { return quit_; });
  }
  void SetWindow(NativeWindow* w) {
    core::MutexLock lk(mu_);
    window_ = w;
  }

 private:
  core::Mutex mu_;
  std::condition_variable_any cv_;
  bool quit_ = false;
  NativeWindow* window_ = nullptr;
};

// The runtime handed to the application. Detach makes every later call a
// no-op and waits for calls in flight, so the bus and the window can be torn
// down safely while others still hold the runtime.
class ShellRuntime : public bridge::Runtime {
 public:
  ShellRuntime(EventBus* bus, NativeWindow* window, QuitSignal* quit,
               std::function<core::Status(const std::string&)> openURL)
      : bus_(bus), window_(window), quit_(quit), openURL_(std::move(openURL)) {}

  // Must not be reached from inside a call made through with(): that call is itself counted in
  // inFlight_, so the wait for zero would never end.
  void Detach() {
    core::MutexLock lk(mu_);
    detached_ = true;
    cv_.wait(lk, [&] { return inFlight_ == 0; });
  }

  void EventsEmit(const std::string& name, const bridge::EventArgs& args) override {
    with([&] { bus_->Emit(name, args); });
  }
  // Returns 0 when the runtime is detached, since the lambda then never runs; the bus starts
  // numbering its listeners at 1.
  uint64_t EventsOn(const std::string& name, bridge::EventListener fn) override {
    uint64_t id = 0;
    with([&] { id = bus_->On(name, std::move(fn)); });
    return id;
  }
  uint64_t EventsOnSequence(const std::string& name, bridge::EventListener fn,
                            std::shared_ptr<core::SequencedTaskRunner> sequence) override {
    uint64_t id = 0;
    with([&] { id = bus_->On(name, std::move(fn), std::move(sequence)); });
    return id;
  }
  void EventsOff(const std::string& name) override {
    with([&] { bus_->Off(name); });
  }
  void EventsOffListener(uint64_t id) override {
    with([&] { bus_->Remove(id); });
  }
  void WindowUnminimise() override {
    with([&] {
      if (window_) window_->Unminimise();
    });
  }
  void WindowShow() override {
    with([&] {
      if (window_) window_->Show();
    });
  }
  void Show() override {
    with([&] {
      if (window_) window_->Present();
    });
  }
  void Quit() override {
    with([&] { quit_->Request(); });
  }

  // viaWindow records that the window was asked, so its answer is returned even when it is an
  // error. It stays false without a window, and then the system dialog is used.
  core::Result<std::string> OpenDirectoryDialog(const bridge::DialogOptions& opts) override {
    core::Result<std::string> r = core::Fail(platform::kErrPickerUnavailable);
    bool viaWindow = false;
    with([&] {
      if (window_) {
        viaWindow = true;
        r = window_->FolderDialog(opts);
      }
    });
    if (viaWindow) return r;
    // The system dialog holds none of our objects, so it runs outside the
    // guard: a user who leaves it open must not hold up the application's end.
    return platform::SystemFolderDialog(opts.title, opts.defaultDirectory);
  }

  core::Result<std::string> SaveFileDialog(const bridge::DialogOptions& opts) override {
    core::Result<std::string> r = core::Fail(platform::kErrPickerUnavailable);
    bool viaWindow = false;
    with([&] {
      if (window_) {
        viaWindow = true;
        r = window_->SaveDialog(opts);
      }
    });
    if (viaWindow) return r;
    if (const char* answer = std::getenv(kHeadlessSaveAnswerEnv); answer != nullptr) {
      return std::string(answer);
    }
    std::vector<platform::DialogFilter> filters;
    for (const auto& f : opts.filters) filters.push_back({f.displayName, f.pattern});
    return platform::SystemSaveDialog(opts.title, opts.defaultDirectory, opts.defaultFilename, filters);
  }

  // Not counted by with(), because it uses neither the bus nor the window, just the runtime's own
  // copy of the function. It keeps working after Detach.
  core::Status BrowserOpenURL(const std::string& url) override { return openURL_(url); }

 private:
  template <class F>
  void with(F&& f) {
    {
      // The detached check and the increment share one lock hold, so Detach either sees this call
      // in the count and waits for it, or the call sees detached_ and returns. The lock is
      // released before f runs, which lets calls overlap and lets a listener or dialog call back
      // into the runtime.
      core::MutexLock lk(mu_);
      if (detached_) return;
      ++inFlight_;
    }
    core::RunGuarded("shell runtime", f);
    {
      core::MutexLock lk(mu_);
      --inFlight_;
    }
    cv_.notify_all();
  }

  EventBus* bus_;
  NativeWindow* window_;
  QuitSignal* quit_;
  std::function<core::Status(const std::string&)> openURL_;
  core::Mutex mu_;
  std::condition_variable_any cv_;
  int inFlight_ = 0;
  bool detached_ = false;
};

#ifdef _WIN32
// Ctrl+C, Ctrl+Break and closing the console end the application through the
// shutdown hook.
core::Mutex gQuitMu;
// Guarded by gQuitMu; null whenever no SignalWatcher exists, in which case the handler returns
// FALSE and Windows tries the next one.
QuitSignal* gQuit = nullptr;
BOOL WINAPI onConsoleControl(DWORD) {
  core::MutexLock lk(gQuitMu);
  if (gQuit == nullptr) return FALSE;
  gQuit->Request();
  return TRUE;
}

class SignalWatcher {
 public:
  explicit SignalWatcher(QuitSignal& quit) {
    core::MutexLock lk(gQuitMu);
    gQuit = &quit;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
  }
  // Taking the lock waits for a handler that is still inside Request, so none can use the
  // QuitSignal once this returns.
  ~SignalWatcher() {
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    core::MutexLock lk(gQuitMu);
    gQuit = nullptr;
  }
};
#else
// SIGINT and SIGTERM end the application through the shutdown hook.
int gSignalPipe = -1;
// A signal handler may call only async-signal-safe functions, which rules out locks and condition
// variables, so it just writes a byte for the watcher task to act on. errno is restored because
// the interrupted code may be about to read it.
extern "C" void onTerminationSignal(int) {
  int saved = errno;
  if (gSignalPipe >= 0) (void)!::write(gSignalPipe, "s", 1);
  errno = saved;
}

class SignalWatcher {
 public:
  explicit SignalWatcher(QuitSignal& quit) {
    // The signal pipe is non-blocking at both ends: the handler can't hang on a full pipe, and the
    // draining loop ends when the pipe is empty. If either pipe can't be made, no handler is
    // installed and the signals keep their previous effect.
    if (::pipe2(sig_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    gSignalPipe = sig_[1];
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
    tasks_.Go(
        [this, &quit] {
          pollfd p[2] = {{sig_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
          for (;;) {
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (p[1].revents & POLLIN)) return;
            if (p[0].revents & POLLIN) {
              char buf[16];
              // Empties the pipe so that poll doesn't report the same signals again. With 20 bytes
              // waiting, the reads return 16, then 4, then -1, and one Request covers them all.
              while (::read(sig_[0], buf, sizeof buf) > 0) {
              }
              quit.Request();
            }
          }
        },
        "signal watcher");
  }
  // The old handlers come back first, then the stop byte ends the poll loop, and the descriptors
  // are closed only after the task has finished with them.
  ~SignalWatcher() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      (void)!::write(stop_[1], "x", 1);
      tasks_.Wait();
      gSignalPipe = -1;
    }
    for (int fd : {sig_[0], sig_[1], stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  int sig_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool installed_ = false;
  core::TaskGroup tasks_;
};
#endif

}  // namespace

bool HasDisplay() {
#ifdef _WIN32
  return true;  // an interactive Windows session always has its desktop
#else
  // A variable that is set but empty counts as no display.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
#endif
}

core::Result<RunResult> Run(ShellOptions opts) {
  // 1. One instance per user.
  std::unique_ptr<platform::SingleInstanceLock> lock;
  if (!opts.singleInstanceID.empty()) {
    platform::SecondInstanceData mine;
    mine.args = opts.args;
    if (auto cwd = core::AbsPath("."); cwd) mine.workingDirectory = *cwd;
    auto acquired = platform::AcquireOrHandOver(opts.singleInstanceID, mine);
    if (!acquired) return core::Fail(acquired.error());
    if (acquired->handedOver) return RunResult{true};
    lock = std::move(acquired->lock);
  }

  // 2. The bus, the runtime and the UI server.
  auto openURL = opts.openURL ? opts.openURL : [](const std::string& u) {
    return platform::OpenURL(u);
  };
  // Static because the server is given a reference to it, not a copy.
  static const bridge::Registry kEmpty;
  const bridge::Registry& bindings = opts.bindings ? *opts.bindings : kEmpty;
  EventBus bus;
  QuitSignal quit;
  std::unique_ptr<NativeWindow> window;

  UIServerOptions so;
  so.port = opts.uiPort;
  so.assets = opts.assets;
  so.quit = [&quit] { quit.Request(); };
  so.openURL = openURL;
  // Declared after the bus and the QuitSignal it refers to, so on every return path it is
  // destroyed before them.
  UIServer server(so, bindings, bus);
  if (auto st = server.Start(); !st) return core::Fail(st.error());
  if (!opts.uiInfoFile.empty()) {
    if (auto st = server.WriteInfoFile(opts.uiInfoFile); !st) {
      server.Stop();
      return core::Fail(core::Wrap("write UI info file", st.error()));
    }
  }

  // 3. The window, or the headless line.
  if (!opts.headless && NativeWindowBuilt() && HasDisplay()) {
    WindowOptions wo = opts.window;
    // The launch URL is usable only after Start, which settles the port: with uiPort 0 the system
    // picks one.
    wo.url = server.LaunchURL();
    auto w = CreateNativeWindow(wo);
    if (w) {
      window = std::move(*w);
    } else {
      logging::Default().Warn("no native window; serving headless", {{"error", w.error()}});
    }
  }
  // Also reached when creating the window failed. The line is flushed at once, so a program
  // reading the output can pick up the URL.
  if (!window) {
    std::ostream& out = opts.out ? *opts.out : std::cout;
    out << opts.window.title << " UI: " << server.LaunchURL() << std::endl;
  }
  quit.SetWindow(window.get());
  auto runtime = std::make_shared<ShellRuntime>(&bus, window.get(), &quit, openURL);
  shellutil::SetShellEmitter(
      [runtime](const core::ContextPtr&, const std::string& name, const bridge::EventArgs& args) {
        runtime->EventsEmit(name, args);
      });
  if (opts.onListening) opts.onListening(server.LaunchURL());

  auto [appCtx, cancelApp] = core::WithCancel(core::Background());
  bridge::AppContext app{appCtx, runtime};
  SignalWatcher signals(quit);

  // 4. Start-up, then the hand-overs one after the other.
  core::Channel<platform::SecondInstanceData> handovers(64);
  // Separate from the application context, so hand-overs can be stopped before onShutdown while
  // that context is still live.
  auto [dispatchCtx, stopDispatch] = core::WithCancel(core::Background());
  core::TaskGroup startupTask, dispatchTask;
  std::promise<void> started;
  auto startedF = started.get_future().share();
  startupTask.Go(
      [&] {
        // Fulfils the promise in a destructor, so hand-overs are released even if onStartup is
        // empty or leaves by an exception.
        struct Signal {
          std::promise<void>& p;
          ~Signal() { p.set_value(); }
        } s{started};
        if (opts.onStartup) opts.onStartup(app);
      },
      "startup");
  if (lock) {
    // TrySend doesn't wait for room, so a burst of launches can't stall the lock's serving; a
    // launch that finds the queue full is dropped with a warning.
    lock->Serve([&handovers](platform::SecondInstanceData d) {
      if (!handovers.TrySend(std::move(d))) {
        logging::Default().Warn("second-instance hand-over dropped: too many waiting");
      }
    });
    dispatchTask.Go(
        [&, ctx = dispatchCtx] {
          // Hand-overs wait for start-up, which gives the window context to the service.
          while (startedF.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            // The wait is cut into 50 ms slices so that a quit during a long start-up is noticed
            // here instead of after it.
            if (ctx->Done()) return;
          }
          for (;;) {
            auto d = handovers.Recv(ctx);
            if (!d) return;
            if (opts.onSecondInstanceLaunch) {
              core::RunGuarded("second instance", [&] { opts.onSecondInstanceLaunch(d->args); });
            }
          }
        },
        "second-instance hand-over");
  }

  // 5. Until the application is asked to end.
  if (window) {
    window->Run();
    quit.Request();
    window->Hide();
  } else {
    quit.Wait();
  }

  // The explicit reset matters for lifetime too: the lock is declared before the channel its
  // callback refers to, so leaving it to the end of scope would destroy it after the channel.
  lock.reset();  // a launch from now on starts a fresh instance
  stopDispatch();
  dispatchTask.Wait();
  // A quit during start-up waits here, so onShutdown never overlaps onStartup.
  startupTask.Wait();
  if (opts.onShutdown) {
    core::RunGuarded("shutdown", [&] { opts.onShutdown(app); });
  }
  cancelApp();
  // From here the application may keep its shared runtime, but calls through it no longer reach
  // the bus or the window.
  runtime->Detach();
  shellutil::SetShellEmitter(nullptr);
  bus.Close();
  server.Stop();
  // The signal watcher lives until Run returns, so a request arriving after this must find no
  // window rather than one being destroyed.
  quit.SetWindow(nullptr);
  window.reset();
  return RunResult{false};
}

}  // namespace orlank::shell
