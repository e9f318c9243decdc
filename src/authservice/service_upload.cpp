/*
 * Fetches presigned upload URLs and the agent list through the client, and turns the status of
 * each answer into a value or an error. Both URL getters pass their request as a callable to one
 * shared routine, which first ensures the registration and also handles an answer saying that it
 * is lost. The agent list goes to the client without that registration step. The last method
 * offers these calls, and the start of a run, to the page.
 */
#include <utility>

#include "authservice/emit.h"
#include "authservice/events.h"
#include "authservice/service.h"
#include "http/answer.h"
#include "http/status.h"
#include "logging/logger.h"

namespace orlank::authservice {

core::Result<std::string> Service::getPresignedURL(const core::ContextPtr& ctx, const std::string& uploadType,
                                                   const presignRequest& request) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  // Comes before the id is read, so an id set while registering is the one the request uses.
  if (auto reg = EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  const std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");

  auto r = request(agentID);
  // Without an answer there is no status to classify, so it counts as Failed; a mere connection
  // error thus never invalidates the agent.
  const auto kind = r ? http::Classify(http::RequestKind::UploadURL, r->status) : http::AnswerKind::Failed;
  if (kind == http::AnswerKind::RegistrationLost) {
    (void)handleAgentInvalidation("presign");
    return core::Fail(ErrAgentInvalidated);
  }
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  const int code = r->status;
  if (kind == http::AnswerKind::Usable) {
    // A usable status alone is not enough: without a URL there is nothing to upload to, and no
    // success event is sent.
    if (r->body.URL.empty()) return core::Fail("presign response missing url");
    if (auto win = windowCtx()) emit(win, kEventPresignSuccess, uploadType);
    return std::move(r->body.URL);
  }
  return core::Fail(http::StatusError(code, fmt::format("presign failed: status={}", code)));
}

// The callable captures by reference, which holds because getPresignedURL runs it before
// returning.
core::Result<std::string> Service::GetUploadURL(const core::ContextPtr& ctx, const std::string& uploadType) {
  return getPresignedURL(ctx, uploadType, [&](const std::string& agentID) {
    return client_->GetPresignedURL(ctx, agentID, uploadType);
  });
}

// Type first, then file name: both are strings, so the compiler does not catch a swap.
core::Result<std::string> Service::GetUploadURLWithFilename(const core::ContextPtr& ctx,
                                                            const std::string& uploadType,
                                                            const std::string& fileName) {
  return getPresignedURL(ctx, uploadType, [&](const std::string& agentID) {
    return client_->GetPresignedURLWithFilename(ctx, agentID, uploadType, fileName);
  });
}

core::Result<std::vector<core::Json>> Service::ListAgents(const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  auto r = client_->ListAgents(ctx);
  if (!r) return core::Fail(r.error());
  const int code = r->status;
  const auto kind = http::Classify(http::RequestKind::AgentList, code);
  // A failing answer is judged by its status: its body (often an error
  // object) is not a list, and its decoding failure is not the news.
  if (kind == http::AnswerKind::NoContent) {
    // The caller gets an empty list either way; the event is extra, sent only with auth debugging
    // on and a window present.
    if (auto win = windowCtx(); win && logging::AuthDebugEnabled()) emit(win, kEventListNotImplemented);
    return std::vector<core::Json>{};
  }
  if (kind != http::AnswerKind::Usable) {
    return core::Fail(http::StatusError(code, fmt::format("agents list failed: {}", r->statusText)));
  }
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  return std::move(r->body);
}

void Service::bindWorkOperations(bridge::Registry& r) {
  const char* obj = "Service";
  auto bg = [] { return core::Background(); };
  // Binds one handler under two names, such as ListAgents and ListAgentsNoCtx. The handlers take
  // bg by value because they outlive this function.
  auto both = [&](const std::string& name, auto fn) {
    r.Bind(obj, name, fn);
    r.Bind(obj, name + "NoCtx", fn);
  };
  both("StartOrchestrator", [this, bg](std::string sourcePath) { return StartOrchestrator(bg(), sourcePath); });
  both("GetUploadURL", [this, bg](std::string uploadType) { return GetUploadURL(bg(), uploadType); });
  both("GetUploadURLWithFilename", [this, bg](std::string uploadType, std::string fileName) {
    return GetUploadURLWithFilename(bg(), uploadType, fileName);
  });
  both("ListAgents", [this, bg] { return ListAgents(bg()); });
}

}  // namespace orlank::authservice
