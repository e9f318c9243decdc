/*
 * Turns the command line into a running application. Main parses the arguments, answers help and
 * version itself, and otherwise passes the parsed options with a set of default parts to
 * RunApplication. There one settings store is shared out, the App and then the account service are
 * made, both register their operations in one registry, and the shell gets that registry with
 * callbacks into the App. shell::Run then holds the calling thread until the application ends, so
 * the locals of RunApplication serve as the state of the whole run. Cleaning up after a killed run
 * waits for the shell's start-up callback.
 */
#include "entry/entry.h"

#include <charconv>
#include <iostream>

#include "config/config.h"
#include "core/agent_folder.h"
#include "core/strings.h"
#include "core/write_leftovers.h"
#include "hub/service.h"
#include "logging/logger.h"
#include "platform/work_dir.h"
#include "http/answer.h"
#include "product/product.h"
#include "shell/assets.h"
#include "sleep/manager.h"

namespace orlank::entry {

// A constant, so each run of this build hands the shell the same value.
inline constexpr const char* kSingleInstanceID = "cfae1b3c-b7c5-4e9f-8e6f-2a4e4a7a3d2e";

std::string Version() { return product::kVersion; }

// Printed to standard output for --help and to standard error after a parse error. The text is
// kept by hand: an option added to ParseCommandLine has to be written in here too.
std::string UsageText() {
  return R"(Usage: orlank-file-migration-agent [options] [orlank-file-migration-agent://auth-response?...]

Moves client documents from this PC into the Orlank cloud service.

Options:
  --headless            serve the UI without opening a window and print its address
                        (also the default when no display is available)
  --ui-port=N           serve the UI on 127.0.0.1:N instead of an ephemeral port
  --ui-info-file=PATH   once the UI listens, write {"url", "token", "pid"} to PATH (mode 0600)
  --help                show this text
  --version             print the version

A sign-in link given as the first argument is handed to the running instance,
or handled at start-up when none runs.

Environment:
  ORLANK_BASE_URL          service base URL
  ORLANK_LOG_DIR           log folder
  ORLANK_AUTH_DEBUG        "1" writes extra diagnostic lines (never secrets)
  ORLANK_CREDENTIAL_STORE  secret-service, file or memory (where the sign-in is kept)
  AppData                  application-data folder (else $XDG_CONFIG_HOME, else ~/.config)
  BROWSER                  program that opens web pages (else xdg-open)
)";
}

// Reads the whole line before anything is acted on. When both --help and --version are given the
// later one wins, and a bad option value fails the parse even after --help.
core::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--headless") {
      cl.headless = true;
    } else if (a == "--help" || a == "-h") {
      cl.action = CommandLine::Action::Help;
    } else if (a == "--version") {
      cl.action = CommandLine::Action::Version;
    } else if (core::HasPrefix(a, "--ui-port=")) {
      std::string_view v = std::string_view(a).substr(10);
      int port = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // The number must fill the whole value: "80a" stops at the "a" and is refused, as are an
      // empty value, "+80" (from_chars takes no plus sign), 0 and 70000. Leaving the option out
      // keeps uiPort at 0.
      if (ec != std::errc() || p != v.data() + v.size() || port < 1 || port > 65535) {
        return core::Failf("invalid --ui-port value {}", core::Quote(v));
      }
      cl.uiPort = port;
    } else if (core::HasPrefix(a, "--ui-info-file=")) {
      cl.uiInfoFile = a.substr(15);
      if (cl.uiInfoFile.empty()) return core::Fail("--ui-info-file needs a path");
    } else {
      // Whatever matched no option lands here in its original order, unknown options included. The
      // order counts, because RunApplication takes the first entry as the pending deep link.
      cl.args.push_back(a);
    }
  }
  return cl;
}

namespace {

// Fits sleep::Manager to the interface the App expects. Each object owns its own manager, so the
// sleep state is not shared between two of them.
class LogindKeepAwake : public app::KeepAwake {
 public:
  core::Status PreventSleep() override { return mgr_.PreventSleep(); }
  core::Status AllowSleep() override { return mgr_.AllowSleep(); }
  bool IsActive() override { return mgr_.IsActive(); }

 private:
  sleep::Manager mgr_;
};

// Fits updater::Service to the App's interface. The options are moved in on construction, so the
// fetch function and the event handler must be set before that.
class ServiceUpdateChecker : public app::UpdateChecker {
 public:
  explicit ServiceUpdateChecker(updater::Service::Options opts) : svc_(std::move(opts)) {}
  void Start(const core::ContextPtr& ctx) override { svc_.Start(ctx); }
  void Stop() override { svc_.Stop(); }
  core::Result<std::optional<updater::UpdateInfo>> CheckForUpdates(const core::ContextPtr& ctx) override {
    return svc_.CheckForUpdates(ctx);
  }

 private:
  updater::Service svc_;
};

}  // namespace

// The returned function holds a share of the transport, so it may outlive the caller's pointer.
// Failures stay distinct: a request without an answer passes on the transport's error, while an
// answer with an unusable status becomes a StatusError.
updater::FetchFunc UpdateManifestFetch(std::shared_ptr<http::Transport> transport, core::Duration timeout) {
  return [transport, timeout](const core::ContextPtr& ctx, const std::string& url) -> core::Result<std::string> {
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Accept", "application/json"}};
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    auto r = transport->Do(ctx, req);
    if (!r) return core::Fail(r.error());
    if (http::Classify(http::RequestKind::UpdateManifest, r->status) != http::AnswerKind::Usable) {
      return core::Fail(updater::StatusError(r->status));
    }
    return std::move(r->body);
  };
}

