#include "updater/updater.h"

#include <cstdlib>
#include <utility>

#include "core/mutex.h"
#include "core/strings.h"
#include "core/url.h"
#include "logging/logger.h"
#include "product/product.h"
#include "updater/build_settings.h"
#include "updater/events.h"
#include "updater/semver.h"

namespace orlank::updater {
namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Why url cannot be requested, or nullopt when it can.
std::optional<std::string> requestProblem(std::string_view url) {
  auto u = core::ParseURL(url);
  if (!u) return u.error().Message();
  if (u->scheme != "http" && u->scheme != "https") {
    return fmt::format("unsupported protocol scheme {}", core::Quote(u->scheme));
  }
  if (u->opaque || u->host.empty()) return std::string("no host in request URL");
  return std::nullopt;
}

}  // namespace

core::Error StatusError(int code) {
  return core::Errorf("unexpected status code: {}", code).WithDetail(UnexpectedStatus{code});
}

std::string UpdateBaseURL() {
  const char* env = std::getenv("ORLANK_UPDATE_BASE_URL");
  return trimTrailingSlashes(env != nullptr && *env != '\0' ? env : build::kUpdateBaseURL);
}

bool IsWebURL(std::string_view url) { return !requestProblem(url).has_value(); }

bool FitsThisPlatform(std::string_view url) {
#ifdef _WIN32
  (void)url;
  return true;
#else
  auto u = core::ParseURL(url);
  std::string path = core::ToLowerASCII(u ? u->path : std::string(url));
  return !path.ends_with(".exe") && !path.ends_with(".msi");
#endif
}

std::string DefaultDownloadURL() {
  std::string url = UpdateBaseURL() + kInstallerPath;
  return IsWebURL(url) ? url : std::string();
}

std::string NormalizeVersion(std::string_view version) {
  if (version.starts_with('v')) return std::string(version);
  return "v" + std::string(version);
}

Service::Service(Options opts) : opts_([&] {
  if (opts.version.empty()) opts.version = product::kVersion;
  opts.baseURL = trimTrailingSlashes(opts.baseURL.empty() ? UpdateBaseURL() : std::move(opts.baseURL));
  return std::move(opts);
}()) {}

Service::~Service() {
  Stop();
  core::CancelFunc cancel;
  {
    core::MutexLock lk(mu_);
    cancel = cancelRun_;
  }
  if (cancel) cancel();
  tasks_.Wait();
}

std::string Service::ManifestURL() const { return opts_.baseURL + kManifestPath; }

std::string Service::GetDownloadURL() const {
  std::string url = opts_.baseURL + kInstallerPath;
  return IsWebURL(url) ? url : std::string();
}

void Service::Start(const core::ContextPtr& ctx) {
  core::ContextPtr run;
  std::shared_ptr<core::Ticker> ticker;
  {
    core::MutexLock lk(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    auto [c, cancel] = core::WithCancel(ctx ? ctx : core::Background());
    run = c;
    cancelRun_ = cancel;
    ticker_ = std::make_shared<core::Ticker>(opts_.checkInterval);
    ticker = ticker_;
  }
  tasks_.Go(
      [this, run] {
        if (core::SleepFor(run, opts_.firstCheckDelay)) (void)CheckForUpdates(run);
      },
      "updater first check");
  tasks_.Go([this, run, ticker] { runTicks(run, ticker); }, "updater schedule");
}

void Service::runTicks(const core::ContextPtr& ctx, const std::shared_ptr<core::Ticker>& ticker) {
  while (ticker->Wait(ctx)) {
    (void)CheckForUpdates(ctx);
  }
  // The ticker stopped, or the UI context ended: then stop for good.
  if (ctx->Done()) Stop();
}

void Service::Stop() {
  core::MutexLock lk(mu_);
  if (std::exchange(stopped_, true)) return;
  if (ticker_) ticker_->Stop();
}

core::Result<std::optional<UpdateInfo>> Service::CheckForUpdates(const core::ContextPtr& ctx) {
  if (opts_.version == "dev") {
    logging::Printf("Updater: Running dev build, skipping update check");
    return std::nullopt;
  }
  auto releases = fetchUpdateManifest(ctx);
  if (!releases) {
    logging::Printf("Updater: failed to check for updates: {}", releases.error());
    EmitEvent(kEventUpdateError, core::Json{{"error", releases.error().Message()}});
    return core::Fail(core::Wrap("failed to fetch update manifest", releases.error()));
  }
  if (releases->empty()) return std::nullopt;

  UpdateInfo latest = releases->back();
  if (semver::Compare(NormalizeVersion(opts_.version), NormalizeVersion(latest.version)) >= 0) {
    logging::Printf("Updater: Current version {} is up to date (latest: {})", opts_.version, latest.version);
    return std::nullopt;
  }
  logging::Printf("Updater: Update available! Current: {}, Latest: {}, Level: {}", opts_.version,
                  latest.version, latest.level);
  if (!latest.downloadURL.empty() && !IsWebURL(latest.downloadURL)) {
    // The window opens this address in the browser; only the web may be opened.
    logging::Printf("Updater: ignoring a download URL that is not http or https");
    latest.downloadURL.clear();
  } else if (!latest.downloadURL.empty() && !FitsThisPlatform(latest.downloadURL)) {
    logging::Printf("Updater: ignoring a download URL for another platform");
    latest.downloadURL.clear();
  }
  if (latest.downloadURL.empty()) latest.downloadURL = GetDownloadURL();
  EmitEvent(kEventUpdateAvailable, latest);
  return latest;
}

core::Result<std::vector<UpdateInfo>> Service::fetchUpdateManifest(const core::ContextPtr& ctx) {
  const std::string url = ManifestURL();
  logging::Printf("Updater: Fetching update manifest from {}", url);
  if (auto problem = requestProblem(url)) return core::Failf("failed to create request: {}", *problem);
  if (!opts_.fetch) return core::Fail("failed to create request: no HTTP client");

  auto [reqCtx, cancel] = core::WithTimeout(ctx ? ctx : core::Background(), opts_.requestTimeout);
  auto body = opts_.fetch(reqCtx, url);
  cancel();
  if (!body) {
    if (const auto* st = body.error().As<UnexpectedStatus>()) {
      return core::Failf("unexpected status code: {}", st->code);
    }
    return core::Fail(core::Wrap("failed to fetch manifest", body.error()));
  }
  auto releases = ParseUpdateManifest(*body);
  if (!releases) return core::Fail(core::Wrap("failed to parse manifest", releases.error()));
  return releases;
}

void Service::EmitEvent(const std::string& name, const core::Json& payload) const {
  if (opts_.onEvent) opts_.onEvent(name, payload);
}

}  // namespace orlank::updater
