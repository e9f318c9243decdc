/*
 * Gets presigned upload URLs for the registered agent and lists the agents known to the service.
 * Both URL getters pass their client call as a callback to presigned, which does the shared work
 * around it: registration first, then the request, then judging the answer. An answer that disowns
 * the agent drops the registration, so a later call can register again.
 */
#include <utility>

#include "authservice/events.h"
#include "authservice/upload_urls.h"
#include "http/status.h"
#include "logging/logger.h"

namespace orlank::authservice {

core::Result<std::string> UploadURLs::presigned(const core::ContextPtr& ctx, const std::string& uploadType,
                                                   const presignRequest& request) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = registration_->EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  // Read only after EnsureRegistered has succeeded; the id goes into the request, so an empty one
  // must stop here.
  const std::string agentID = registration_->GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");

  auto r = request(agentID);
  const int code = r.StatusCode();
  // Tested before r.err, so a 401 or 404 whose body also failed to decode still invalidates the
  // registration.
  if (r.resp && (code == 401 || code == 404)) {
    (void)registration_->Invalidate("presign");
    return core::Fail(ErrAgentInvalidated);
  }
  if (r.err) return core::Fail(*r.err);
  if (http::IsSuccess(code)) {
    // A success status alone is not enough: without a URL the caller has nowhere to upload to.
    if (r.record.URL.empty()) return core::Fail("presign response missing url");
    if (auto win = window_->Ctx()) window_->Emit(win, kEventPresignSuccess, uploadType);
    return std::move(r.record.URL);
  }
  return core::Fail(http::StatusError(code, fmt::format("presign failed: status={}", code)));
}

core::Result<std::string> UploadURLs::GetUploadURL(const core::ContextPtr& ctx, const std::string& uploadType) {
  // Capturing by reference is fine here, as presigned runs the callback before it returns.
  return presigned(ctx, uploadType, [&](const std::string& agentID) {
    return client_->GetPresignedURL(ctx, agentID, uploadType);
  });
}

core::Result<std::string> UploadURLs::GetUploadURLWithFilename(const core::ContextPtr& ctx,
                                                            const std::string& uploadType,
                                                            const std::string& fileName) {
  return presigned(ctx, uploadType, [&](const std::string& agentID) {
    return client_->GetPresignedURLWithFilename(ctx, agentID, uploadType, fileName);
  });
}

core::Result<std::vector<core::Json>> UploadURLs::ListAgents(const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  auto r = client_->ListAgents(ctx);
  const int code = r.StatusCode();
  // A failing answer is judged by its status: its body (often an error
  // object) is not a list, and its decoding failure is not the news.
  if (r.resp && code == 404) {
    if (auto win = window_->Ctx(); win && logging::AuthDebugEnabled()) window_->Emit(win, kEventListNotImplemented);
    return std::vector<core::Json>{};
  }
  if (r.resp && !http::IsSuccess(code)) {
    return core::Fail(http::StatusError(code, fmt::format("agents list failed: {}", r.resp->Status)));
  }
  if (r.err) return core::Fail(*r.err);
  return std::move(r.record);
}

}  // namespace orlank::authservice