app::AppDeps DefaultAppDeps() {
  app::AppDeps deps;
  deps.makeKeepAwake = [] { return std::make_unique<LogindKeepAwake>(); };
  // The settings come by value, so the event handler can be moved out of them. The timeout is used
  // twice, as the limit of each fetch and as the service's own option.
  deps.makeUpdateChecker = [](app::UpdateCheckerSettings s) -> std::unique_ptr<app::UpdateChecker> {
    updater::Service::Options o;
    // No cookies: the update site is not the service and keeps no session.
    o.fetch = UpdateManifestFetch(std::make_shared<http::Transport>(http::Transport::Options{.cookies = false}),
                                  s.requestTimeout);
    o.onEvent = std::move(s.onEvent);
    o.requestTimeout = s.requestTimeout;
    return std::make_unique<ServiceUpdateChecker>(std::move(o));
  };
  deps.downloadURL = [] { return updater::DefaultDownloadURL(); };
  return deps;
}

ServiceFactory DefaultServiceFactory(std::shared_ptr<config::Store> store) {
  // The work folder is prepared when the factory is called, not when it is made. In RunApplication
  // that is before the shell runs, so nothing may be deleted from the folder at this point.
  return [store]() {
    // A work folder refused (another user's, or a link) is never written to:
    // the parts then go to the system's temporary folder as private files
    // with random names.
    std::string work = platform::AgentWorkDir();
    if (auto st = platform::PrepareWorkDir(work); !st) {
      logging::Printf("startup: work folder refused, using the temporary folder: {}", st.error());
      work.clear();
    }
    return hub::NewAccountService(store, work);
  };
}

int RunApplication(const CommandLine& cl, EntryHooks hooks, std::ostream& err) {
  hooks.deps.version = Version();
  // The App and the account service save the same settings record.
  if (!hooks.deps.store) hooks.deps.store = std::make_shared<config::Store>();
  // Copied before the next line moves hooks.deps away; the service factory below still needs the
  // store.
  auto store = hooks.deps.store;
  app::App app(std::move(hooks.deps));

  // A factory given in the hooks receives no store. To share one with the App, the caller must put
  // the same store in hooks.deps.store and in its factory.
  auto svc = (hooks.makeService ? hooks.makeService : DefaultServiceFactory(store))();
  if (!svc) {
    err << "FATAL: AuthService initialization failed: " << svc.error().Message() << "\n"
        << "Cannot continue without authentication service." << std::endl;
    return 0;
  }
  app.SetAccountService(*svc);
  if (!cl.args.empty()) app.SetPendingDeepLink(cl.args.front());

  // The shell gets only a pointer to this registry, so it must be filled before shell::Run and
  // live until that returns.
  bridge::Registry bindings;
  app.BindOperations(bindings);
  (*svc)->BindOperations(bindings);

  shell::ShellOptions so;
  so.headless = cl.headless;
  so.uiPort = cl.uiPort;
  so.uiInfoFile = cl.uiInfoFile;
  so.singleInstanceID = kSingleInstanceID;
  so.args = cl.args;
  so.assets = shell::EmbeddedAssets();
  so.bindings = &bindings;
  // The order matters: both clean-ups finish before app.Startup can begin work that writes new
  // files. A failed clean-up is only logged and start-up goes on; without a data folder the second
  // one is skipped.
  so.onStartup = [&app](const bridge::AppContext& ctx) {
    // The shell holds the single-instance lock of this app-data folder now,
    // so what is in the work folder is a killed run's (part files of up to
    // 2 GiB each): removed before any new run writes there. So are the
    // temporary copies of records whose writes a kill cut short.
    const std::string work = platform::AgentWorkDir();
    if (auto st = platform::ClearWorkDir(work); !st) {
      logging::Printf("startup: could not clear the work folder {}: {}", work, st.error());
    }
    if (auto dir = core::AgentDataDir(); dir) {
      if (auto st = core::RemoveAtomicWriteLeftovers(*dir); !st) {
        logging::Printf("startup: could not remove unfinished record writes in {}: {}", *dir, st.error());
      }
    }
    app.Startup(ctx);
  };
  // This callback and the two below hold the App by reference, which works because app is a local
  // that lives until shell::Run has returned.
  so.onShutdown = [&app](const bridge::AppContext&) { app.Shutdown(); };
  so.onSecondInstanceLaunch = [&app](const std::vector<std::string>& args) {
    app.OnSecondInstanceLaunch(args);
  };
  so.onURLOpen = [&app](const std::string& url) { app.OnURLOpen(url); };
  // Called last, so the hook sees the finished options and can replace any of them, callbacks
  // included.
  if (hooks.shellOptions) hooks.shellOptions(so);

  auto r = shell::Run(std::move(so));
  if (!r) err << "Error: " << r.error().Message() << std::endl;
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto cl = ParseCommandLine(args);
  if (!cl) {
    std::cerr << "Error: " << cl.error().Message() << "\n\n" << UsageText();
    return 0;
  }
  switch (cl->action) {
    case CommandLine::Action::Help:
      std::cout << UsageText();
      return 0;
    case CommandLine::Action::Version:
      std::cout << Version() << std::endl;
      return 0;
    case CommandLine::Action::Run:
      break;
  }
  EntryHooks hooks;
  // makeService stays empty, which makes RunApplication choose the default factory and give it the
  // store the App uses.
  hooks.deps = DefaultAppDeps();
  return RunApplication(*cl, std::move(hooks), std::cerr);
}

}  // namespace orlank::entry
