// RunControl: the work runner's life. Starts a run (from the page, or from
// the supervisor for a polled instruction), stops it, watches each run's end
// (final log upload, periodic upload put away, the supervisor's key
// cleared), and refuses new runs once the service is closing.
//
// A start checks, in order: the registration (the registration check's
// error; for a polled start the poll's 2xx answer stands for it, see
// Registration::AcceptPolled), "agent not registered", the tenant lookup's
// error or "no active tenant id"; installs the log file ("orchestrator
// starting"); the folder to test (the cabinet folder for "filecabinetcs"
// when the service named one, else the source path) must be a folder, else
// "agent:source_disconnected" with it and "source path unreachable: <p>";
// the runner's own refusal; "auth service shutting down" once Close began
// (then a run just started is cut off). Then the periodic log upload and the
// end watcher. A start while a run lasts or is being started does nothing.
//
// Owner: Service, which calls Close in its shutdown. It reads the client,
// orchestrator, logUploadInterval and finalLogUploadTimeout of the service's
// options; Deps are the units a run uses (all outlive it) and runEnded, what
// the owner does when the last started run has ended.
//
// Threads: any thread. One lock, mu_, guards the current runner and the
// starting and closing flags; it is a leaf, never held across a request, a
// wait or a call into another unit (the runner's Stop only signals). Each
// end watcher runs on a task of its own, joined by Close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/orchestrator.h"
#include "hub/log_upload.h"
#include "hub/manifest_cache.h"
#include "hub/options.h"
#include "hub/poll_result.h"
#include "hub/registration.h"
#include "hub/session.h"
#include "hub/upload_urls.h"
#include "hub/window.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"

namespace orlank::hub {

class RunControl {
 public:
  struct Deps {
    Session* session = nullptr;
    Registration* registration = nullptr;
    LogUploads* logs = nullptr;
    UploadURLs* uploadURLs = nullptr;
    ManifestPreparer* manifests = nullptr;
    std::function<void()> runEnded;
  };

  RunControl(const ServiceOptions& opts, const Window* window, Deps deps)
      : opts_(opts), client_(opts.client), window_(window), deps_(std::move(deps)) {}
  // Close, if the owner has not.
  ~RunControl() { Close(); }
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

  // A start from the page: the run fetches its first instruction.
  core::Status StartOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath);
  // The supervisor's start: the run begins with first's instruction.
  core::Status StartPolledOrchestrator(const core::ContextPtr& ctx, const std::string& sourcePath,
                                       const PolledInstruction& first);
  // Stops the periodic log upload and cancels the running runner without
  // waiting; its end watcher still uploads the log and runs runEnded.
  core::Status StopOrchestrator(const core::ContextPtr& ctx);
  // The runner started last, until its run has ended (tests).
  std::shared_ptr<agent::Orchestrator> CurrentOrchestrator();
  // No new run from here on; the running one is cancelled and every end
  // watcher joined.
  void Close();

 private:
  // Both starts; first null: the page's road.
  core::Status start(const core::ContextPtr& ctx, const std::string& sourcePath, const PolledInstruction* first);
  // Waits for the run's end, uploads the log, stops the periodic upload,
  // forgets the runner and runs runEnded. When a newer run has been started
  // meanwhile, the periodic upload and the supervisor's key are that run's:
  // both are left to its own watcher.
  void watchEnd(const std::shared_ptr<agent::Orchestrator>& o);

  const ServiceOptions& opts_;
  const std::shared_ptr<serviceapi::Client> client_;
  const Window* const window_;
  const Deps deps_;

  core::Mutex mu_;
  std::shared_ptr<agent::Orchestrator> orchestrator_ GUARDED_BY(mu_);
  bool starting_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  // One end watcher per started runner (the watcher holds its runner until
  // the run has ended).
  core::TaskGroup watchers_;
};

}  // namespace orlank::hub
