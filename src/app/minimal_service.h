// A stand-in account service for builds that do not link the full one.
//
// New checks the service base URL from the environment the way the real
// client does (ORLANK_BASE_URL, when set, must parse as a URL), so the entry's
// FATAL path behaves the same. Sign-in and log upload fail with a clear text;
// the other calls do nothing. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "app/account_service.h"

namespace orlank::app {

class MinimalAccountService : public AccountService {
 public:
  static core::Result<std::shared_ptr<MinimalAccountService>> New();

  void SetWindowContext(const shell::AppContext& ctx) override;
  void SetSourcePathProvider(std::function<std::string()> provider) override;
  core::Status HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                      const std::string& state) override;
  void StopPeriodicLogUpload() override {}
  core::Status UploadLogs(const core::ContextPtr& ctx) override;
  core::Status StopOrchestrator(const core::ContextPtr&) override { return core::Ok(); }
  core::Status UnregisterAgent(const core::ContextPtr&) override { return core::Ok(); }
  int GetIntermediaryDepth() override { return 0; }

 private:
  MinimalAccountService() = default;
  std::mutex mu_;
  shell::AppContext ctx_;
  std::function<std::string()> sourcePath_;
};

}  // namespace orlank::app
