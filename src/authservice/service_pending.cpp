// Calls into the work runner and the log upload, which are not built yet.
//
// Each is the one place its unit plugs in: the work runner's control replaces
// StopOrchestrator and stopOrchestratorForInvalidation, the log upload
// replaces UploadLogs, StopPeriodicLogUpload and uploadLogsForLogout.
#include "authservice/service.h"

namespace orlank::authservice {
namespace {

const core::Sentinel kErrLogUploadUnavailable{"upload: log upload not available"};

}  // namespace

// Nothing runs, so there is nothing to stop.
core::Status Service::StopOrchestrator(const core::ContextPtr&) { return core::Ok(); }

core::Status Service::UploadLogs(const core::ContextPtr&) {
  return core::Fail(kErrLogUploadUnavailable);
}

void Service::StopPeriodicLogUpload() {}

core::Status Service::uploadLogsForLogout(const core::ContextPtr& ctx) { return UploadLogs(ctx); }

void Service::stopOrchestratorForInvalidation() { (void)StopOrchestrator(core::Background()); }

}  // namespace orlank::authservice
