// Sign-out.

#include "authservice/emit.h"
#include "authservice/service.h"
#include "core/mutex.h"

namespace orlank::authservice {

core::Status Service::Logout(const core::ContextPtr& ctx) {
  {
    auto [uploadCtx, cancel] = core::WithTimeout(ctx ? ctx : core::Background(),
                                                 opts_.logoutLogUploadTimeout);
    auto st = uploadLogsForLogout(uploadCtx);
    cancel();
    if (!st) log().Warn("logout: log upload failed", {{"error", st.error()}});
  }

  logging::Debugf("AuthService: Logout - attempting agent unregister");
  (void)UnregisterAgent(ctx);

  // The bearer token is still set, so the service can revoke this grant.
  auto del = client_->Logout(ctx);

  // The local sign-out happens whatever the service said.
  client_->ClearTokens(ctx);
  {
    core::WriterLock lk(mu_);
    currentUser_.reset();
    activeTenantID_.clear();
  }
  if (auto w = windowCtx()) emit(w, kEventLogout);

  // Any answer signs the user out here; only a request that never got one fails.
  if (!del) return core::Fail(del.error());
  return core::Ok();
}

}  // namespace orlank::authservice
