// Calls into the log upload, which is not built yet.
//
// Each is the one place its unit plugs in: the log upload replaces
// UploadLogs, StartLogUploadTicker, StopLogUploadTicker, StopPeriodicLogUpload
// and uploadLogsForLogout. Until then every upload fails with a clear error,
// which its callers log.
#include "authservice/service.h"

namespace orlank::authservice {
namespace {

const core::Sentinel kErrLogUploadUnavailable{"upload: log upload not available"};

}  // namespace

core::Status Service::UploadLogs(const core::ContextPtr&) {
  return core::Fail(kErrLogUploadUnavailable);
}

void Service::StopPeriodicLogUpload() { StopLogUploadTicker(); }

core::Status Service::StartLogUploadTicker(core::Duration) { return core::Fail(kErrLogUploadUnavailable); }

void Service::StopLogUploadTicker() {}

core::Status Service::uploadLogsForLogout(const core::ContextPtr& ctx) { return UploadLogs(ctx); }

}  // namespace orlank::authservice
