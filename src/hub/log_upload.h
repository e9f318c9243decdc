// LogUploads: the service's log file and its uploads. Installs the log file
// for the tenant and agent, uploads a snapshot of the live log on demand
// (sign-out, end of a run, the page) and every few minutes while a run lasts
// (the ticker), and cuts background uploads short once the application is
// closing.
//
// An upload copies the live file to a temporary snapshot, asks the service
// for a presigned URL of type "log" (straight through the client: no
// registration check, no invalidation, no "agent:presign:success") and PUTs
// the snapshot as text/plain. The two requests share one limit of
// logUploadRequestTimeout within the caller's. The snapshot is deleted
// before the call returns, whatever the outcome; the live log is neither
// truncated nor rotated here.
//
// Owner: Service. It reads the client, logUploadRequestTimeout and
// quitLogUploadTimeout of the service's options, and asks Session for the
// tenant and Registration for the agent ID (both outlive it).
//
// Threads: any thread. One lock, mu_, guards the logger and the ticker's
// handle; it is a leaf, never held across an upload or while waiting for the
// ticker's task. The ticker runs on a task of its own.
//
// Errors of UploadLogs, in the order they are checked:
//   "upload: auth service not initialized", "upload: agent id not set",
//   the tenant lookup's error, "upload: tenant id not set",
//   "upload: init logger: …", "upload: snapshot logs: …",
//   "upload: log file is empty, nothing to upload" (nothing sent),
//   "presign: …" (the request failed), "presign: empty url for log upload"
//   (no URL in the answer, which is what a non-2xx answer gives),
//   "upload: …" (the PUT's error, also logged as WARN "log upload failed").
// The presigned URL's query never reaches an error or a log line.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "hub/options.h"
#include "hub/registration.h"
#include "hub/session.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "logging/logger.h"

namespace orlank::logging {
class Manager;
}

namespace orlank::hub {

class LogUploads {
 public:
  LogUploads(const ServiceOptions& opts, Session* session, const Registration* registration);
  // Stops the ticker.
  ~LogUploads();
  LogUploads(const LogUploads&) = delete;
  LogUploads& operator=(const LogUploads&) = delete;

  // Installs the log manager for the tenant and agent (once per process),
  // writes the system line, checks the rotation threshold and makes the
  // manager's logger the service's.
  core::Result<std::shared_ptr<logging::Manager>> EnsureLogger(const std::string& tenantID,
                                                              const std::string& agentID);
  // The service's structured logger (the default one until EnsureLogger).
  logging::Logger Logger() const;

  // Uploads a snapshot of the live log; the snapshot's path (already deleted).
  core::Result<std::string> UploadLogs(const core::ContextPtr& ctx);

  // Starts the periodic upload: one UploadLogs (own limit) per interval, the
  // first one interval after the start; a failure is logged (WARN "periodic
  // log upload failed") and the task goes on. When a task already runs
  // there is no second one; owner, when set, takes that task over (a run
  // that serves as the task's owner, only compared, never dereferenced).
  core::Status StartTicker(core::Duration interval, const void* owner = nullptr);
  // Signals the periodic task to stop and waits until it has (a running
  // upload may take up to its limit). Two stops at the same moment: one
  // stops the task, the other finds nothing to stop. No task: nothing.
  void StopTicker();
  // The same, only while the task serves owner.
  void StopTickerOf(const void* owner);
  bool TickerRunning() const;

  // The application is closing: uploads in flight in the background are cut
  // off, later ones get quitLogUploadTimeout, and the ticker is stopped.
  void Quit();
  // A background upload's context: within `normal` of the background parent,
  // or within quitLogUploadTimeout once the application is closing.
  std::pair<core::ContextPtr, core::CancelFunc> BackgroundCtx(core::Duration normal) const;

 private:
  // The stop signal and the task (joining it is waiting for the done signal).
  struct TickerRun {
    core::CancelFunc stop;
    core::TaskGroup task;
    const void* owner = nullptr;  // guarded by mu_
  };

  const ServiceOptions& opts_;
  const std::shared_ptr<serviceapi::Client> client_;
  Session* const session_;
  const Registration* const registration_;

  mutable core::Mutex mu_;
  logging::Logger logger_ GUARDED_BY(mu_);
  std::shared_ptr<TickerRun> ticker_ GUARDED_BY(mu_);

  // Parent of the background uploads (periodic, end of a run); Quit cancels it.
  const std::pair<core::ContextPtr, core::CancelFunc> background_ = core::WithCancel(core::Background());
  std::atomic<bool> quitting_{false};
};

}  // namespace orlank::hub
