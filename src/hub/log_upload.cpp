/*
 * Sends a snapshot of the agent's log to a presigned URL, on request or from a periodic task, and
 * holds the logger in current use. An upload needs an agent ID and a tenant ID, and passes through
 * the log manager, the snapshot, the presign request and the transfer. At most one ticker run is
 * registered at a time in ticker_. Stopping takes that run out under mu_, then signals it and
 * waits with the lock released, because the task itself takes mu_ when it uploads or logs.
 */
#include "hub/log_upload.h"

#include "agent/upload_step.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/timer.h"
#include "logging/manager.h"
#include "product/product.h"
#include "upload/upload.h"

namespace orlank::hub {
namespace {

// The snapshot file is removed whenever an upload returns, on success too.
struct RemoveOnReturn {
  std::string path;
  ~RemoveOnReturn() {
    // A failed removal is ignored, so it does not change the upload's result.
    if (!path.empty()) (void)core::RemoveFile(path);
  }
};

}  // namespace

LogUploads::LogUploads(const ServiceOptions& opts, Session* session, const Registration* registration)
    : opts_(opts), client_(opts.client), session_(session), registration_(registration),
      logger_(logging::Default()) {}

// The ticker task uses this object, so it has to end before the members are destroyed.
LogUploads::~LogUploads() { StopTicker(); }

core::Result<std::shared_ptr<logging::Manager>> LogUploads::EnsureLogger(const std::string& tenantID,
                                                                        const std::string& agentID) {
  auto m = logging::Manager::Init(tenantID, agentID, false);
  if (!m) return core::Fail(m.error());
  (*m)->LogSystemInfo(product::kVersion);
  // A failed rotation is merely noted; the manager is still returned and the upload goes on.
  if (auto r = (*m)->RotateIfNeeded(0); !r) {
    logging::Debugf("AuthService: log rotation check failed: {}", r.error());
  }
  if (!agentID.empty()) (*m)->UpdateAgentID(agentID);
  {
    core::MutexLock lk(mu_);
    logger_ = (*m)->Logger();
  }
  return *m;
}

// Returns a copy, so callers write their log lines without holding mu_.
logging::Logger LogUploads::Logger() const {
  core::MutexLock lk(mu_);
  return logger_ ? logger_ : logging::Default();
}

core::Result<std::string> LogUploads::UploadLogs(const core::ContextPtr& callerCtx) {
  if (!client_) return core::Fail("upload: auth service not initialized");
  // A null context is accepted and means no limit from the caller; the request timeout below still
  // applies.
  const core::ContextPtr ctx = callerCtx ? callerCtx : core::Background();
  const std::string agentID = registration_->GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("upload: agent id not set");
  auto tenant = session_->GetActiveTenantID(ctx);
  if (!tenant) return core::Fail(tenant.error());
  if (tenant->empty()) return core::Fail("upload: tenant id not set");

  auto mgr = EnsureLogger(*tenant, agentID);
  if (!mgr) return core::Fail(core::Wrap("upload: init logger", mgr.error()));
  auto snap = (*mgr)->SnapshotForUpload();
  if (!snap) return core::Fail(core::Wrap("upload: snapshot logs", snap.error()));
  // Set up right after the snapshot exists, so each return below removes the file.
  RemoveOnReturn cleanup{*snap};
  // Just a known size of 0 stops the upload; if the size cannot be read, it continues.
  if (auto info = core::Stat(*snap); info && info->size == 0) {
    return core::Fail("upload: log file is empty, nothing to upload");
  }

  // One limit for both requests, on top of whatever the caller set.
  auto [reqCtx, cancel] = core::WithTimeout(ctx, opts_.logUploadRequestTimeout);
  struct CancelOnReturn {
    core::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } release{cancel};

  // Straight to the client: a log upload neither checks nor invalidates the
  // registration, and announces no presign.
  auto presign = client_->GetPresignedURL(reqCtx, agentID, serviceapi::UploadTypeLog);
  if (!presign) return core::Fail(core::Wrap("presign", presign.error()));
  if (presign->bodyErr) return core::Fail(core::Wrap("presign", *presign->bodyErr));
  // Judged by the URL alone: a failing answer carries none.
  if (presign->body.url.empty()) return core::Fail("presign: empty url for log upload");
  // put refers to the local context and snapshot path, so both must last until RunUpload returns.
  // With a limit of 60 s, a presign that took 10 s leaves 50 s for the transfer.
  agent::UploadRun run{.policy = agent::kLogPolicy,
                       .put = [&](const std::string& url) { return upload::PutFile(reqCtx, url, *snap, "text/plain"); },
                       .renew = {},
                       .sleep = {},
                       .attrs = {},
                       .log = (*mgr)->Logger()};
  if (auto st = agent::RunUpload(reqCtx, presign->body.url, run); !st) {
    (*mgr)->Logger().Warn("log upload failed", {{"error", st.error()}});
    return core::Fail(core::Wrap("upload", st.error()));
  }
  (*mgr)->Logger().Info("log upload completed", {{"snapshot", core::BaseName(*snap)}});
  // The returned path serves as a name: the file is gone once the caller has it.
  return *snap;
}

// Starting again while a ticker is registered succeeds without a second task and keeps the first
// interval. A non-null owner takes over: after starts by A and then B, StopTickerOf(A) does
// nothing and StopTickerOf(B) stops it.
core::Status LogUploads::StartTicker(core::Duration interval, const void* owner) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  auto run = std::make_shared<TickerRun>();
  core::ContextPtr stopCtx;
  {
    core::MutexLock lk(mu_);
    if (ticker_) {
      if (owner != nullptr) ticker_->owner = owner;
      return core::Ok();
    }
    // Based on the background context, so the ticker does not end with the caller that started it.
    auto [c, cancel] = core::WithCancel(core::Background());
    stopCtx = c;
    run->stop = cancel;
    run->owner = owner;
    ticker_ = run;
  }
  run->task.Go(
      [this, stopCtx, interval] {
        core::Ticker ticker(interval);
        while (ticker.Wait(stopCtx)) {
          // Not derived from the stop signal: a stop waits for a running
          // upload, up to its own limit, rather than cutting it off (only the
          // shutdown does, through BackgroundCtx).
          auto [ctx, cancel] = BackgroundCtx(opts_.logUploadRequestTimeout);
          auto r = UploadLogs(ctx);
          cancel();
          // A failed upload is logged and the loop carries on with the next tick.
          if (!r) Logger().Warn("periodic log upload failed", {{"error", r.error()}});
        }
        ticker.Stop();
      },
      "log upload ticker");
  Logger().Info("log upload ticker started", {{"interval", core::FormatDuration(interval)}});
  return core::Ok();
}

