// Session: the signed-in user. The browser sign-in with a proof key
// (StartPKCELogin, HandlePKCEAuthResponse), the sign-in check, the cached
// user and tenant, and the local end of a sign-out (tokens revoked and
// dropped, user forgotten, "auth:logout").
//
// The service's own sign-in variant: the code challenge is the SHA-256 digest
// of the verifier written as 64 lowercase hex digits (not base64url), the
// method is "s256", and the login URL hands the whole authorize URL to the
// web application's login route inside its fragment.
//
// Owner: Service. It reads the client, randomBytes and hostname of the
// service's options; the client refreshes the access token on its own.
//
// Threads: any thread. One lock, mu_, guards the cached user, the tenant ID
// and the pending sign-in; it is a leaf and never held across a request or
// an emission.
//
// Errors: CheckLoginStatus fails with "SERVICE_UNREACHABLE: <cause>" when the
// service cannot be reached; HandlePKCEAuthResponse with "invalid state"
// unless the state is the pending one; GetCachedCurrentUser with "no cached
// user". Tokens, codes and verifiers never reach a log line or an error text.
#pragma once

#include <string>

#include "hub/options.h"
#include "hub/window.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"

namespace orlank::hub {

class Session {
 public:
  Session(const ServiceOptions& opts, const Window* window) : opts_(opts), client_(opts.client), window_(window) {}

  // Whether the service accepts the access token (refreshing it once on
  // 401); caches the user when signed in and none is cached. False only when
  // signed out (no tokens, or the service refused the refresh token). When
  // the service cannot be reached, or answers something that proves neither,
  // fails with "SERVICE_UNREACHABLE: <cause>".
  core::Result<bool> CheckLoginStatus(const core::ContextPtr& ctx);
  // GET "/wg/users/0": the user object (null when the body was empty).
  core::Result<core::Json> GetCurrentUser(const core::ContextPtr& ctx);
  // The same, cached with its tenant ID. A non-2xx answer is a failure.
  core::Result<core::Json> GetAndCacheCurrentUser(const core::ContextPtr& ctx);
  // The cached user; "no cached user" without one. No request.
  core::Result<core::Json> GetCachedCurrentUser(const core::ContextPtr& ctx);
  // The cached tenant ID, else that of a freshly loaded user (may be "").
  core::Result<std::string> GetActiveTenantID(const core::ContextPtr& ctx);
  // users.tenant_id, else users.entity_id, as text (numbers accepted); "" otherwise.
  static std::string ExtractTenantID(const core::Json& user);

  // Makes a fresh state and verifier (replacing a pending pair) and returns
  // the login URL for the system browser. Sends nothing.
  core::Result<std::string> StartPKCELogin(const core::ContextPtr& ctx);
  // Ends the sign-in for a deep link: "invalid state" unless the state equals
  // the pending one; otherwise exchanges the code, loads the user and emits
  // "auth:current_user_saved". The pending pair is cleared after any exchange.
  core::Status HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                      const std::string& state);

  // The session's part of a sign-out: DELETE "/wg/token" (the bearer token
  // is still set, so the service can revoke the grant), then tokens and the
  // cached user dropped and "auth:logout". Only a transport failure of the
  // DELETE is returned; the local part always happens.
  core::Status EndSession(const core::ContextPtr& ctx);

 private:
  // The pending browser sign-in; both empty when none is pending.
  struct PkceState {
    std::string state;     // 32 lowercase hex digits
    std::string verifier;  // 64 lowercase hex digits; never logged
  };

  core::Result<std::string> generateRandomHex(size_t n) const;
  std::string hostnameSafe() const;
  core::Status exchangeAuthCodeAndCache(const core::ContextPtr& ctx, const std::string& code,
                                        const std::string& verifier);

  const ServiceOptions& opts_;
  const std::shared_ptr<serviceapi::Client> client_;
  const Window* const window_;

  mutable core::Mutex mu_;
  std::optional<core::Json> currentUser_ GUARDED_BY(mu_);
  std::string activeTenantID_ GUARDED_BY(mu_);
  PkceState pkce_ GUARDED_BY(mu_);
};

}  // namespace orlank::hub
