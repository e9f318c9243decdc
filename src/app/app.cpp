#include "app/app.h"

#include "app/events.h"
#include "core/url.h"
#include "logging/logger.h"

namespace orlank::app {

bool DeepLink::IsSignIn() const {
  // The parser lowers the scheme's case; the host is compared as written.
  return scheme == product::kDeepLinkScheme && host == product::kDeepLinkHost;
}

core::Result<DeepLink> ParseDeepLink(const std::string& raw) {
  auto u = core::ParseURL(raw);
  if (!u) return core::Fail(u.error());
  auto q = u->Query();
  return DeepLink{u->scheme, u->host, q.Get("code"), q.Get("state")};
}

App::App(AppDeps deps)
    : deps_(std::move(deps)),
      sourceCmds_(fileops::SourceFolderCommands::Options{
          // authSvc_ is set once at entry, before any command can run.
          .intermediaryDepth = [this] { return authSvc_ ? authSvc_->GetIntermediaryDepth() : 0; },
          .appContext = [this] { return context(); },
          .throttle = {}}) {
  if (!deps_.store) deps_.store = std::make_shared<config::Store>();
}

App::~App() { exchanges_.Wait(); }

void App::SetAccountService(std::shared_ptr<bridge::AccountService> svc) {
  authSvc_ = std::move(svc);
  if (authSvc_) authSvc_->SetSourcePathProvider([this] { return GetSourcePath(); });
}

void App::SetPendingDeepLink(std::string url) {
  std::lock_guard lk(mu_);
  pendingDeeplinkURL_ = std::move(url);
}

bridge::AppContext App::context() const {
  std::lock_guard lk(mu_);
  return ctx_;
}

std::string App::GetSourcePath() const {
  {
    std::lock_guard lk(mu_);
    if (!configLoaded_) return {};
  }
  return deps_.store->Get().SourcePath;
}

void App::emitDirect(const std::string& name, const core::Json& arg) const {
  auto ctx = context();
  if (ctx.runtime) ctx.runtime->EventsEmit(name, {arg});
}

void App::startup(const bridge::AppContext& ctx) {
  {
    std::lock_guard lk(mu_);
    ctx_ = ctx;
  }
  if (authSvc_) authSvc_->SetWindowContext(ctx);

  {
    std::lock_guard lk(mu_);
    if (!sleepMgr_ && deps_.makeKeepAwake) sleepMgr_ = deps_.makeKeepAwake();
  }

  auto loaded = deps_.loadConfig();
  config::AppConfig rec;
  if (loaded) {
    rec = std::move(*loaded);
  } else {
    logging::Printf("Warning: failed to load config: {}", loaded.error());
    rec = config::DefaultConfig();
  }
  // The App owns the preferences and the source folder; the agent ID and
  // source kind belong to the account service, which may have registered
  // since this load. Merging under the store's lock keeps its values.
  auto saved = deps_.store->Update([&](config::AppConfig& c) {
    c.Preferences = std::move(rec.Preferences);
    c.SourcePath = std::move(rec.SourcePath);
  });
  {
    std::lock_guard lk(mu_);
    configLoaded_ = true;
  }
  if (auto st = saved; !st) {
    logging::Printf("Warning: failed to save initial config: {}", st.error());
  }

  if (deps_.makeUpdateChecker) {
    UpdateCheckerSettings s;
    s.onEvent = [runtime = ctx.runtime](const std::string& name, const core::Json& data) {
      if (runtime) runtime->EventsEmit(name, {data});
    };
    auto updater = deps_.makeUpdateChecker(std::move(s));
    UpdateChecker* u = updater.get();
    {
      std::lock_guard lk(mu_);
      updaterSvc_ = std::move(updater);
    }
    if (u) u->Start(ctx.ctx);
  }

  std::string pending;
  {
    std::lock_guard lk(mu_);
    pending = pendingDeeplinkURL_;
  }
  if (!pending.empty()) {
    onSecondInstanceLaunch({pending});
    std::lock_guard lk(mu_);
    pendingDeeplinkURL_.clear();
  }
}

void App::startExchange(const DeepLink& link, bool secondInstance) {
  auto svc = authSvc_;
  auto ctx = context();
  exchanges_.Go(
      [this, svc, ctx, link, secondInstance] {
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

void App::onSecondInstanceLaunch(const std::vector<std::string>& args) {
  if (args.empty()) return;
  auto link = ParseDeepLink(args.front());
  if (!link || !link->IsSignIn()) return;
  if (authSvc_ && !link->code.empty() && !link->state.empty()) {
    auto ctx = context();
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

void App::onURLOpen(const std::string& url) {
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

void App::shutdown(const bridge::AppContext& ctx) {
  KeepAwake* sleep = nullptr;
  UpdateChecker* updater = nullptr;
  {
    std::lock_guard lk(mu_);
    sleep = sleepMgr_.get();
    updater = updaterSvc_.get();
  }
  if (sleep != nullptr) {
    if (auto st = sleep->AllowSleep(); !st) {
      logging::Printf("Warning: failed to allow sleep on shutdown: {}", st.error());
    }
  }
  if (updater != nullptr) updater->Stop();
  if (!authSvc_) return;
  authSvc_->StopPeriodicLogUpload();
  {
    // Not derived from ctx: the upload must get its own time even when the
    // window's context is already winding down.
    auto [uploadCtx, cancel] = core::WithTimeout(core::Background(), deps_.shutdownUploadTimeout);
    if (auto st = authSvc_->UploadLogs(uploadCtx); !st) {
      logging::Printf("App: log upload on shutdown failed: {}", st.error());
    }
    cancel();
  }
  (void)authSvc_->StopOrchestrator(ctx.ctx);
  logging::Debugf("App: Shutdown - attempting agent unregister");
  (void)authSvc_->UnregisterAgent(ctx.ctx);
}

void App::BindOperations(bridge::Registry& registry) {
  registry.Bind("App", "GetAppVersion", [this] { return GetAppVersion(); });
  registry.Bind("App", "GetSourcePath", [this] { return GetSourcePath(); });
  registry.Bind("App", "GetStoredSourcePath", [this] { return GetStoredSourcePath(); });
  sourceCmds_.Bind(registry);
}

}  // namespace orlank::app