void LogUploads::StopTicker() {
  std::shared_ptr<TickerRun> run;
  {
    // Taken out in one step: a second stop at the same moment finds nothing.
    core::MutexLock lk(mu_);
    run = std::move(ticker_);
  }
  if (!run) return;
  run->stop();
  // Blocks until the task has returned, so this must not be called from the ticker task or with
  // mu_ held.
  run->task.Wait();
}

void LogUploads::StopTickerOf(const void* owner) {
  std::shared_ptr<TickerRun> run;
  {
    core::MutexLock lk(mu_);
    // Checked and taken out under one lock, so an owner change cannot slip in between and have the
    // new owner's ticker stopped.
    if (!ticker_ || ticker_->owner != owner) return;
    run = std::move(ticker_);
  }
  run->stop();
  run->task.Wait();
}

bool LogUploads::TickerRunning() const {
  core::MutexLock lk(mu_);
  return ticker_ != nullptr;
}

std::pair<core::ContextPtr, core::CancelFunc> LogUploads::BackgroundCtx(core::Duration normal) const {
  // Once quitting, background_ is cancelled and a context derived from it would be dead at once,
  // so late uploads get a fresh one with the shorter-purpose quit limit.
  if (quitting_.load()) return core::WithTimeout(core::Background(), opts_.quitLogUploadTimeout);
  return core::WithTimeout(background_.first, normal);
}

void LogUploads::Quit() {
  // The flag is set before the cancel: in the other order, an upload starting in between would
  // derive from the cancelled context and fail immediately. The cancel then cuts off a running
  // periodic upload, so the wait in StopTicker need not last its full normal limit.
  quitting_.store(true);
  background_.second();
  StopTicker();
}

}  // namespace orlank::hub
