// The log upload: a snapshot of the live log PUT to a presigned URL of type
// "log", on demand and every few minutes while a run lasts.
#include <utility>

#include "agent/upload_step.h"
#include "authservice/service.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timer.h"
#include "logging/manager.h"
#include "upload/upload.h"

namespace orlank::authservice {
namespace {

// The snapshot file is removed whenever an upload returns, on success too.
struct removeOnReturn {
  std::string path;
  ~removeOnReturn() {
    if (!path.empty()) (void)core::RemoveFile(path);
  }
};

}  // namespace

core::Result<std::string> Service::UploadLogs(const core::ContextPtr& callerCtx) {
  if (!client_) return core::Fail("upload: auth service not initialized");
  const core::ContextPtr ctx = callerCtx ? callerCtx : core::Background();
  const std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("upload: agent id not set");
  auto tenant = GetActiveTenantID(ctx);
  if (!tenant) return core::Fail(tenant.error());
  if (tenant->empty()) return core::Fail("upload: tenant id not set");

  auto mgr = ensureLogger(*tenant, agentID);
  if (!mgr) return core::Fail(core::Wrap("upload: init logger", mgr.error()));
  auto snap = (*mgr)->SnapshotForUpload();
  if (!snap) return core::Fail(core::Wrap("upload: snapshot logs", snap.error()));
  removeOnReturn cleanup{*snap};
  if (auto info = core::Stat(*snap); info && info->size == 0) {
    return core::Fail("upload: log file is empty, nothing to upload");
  }

  // One limit for both requests, on top of whatever the caller set.
  auto [reqCtx, cancel] = core::WithTimeout(ctx, opts_.logUploadRequestTimeout);
  struct cancelOnReturn {
    core::CancelFunc f;
    ~cancelOnReturn() { f(); }
  } release{cancel};

  // Straight to the client: a log upload neither checks nor invalidates the
  // registration, and announces no presign.
  auto presign = client_->GetPresignedURL(reqCtx, agentID, authclient::UploadTypeLog);
  if (!presign) return core::Fail(core::Wrap("presign", presign.error()));
  if (presign->bodyErr) return core::Fail(core::Wrap("presign", *presign->bodyErr));
  // Judged by the URL alone: a failing answer carries none.
  if (presign->body.URL.empty()) return core::Fail("presign: empty url for log upload");
  agent::UploadRun run{.policy = agent::kLogPolicy,
                       .put = [&](const std::string& url) { return upload::PutFile(reqCtx, url, *snap, "text/plain"); },
                       .renew = {},
                       .sleep = {},
                       .attrs = {},
                       .log = (*mgr)->Logger()};
  if (auto st = agent::RunUpload(reqCtx, presign->body.URL, run); !st) {
    (*mgr)->Logger().Warn("log upload failed", {{"error", st.error()}});
    return core::Fail(core::Wrap("upload", st.error()));
  }
  (*mgr)->Logger().Info("log upload completed", {{"snapshot", core::BaseName(*snap)}});
  return *snap;
}

core::Status Service::StartLogUploadTicker(core::Duration interval) {
  return startLogUploadTicker(interval, nullptr);
}

core::Status Service::startLogUploadTicker(core::Duration interval, const agent::Orchestrator* owner) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  auto run = std::make_shared<logTicker>();
  core::ContextPtr stopCtx;
  {
    core::MutexLock lk(logTickerMu_);
    if (logTicker_) {
      if (owner != nullptr) logTicker_->owner = owner;
      return core::Ok();
    }
    auto [c, cancel] = core::WithCancel(core::Background());
    stopCtx = c;
    run->stop = cancel;
    run->owner = owner;
    logTicker_ = run;
  }
  run->task.Go(
      [this, stopCtx, interval] {
        core::Ticker ticker(interval);
        while (ticker.Wait(stopCtx)) {
          // Not derived from the stop signal: a stop waits for a running
          // upload, up to its own limit, rather than cutting it off (only the
          // shutdown does, through backgroundUploadCtx).
          auto [ctx, cancel] = backgroundUploadCtx(opts_.logUploadRequestTimeout);
          auto r = UploadLogs(ctx);
          cancel();
          if (!r) log().Warn("periodic log upload failed", {{"error", r.error()}});
        }
        ticker.Stop();
      },
      "log upload ticker");
  log().Info("log upload ticker started", {{"interval", core::FormatDuration(interval)}});
  return core::Ok();
}

void Service::StopLogUploadTicker() {
  std::shared_ptr<logTicker> run;
  {
    // Taken out in one step: a second stop at the same moment finds nothing.
    core::MutexLock lk(logTickerMu_);
    run = std::move(logTicker_);
  }
  if (!run) return;
  run->stop();
  run->task.Wait();
}

void Service::stopLogUploadTickerOf(const agent::Orchestrator* owner) {
  std::shared_ptr<logTicker> run;
  {
    core::MutexLock lk(logTickerMu_);
    if (!logTicker_ || logTicker_->owner != owner) return;
    run = std::move(logTicker_);
  }
  run->stop();
  run->task.Wait();
}

bool Service::LogUploadTickerRunning() {
  core::MutexLock lk(logTickerMu_);
  return logTicker_ != nullptr;
}

std::pair<core::ContextPtr, core::CancelFunc> Service::backgroundUploadCtx(core::Duration normal) const {
  if (quitting_.load()) return core::WithTimeout(core::Background(), opts_.quitLogUploadTimeout);
  return core::WithTimeout(backgroundUploads_.first, normal);
}

void Service::StopPeriodicLogUpload() {
  quitting_.store(true);
  backgroundUploads_.second();
  StopLogUploadTicker();
}

core::Status Service::uploadLogsForLogout(const core::ContextPtr& ctx) {
  auto r = UploadLogs(ctx);
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

}  // namespace orlank::authservice
