/*
 * Checks the configured base URL once, at creation, then answers the account calls without any
 * network work. The window context and source-path provider are stored under mu_, while sign-in
 * and log upload return fixed errors.
 */
#include "app/minimal_service.h"

#include <cstdlib>

#include "core/url.h"

namespace orlank::app {

core::Result<std::shared_ptr<MinimalAccountService>> MinimalAccountService::New() {
  // An unset or empty variable passes; otherwise only the parse's success matters, as the parsed
  // URL is dropped.
  if (const char* base = std::getenv("ORLANK_BASE_URL"); base != nullptr && *base != '\0') {
    auto u = core::ParseURL(base);
    if (!u) return core::Fail(core::Wrap("invalid ORLANK_BASE_URL", u.error()));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MinimalAccountService>(new MinimalAccountService());
}

void MinimalAccountService::SetWindowContext(const shell::AppContext& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

void MinimalAccountService::SetSourcePathProvider(std::function<std::string()> provider) {
  std::lock_guard lk(mu_);
  sourcePath_ = std::move(provider);
}

core::Status MinimalAccountService::HandlePKCEAuthResponse(const core::ContextPtr&,
                                                           const std::string&,
                                                           const std::string&) {
  return core::Fail("sign-in is not available in this build");
}

core::Status MinimalAccountService::UploadLogs(const core::ContextPtr&) {
  return core::Fail("log upload is not available in this build");
}

}  // namespace orlank::app
