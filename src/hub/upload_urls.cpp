/*
 * Fetches presigned upload URLs and the agent list through the service client, turning each HTTP
 * answer into a value or an error. The two URL getters wrap their client call in a callable and
 * hand it to presigned, which checks client and registration, runs the call and classifies the
 * answer. ListAgents goes straight to the client, with no registration check.
 */
#include <utility>

#include "hub/events.h"
#include "hub/upload_urls.h"
#include "http/answer.h"
#include "http/status.h"
#include "logging/logger.h"

namespace orlank::hub {

core::Result<std::string> UploadURLs::presigned(const core::ContextPtr& ctx, const std::string& uploadType,
                                                   const PresignRequest& request) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = registration_->EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  const std::string agentID = registration_->GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");

  auto r = request(agentID);
  // A call that brought no answer has nothing to classify: it counts as Failed, passes both checks
  // below and leaves with its own error.
  const auto kind = r ? http::Classify(http::RequestKind::UploadURL, *r) : http::AnswerKind::Failed;
  if (kind == http::AnswerKind::RegistrationLost) {
    (void)registration_->Invalidate("presign");
    return core::Fail(ErrAgentInvalidated);
  }
  if (kind == http::AnswerKind::SignInLost) {
    window_->AnnounceSignInLost("presign");
    return core::Fail(ErrSignInLost);
  }
  if (!r) return core::Fail(r.error());
  // Unlike in ListAgents, the decoding error comes before the status here: a failing answer with
  // an unreadable body returns bodyErr, not "presign failed".
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  const int code = r->status;
  if (kind == http::AnswerKind::Usable) {
    if (r->body.url.empty()) return core::Fail("presign response missing url");
    // The event carries the type, not the URL. Without a window context it is skipped and the URL
    // still returned.
    if (auto win = window_->Ctx()) window_->Emit(win, kEventPresignSuccess, uploadType);
    return std::move(r->body.url);
  }
  return core::Fail(http::StatusError(code, fmt::format("presign failed: status={}", code)));
}

core::Result<std::string> UploadURLs::GetUploadURL(const core::ContextPtr& ctx, const std::string& uploadType) {
  // Capturing by reference holds because presigned runs the callable before it returns and does
  // not keep it.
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
  if (!r) return core::Fail(r.error());
  const int code = r->status;
  const auto kind = http::Classify(http::RequestKind::AgentList, code);
  // A failing answer is judged by its status: its body (often an error
  // object) is not a list, and its decoding failure is not the news.
  if (kind == http::AnswerKind::NoContent) {
    // The event needs both a context and auth debugging; the caller gets the empty list either
    // way.
    if (auto win = window_->Ctx(); win && logging::AuthDebugEnabled()) window_->Emit(win, kEventListNotImplemented);
    return std::vector<core::Json>{};
  }
  if (kind != http::AnswerKind::Usable) {
    return core::Fail(http::StatusError(code, fmt::format("agents list failed: {}", r->statusText)));
  }
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  return std::move(r->body);
}

}  // namespace orlank::hub
