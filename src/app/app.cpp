/*
 * Ties the window's life and the page's commands to stored settings, keep-awake, updates, sign-in
 * links and the account service. BindOperations publishes the commands, Startup loads the
 * settings, starts the update checker and replays a waiting link, and Shutdown winds the services
 * down within a time budget. Settings are loaded by Startup or by an earlier command through
 * ensureConfig, with loadMu_ held throughout and configLoaded_ marking success. mu_ guards that
 * flag, the context, the waiting link and the update checker. The account service must be set
 * before commands run, because authSvc_ is read without a lock.
 */
#include "app/app.h"

#include "app/upload_limit.h"

#include "app/events.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/url.h"
#include "logging/logger.h"
#include "updater/updater.h"

namespace orlank::app {

bool DeepLink::IsSignIn() const {
  // The parser lowers the scheme's case; the host is compared as written.
  return scheme == product::kDeepLinkScheme && host == product::kDeepLinkHost;
}

// Does not judge the link: callers ask IsSignIn and test code and state for emptiness themselves.
core::Result<DeepLink> ParseDeepLink(const std::string& raw) {
  auto u = core::ParseURL(raw);
  if (!u) return core::Fail(u.error());
  auto q = u->Query();
  return DeepLink{u->scheme, u->host, q.Get("code"), q.Get("state")};
}

namespace {

// The deps with a store of their own when none was given.
AppDeps WithStore(AppDeps d) {
  // The rest of the class uses the store without a null test, so one has to exist from here on.
  if (!d.store) d.store = std::make_shared<config::Store>();
  return d;
}

}  // namespace

// keepAwake_ takes its maker and store from deps_, so deps_ must be initialised before it. The
// lambdas ask the App at the time of the call, and therefore see an account service, context or
// configuration that arrives after construction.
App::App(AppDeps deps)
    : deps_(WithStore(std::move(deps))),
      sourceCmds_(fileops::SourceFolderCommands::Options{
          // authSvc_ is set once at entry, before any command can run.
          .intermediaryDepth = [this] { return authSvc_ ? authSvc_->GetIntermediaryDepth() : 0; },
          .appContext = [this] { return context(); },
          .throttle = {}}),
      keepAwake_(deps_.makeKeepAwake, deps_.store, [this] { return ensureConfig(); }) {}

// Waits for the sign-in exchanges still running, so destruction can take as long as their
// requests.
App::~App() { exchanges_.Wait(); }

void App::SetAccountService(std::shared_ptr<bridge::AccountService> svc) {
  authSvc_ = std::move(svc);
  // The service is given a function rather than a path, so each call sees the folder stored at
  // that moment.
  if (authSvc_) authSvc_->SetSourcePathProvider([this] { return GetSourcePath(); });
}

// Holds one link until Startup replays it; a second call before then replaces the first.
void App::SetPendingDeepLink(std::string url) {
  core::MutexLock lk(mu_);
  pendingDeeplinkURL_ = std::move(url);
}

// Returns a copy, so callers can use the runtime without holding mu_.
bridge::AppContext App::context() const {
  core::MutexLock lk(mu_);
  return ctx_;
}

std::string App::GetSourcePath() const {
  // Until the configuration is loaded the answer is empty, the same as when no folder has been
  // chosen.
  if (!configLoaded()) return {};
  return deps_.store->Get().sourcePath;
}

bool App::configLoaded() const {
  core::MutexLock lk(mu_);
  return configLoaded_;
}

void App::mergeLoaded(config::AppConfig rec) {
  // The App owns the preferences and the source folder; the agent ID and
  // source kind belong to the account service, which may have registered
  // since this load. Merging under the store's lock keeps its values.
  deps_.store->Modify([&](config::AppConfig& c) {
    c.preferences = std::move(rec.preferences);
    c.sourcePath = std::move(rec.sourcePath);
    c.uploadLimit = std::move(rec.uploadLimit);
  });
  {
    // The flag is set only after the store has the loaded values, so a thread that sees it true
    // does not read the store's initial ones. The limiter follows, because it reads the setting
    // from the store.
    core::MutexLock lk(mu_);
    configLoaded_ = true;
  }
  applyUploadLimit();
}

// Loads the configuration once for whichever command comes first. A second caller waits on loadMu_
// and then finds the flag set; after a failed load the flag stays false, so the next command tries
// again. Locks are taken in the order loadMu_, then mu_, and nothing may take them the other way
// round.
core::Status App::ensureConfig() {
  core::MutexLock load(loadMu_);
  if (configLoaded()) return core::Ok();
  auto loaded = deps_.loadConfig();
  if (!loaded) return core::Fail(loaded.error());
  // The command's own save follows.
  mergeLoaded(std::move(*loaded));
  return core::Ok();
}

// ---- source folder ------------------------------------------------------------

core::Status App::SetStoredSourcePath(const std::string& path) {
  // The path is fully checked before anything is loaded or changed, so a refused folder leaves the
  // stored one as it was.
  if (path.empty()) return core::Fail("path is required");
  auto abs = core::AbsPath(path);
  if (!abs) return core::Fail(core::Wrap("failed to resolve path", abs.error()));
  auto info = core::Stat(*abs);
  if (!info) return core::Fail(core::Wrap("path does not exist", info.error()));
  if (!info->IsDir()) return core::Failf("path is not a directory: {}", *abs);
  // The load must come before the update: a later one would go through mergeLoaded and replace the
  // new folder with the one from the saved configuration.
  if (auto st = ensureConfig(); !st) return st;
  if (auto st = deps_.store->Update([&](config::AppConfig& c) { c.sourcePath = *abs; }); !st) return st;
  // Handing the function over again is what releases an instruction parked
  // until a source folder is known.
  if (authSvc_) authSvc_->SetSourcePathProvider([this] { return GetSourcePath(); });
  return core::Ok();
}

core::Status App::ClearStoredSourcePath() {
  if (auto st = ensureConfig(); !st) return st;
  return deps_.store->Update([](config::AppConfig& c) { c.sourcePath.clear(); });
}

// ---- preferences and keep-awake -------------------------------------------------

core::Result<bool> App::GetPreference(const std::string& key) {
  if (!configLoaded()) return core::Fail("app config not initialized");
  return deps_.store->Get().GetPreference(key);
}

void App::applyUploadLimit() {
  http::RateLimiter& limiter = deps_.uploadLimiter != nullptr ? *deps_.uploadLimiter : http::ProcessUploadLimiter();
  auto lim = ToUploadLimit(deps_.store->Get().uploadLimit);
  // A stored setting that cannot be converted does not leave the previous limit running: the
  // limiter is set to a default UploadLimit, and the reason goes to the log.
  if (!lim) {
    logging::Printf("Warning: upload limit not applied: {}", lim.error());
    (void)limiter.Set(http::UploadLimit{});
    return;
  }
  (void)limiter.Set(*lim);
}

core::Result<core::Json> App::GetUploadLimit() {
  if (!configLoaded()) return core::Fail("app config not initialized");
  // This has to be the limiter that applyUploadLimit sets, or inForce would describe a different
  // one.
  http::RateLimiter& limiter = deps_.uploadLimiter != nullptr ? *deps_.uploadLimiter : http::ProcessUploadLimiter();
  core::Json j = config::EncodeUploadLimit(deps_.store->Get().uploadLimit);
  j["inForce"] = limiter.InForce();
  return j;
}

core::Status App::SetUploadLimit(const core::Json& setting) {
  if (!configLoaded()) return core::Fail("app config not initialized");
  core::Json members = setting;
  if (members.is_object()) members.erase("inForce");  // GetUploadLimit's answer may come back as it is
  auto rec = config::DecodeUploadLimit(members);
  if (!rec) return core::Fail(rec.error());
  // Converted once just to test it, so a setting the limiter could not use is refused before it
  // reaches the store.
  if (auto lim = ToUploadLimit(*rec); !lim) return core::Fail(lim.error());
  auto saved = deps_.store->Update([&](config::AppConfig& c) { c.uploadLimit = *rec; });
  // Runs whatever the save's outcome: the limiter follows what the store now holds, and the caller
  // still receives the save's error.
  applyUploadLimit();
  return saved;
}

core::Status App::SetPreference(const std::string& key, bool value) {
  if (!configLoaded()) return core::Fail("app config not initialized");
  keepAwake_.SetPreference(key, value);
  return deps_.store->Save();
}

// ---- skipped files ------------------------------------------------------------

// ---- updates --------------------------------------------------------------------

core::Result<std::optional<updater::UpdateInfo>> App::CheckForUpdates() {
  UpdateChecker* u = nullptr;
  {
    // Only the pointer is read under mu_. The check itself runs unlocked, since context() takes
    // mu_ too. The pointer stays good only as long as updaterSvc_ is not replaced after Startup.
    core::MutexLock lk(mu_);
    u = updaterSvc_.get();
  }
  if (u == nullptr) return core::Fail("update service not initialized");
  return u->CheckForUpdates(context().ctx);
}

std::string App::GetUpdateDownloadURL() const {
  return deps_.downloadURL ? deps_.downloadURL() : updater::DefaultDownloadURL();
}

// ---- saving a file the page made ----------------------------------------------

core::Result<std::string> App::SaveCSVFile(const std::string& defaultFilename, const std::string& content) {
  auto ctx = context();
  if (!ctx.runtime) return core::Fail("application context not available");
  bridge::DialogOptions opts;
  opts.title = "Save CSV File";
  // Only a name is proposed: the folder is the user's choice in the dialog.
  std::string name = defaultFilename.empty() ? std::string() : core::BaseName(defaultFilename);
  // These results of BaseName name a folder, not a file, and would make no usable proposal; the
  // dialog then opens without a name.
  if (name == "." || name == ".." || name == "/") name.clear();
  opts.defaultFilename = name;
  opts.filters = {bridge::FileFilter{"CSV Files (*.csv)", "*.csv"}};
  opts.canCreateDirectories = true;
  auto path = ctx.runtime->SaveFileDialog(opts);
  if (!path) return core::Fail(core::Wrap("save dialog", path.error()));
  // An empty path from the dialog is not an error: nothing is written, and the page receives an
  // empty string.
  if (path->empty()) return std::string();
  if (auto st = core::WriteFileAtomic(*path, content, kSavedFileMode); !st) {
    return core::Fail(core::Wrap(fmt::format("failed to write {}", *path), st.error()));
  }
  return *path;
}

// Without a runtime, as before Startup, the event is dropped and not kept for later.
void App::emitDirect(const std::string& name, const core::Json& arg) const {
  auto ctx = context();
  if (ctx.runtime) ctx.runtime->EventsEmit(name, {arg});
}

// The context is stored first, because the later steps and any command reach the window through
// it. The configuration comes before the waiting link, so the sign-in it may start finds the
// settings loaded.
void App::Startup(const bridge::AppContext& ctx) {
  {
    core::MutexLock lk(mu_);
    ctx_ = ctx;
  }
  if (authSvc_) authSvc_->SetWindowContext(ctx);

  keepAwake_.Make();

  {
    // A command that ran before start-up may have loaded the copy already;
    // loading again would put back what it has since changed.
    core::MutexLock load(loadMu_);
    // The flag is read with loadMu_ already held, so a command inside ensureConfig has either
    // finished its load or not begun it.
    if (!configLoaded()) {
      auto loaded = deps_.loadConfig();
      config::AppConfig rec;
      if (loaded) {
        rec = std::move(*loaded);
      } else {
        logging::Printf("Warning: failed to load config: {}", loaded.error());
        rec = config::DefaultConfig();
      }
      // Defaults take the same way as a loaded record, so configLoaded_ is set in both cases and
      // the preference commands work after a failed load.
      mergeLoaded(std::move(rec));
    }
    // Written on every start, also when nothing changed.
    auto saved = deps_.store->Save();
    if (!saved) logging::Printf("Warning: failed to save initial config: {}", saved.error());
  }

  if (deps_.makeUpdateChecker) {
    UpdateCheckerSettings s;
    // The runtime is captured by value, so the checker's events need neither the App nor mu_.
    s.onEvent = [runtime = ctx.runtime](const std::string& name, const core::Json& data) {
      if (runtime) runtime->EventsEmit(name, {data});
    };
    auto updater = deps_.makeUpdateChecker(std::move(s));
    // The raw pointer is taken before the move empties updater; it is null when the maker returned
    // nothing. Start is then called outside mu_.
    UpdateChecker* u = updater.get();
    {
      core::MutexLock lk(mu_);
      updaterSvc_ = std::move(updater);
    }
    if (u) u->Start(ctx.ctx);
  }

  std::string pending;
  {
    core::MutexLock lk(mu_);
    // The link is copied out and the lock released, because OnSecondInstanceLaunch takes mu_ again
    // through context().
    pending = pendingDeeplinkURL_;
  }
  if (!pending.empty()) {
    OnSecondInstanceLaunch({pending});
    core::MutexLock lk(mu_);
    pendingDeeplinkURL_.clear();
  }
}

// Runs the sign-in request as a task, so the window's callback returns at once. Callers must have
// checked authSvc_, as svc is used without a test. The task holds its own copies of the service,
// context and link and does not touch the App; secondInstance only chooses the log text.
void App::startExchange(const DeepLink& link, bool secondInstance) {
  auto svc = authSvc_;
  auto ctx = context();
  exchanges_.Go(
      [svc, ctx, link, secondInstance] {
        auto st = svc->HandlePKCEAuthResponse(ctx.ctx, link.code, link.state);
        if (st) return;
        if (secondInstance) {
          logging::Printf("❌ PKCE auth failed (second instance): {}", st.error());
        } else {
          logging::Printf("❌ PKCE auth failed: {}", st.error());
        }
        if (ctx.runtime) ctx.runtime->EventsEmit(kEventAuthError, {st.error().Message()});
      },
      "pkce exchange");
}

void App::OnSecondInstanceLaunch(const std::vector<std::string>& args) {
  if (args.empty()) return;
  auto link = ParseDeepLink(args.front());
  // Links of other kinds are ignored without a word; a sign-in link that lacks its code or state
  // ends in the error event below.
  if (!link || !link->IsSignIn()) return;
  if (authSvc_ && !link->code.empty() && !link->state.empty()) {
    auto ctx = context();
    // The window is brought forward before the exchange starts, so the user already sees it when
    // the outcome arrives.
    if (ctx.runtime) {
      ctx.runtime->WindowUnminimise();
      ctx.runtime->WindowShow();
      ctx.runtime->Show();
    }
    startExchange(*link, true);
    return;
  }
  emitDirect(kEventAuthError, kMissingAuthParams);
}

void App::OnURLOpen(const std::string& url) {
  logging::Debugf("onURLOpen called");
  auto parsed = ParseDeepLink(url);
  if (!parsed) {
    logging::Debugf("❌ Failed to parse URL: {}", parsed.error());
    return;
  }
  logging::Debugf("📝 Parsed URL - Scheme: {}, Host: {}", parsed->scheme, parsed->host);
  if (!parsed->IsSignIn()) {
    logging::Debugf("⚠️  URL doesn't match expected format - expected scheme: {}, host: {}",
                    product::kDeepLinkScheme, product::kDeepLinkHost);
    return;
  }
  const DeepLink& link = *parsed;
  // Code and state are sign-in credentials, so only their presence is logged, not their values.
  logging::Debugf("onURLOpen extracted code (present: {}) and state (present: {})",
                  !link.code.empty(), !link.state.empty());
  if (authSvc_ && !link.code.empty() && !link.state.empty()) {
    logging::Debugf("✅ Calling HandlePKCEAuthResponse");
    startExchange(link, false);
    return;
  }
  logging::Debugf("❌ Missing authSvc or empty code/state");
  emitDirect(kEventAuthError, kMissingAuthParams);
}

// Winds down in a fixed order: keep-awake and the update checker first, then the account service's
// log upload, orchestrator and registration. A failing step does not stop the ones after it, and
// without an account service the work ends early.
void App::Shutdown() {
  keepAwake_.AllowOnShutdown();
  UpdateChecker* updater = nullptr;
  {
    core::MutexLock lk(mu_);
    updater = updaterSvc_.get();
  }
  if (updater != nullptr) updater->Stop();
  if (!authSvc_) return;
  // The periodic upload is stopped before the final one below, so that no new round is started
  // beside it.
  authSvc_->StopPeriodicLogUpload();
  // Not derived from ctx: the shutdown's requests get their own time even
  // when the window's context is already winding down, and no more than
  // the shutdown's budget in all.
  auto [quitCtx, cancelQuit] = core::WithTimeout(core::Background(), deps_.shutdownTimeout);
  {
    // Nested in quitCtx, the upload ends at its own limit or the overall one, whichever is
    // earlier. With 10 s in all and 4 s for the upload, for instance, at least 6 s would remain
    // for the two calls after it.
    auto [uploadCtx, cancel] = core::WithTimeout(quitCtx, deps_.shutdownUploadTimeout);
    if (auto st = authSvc_->UploadLogs(uploadCtx); !st) {
      logging::Printf("App: log upload on shutdown failed: {}", st.error());
    }
    // Ends only the upload's context; quitCtx goes on for the remaining calls.
    cancel();
  }
  (void)authSvc_->StopOrchestrator(quitCtx);
  // The agent is unregistered after the orchestrator's stop, on whatever time is left. Both
  // results are dropped, as no later step depends on them.
  logging::Debugf("App: Shutdown - attempting agent unregister");
  (void)authSvc_->UnregisterAgent(quitCtx);
  cancelQuit();
}

// The strings are the names the page calls, so changing one breaks its callers. Many of the
// handlers hold this, so the App must outlive the last call through the registry.
void App::BindOperations(bridge::Registry& registry) {
  registry.Bind("App", "GetAppVersion", [this] { return GetAppVersion(); });
  registry.Bind("App", "GetSourcePath", [this] { return GetSourcePath(); });
  // A second name for the same answer: both return the stored folder.
  registry.Bind("App", "GetStoredSourcePath", [this] { return GetSourcePath(); });
  registry.Bind("App", "SetStoredSourcePath", this, &App::SetStoredSourcePath);
  registry.Bind("App", "ClearStoredSourcePath", this, &App::ClearStoredSourcePath);
  registry.Bind("App", "GetPreference", this, &App::GetPreference);
  registry.Bind("App", "SetPreference", this, &App::SetPreference);
  registry.Bind("App", "GetUploadLimit", this, &App::GetUploadLimit);
  registry.Bind("App", "SetUploadLimit", this, &App::SetUploadLimit);
  registry.Bind("App", "GetSkippedEntries", [](std::string tenantID) { return skipped::LoadTenant(tenantID); });
  registry.Bind("App", "ClearSkippedEntries", [](std::string tenantID) { return skipped::ClearTenant(tenantID); });
  registry.Bind("App", "StartKeepAwakeForMigration", [this] { return keepAwake_.StartForMigration(); });
  registry.Bind("App", "StopKeepAwakeForMigration", [this] { return keepAwake_.StopForMigration(); });
  // null when this build is current.
  registry.Bind("App", "CheckForUpdates", [this]() -> core::Result<core::Json> {
    // The result has three outcomes to tell apart: an error, success without an update (null for
    // the page) and success with one, sent as an object.
    auto r = CheckForUpdates();
    if (!r) return core::Fail(r.error());
    return *r ? core::Json(**r) : core::Json(nullptr);
  });
  registry.Bind("App", "GetUpdateDownloadURL", [this] { return GetUpdateDownloadURL(); });
  registry.Bind("App", "SaveCSVFile", this, &App::SaveCSVFile);
  sourceCmds_.Bind(registry);
}

}  // namespace orlank::app
