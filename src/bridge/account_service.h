// What the application object needs from the account service.
//
// The account service (hub::Service) implements this; App and the
// process entry speak only to this interface, so tests use fakes and the
// composition root can pair the real service with the real App.
// Every call may come from any thread (start-up, shutdown and the deep-link
// hand-overs run on the shell's tasks, exchanges on App's own).
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"

namespace orlank::bridge {

class AccountService {
 public:
  virtual ~AccountService() = default;

  // Subscribes the service to its events, checks the sign-in and, when signed
  // in, starts the supervisor and the poller. May take as long as one request.
  virtual void SetWindowContext(const bridge::AppContext& ctx) = 0;
  // The function the service reads the stored source folder through.
  virtual void SetSourcePathProvider(std::function<std::string()> provider) = 0;
  // Ends the browser sign-in: checks the state and exchanges the code.
  virtual core::Status HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                              const std::string& state) = 0;
  // The shutdown's first step on the service: signals the periodic log upload
  // to stop and waits until it has; background log uploads from then on are
  // kept short (the account service says how).
  virtual void StopPeriodicLogUpload() = 0;
  // Uploads a snapshot of the log; the snapshot's path (already deleted).
  virtual core::Result<std::string> UploadLogs(const core::ContextPtr& ctx) = 0;
  virtual core::Status StopOrchestrator(const core::ContextPtr& ctx) = 0;
  virtual core::Status UnregisterAgent(const core::ContextPtr& ctx) = 0;
  // The agent's folder depth; 0 before registration.
  virtual int GetIntermediaryDepth() = 0;

  // The entry binds the service's operations for the page under "Service".
  virtual void BindOperations(bridge::Registry& registry) { (void)registry; }
};

}  // namespace orlank::bridge
