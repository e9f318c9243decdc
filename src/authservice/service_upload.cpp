#include <utility>

#include "authservice/emit.h"
#include "authservice/events.h"
#include "authservice/service.h"
#include "http/status.h"
#include "logging/logger.h"

namespace orlank::authservice {

core::Result<std::string> Service::getPresignedURL(const core::ContextPtr& ctx, const std::string& uploadType,
                                                   const presignRequest& request) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  const std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");

  auto r = request(agentID);
  const int code = r.StatusCode();
  if (r.resp && (code == 401 || code == 404)) {
    (void)handleAgentInvalidation("presign");
    return core::Fail(ErrAgentInvalidated);
  }
  if (r.err) return core::Fail(*r.err);
  if (http::IsSuccess(code)) {
    if (r.record.URL.empty()) return core::Fail("presign response missing url");
    if (auto win = windowCtx()) emit(win, kEventPresignSuccess, uploadType);
    return std::move(r.record.URL);
  }
  return core::Fail(http::StatusError(code, fmt::format("presign failed: status={}", code)));
}

core::Result<std::string> Service::GetUploadURL(const core::ContextPtr& ctx, const std::string& uploadType) {
  return getPresignedURL(ctx, uploadType, [&](const std::string& agentID) {
    return client_->GetPresignedURL(ctx, agentID, uploadType);
  });
}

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
  const int code = r.StatusCode();
  // A failing answer is judged by its status: its body (often an error
  // object) is not a list, and its decoding failure is not the news.
  if (r.resp && code == 404) {
    if (auto win = windowCtx(); win && logging::AuthDebugEnabled()) emit(win, kEventListNotImplemented);
    return std::vector<core::Json>{};
  }
  if (r.resp && !http::IsSuccess(code)) {
    return core::Fail(http::StatusError(code, fmt::format("agents list failed: {}", r.resp->Status)));
  }
  if (r.err) return core::Fail(*r.err);
  return std::move(r.record);
}

void Service::bindWorkOperations(bridge::Registry& r) {
  const char* obj = "Service";
  auto bg = [] { return core::Background(); };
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
