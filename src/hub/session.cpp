/*
 * Carries out the browser sign-in and keeps the user and tenant that come from it. StartPKCELogin
 * leaves a state and verifier pending, and HandlePKCEAuthResponse matches the state, has the code
 * exchanged, loads the user and announces the sign-in. Tenant lookups answer from the cached value
 * and load the user only when there is none. The lock is released before each request, so the
 * members may have changed by the time an answer arrives. EndSession empties the cache again.
 */
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <vector>

#include "hub/events.h"
#include "hub/session.h"
#include "core/crypto.h"
#include "core/mutex.h"
#include "core/url.h"
#include "core/winapi.h"
#include "http/answer.h"
#include "product/product.h"

#include "utils/coerce.h"

namespace orlank::hub {
namespace {

// The hex SHA-256 of the verifier's ASCII characters.
std::string codeChallenge(const std::string& verifier) {
  return core::HexEncode(core::Sha256(verifier));
}

core::Status systemRandom(std::span<unsigned char> buf) { return core::RandomBytes(buf); }

core::Result<std::string> systemHostname() {
#ifdef _WIN32
  wchar_t buf[256] = {};
  // On input n is the room in characters; on success Windows sets it to the name's length without
  // the terminator, which is why the view below is cut with it.
  DWORD n = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return core::Fail(core::Errorf("hostname: Windows error {}", GetLastError()));
  }
  return core::win::Narrow(std::wstring_view(buf, n));
#else
  char buf[256] = {};
  // A truncated name need not be terminated by gethostname. Keeping the last byte of the zeroed
  // buffer out of its reach guarantees an end for the string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::Fail(core::ErrnoError(errno));
  return std::string(buf);
#endif
}

}  // namespace

// Each byte becomes two digits, so the 32-digit state takes 16 bytes and the 64-digit verifier 32.
// When the random source fails, the error is returned and no value is made up in its place.
core::Result<std::string> Session::generateRandomHex(size_t n) const {
  std::vector<unsigned char> buf(n);
  auto st = opts_.randomBytes ? opts_.randomBytes(buf) : systemRandom(buf);
  if (!st) return core::Fail(st.error());
  return core::HexEncode(buf);
}

// The name only goes into the device description, so a failed or empty lookup becomes "unknown"
// and does not stop the sign-in.
std::string Session::hostnameSafe() const {
  auto h = opts_.hostname ? opts_.hostname() : systemHostname();
  if (!h || h->empty()) return "unknown";
  return *h;
}

core::Result<std::string> Session::StartPKCELogin(const core::ContextPtr&) {
  core::MutexLock lk(mu_);
  if (!client_ || client_->BaseURL().host.empty()) return core::Fail(serviceapi::kErrClientNotInitialized);

  if (!pkce_.state.empty()) {
    logging::Debugf("PKCE flow already in progress (state={}), resetting state", pkce_.state);
    // The old pair goes before the new values are drawn, so a failing random source leaves nothing
    // pending. A browser page opened for the earlier attempt will then end in "invalid state".
    pkce_ = {};
  }
  auto state = generateRandomHex(kStateBytes);
  if (!state) return core::Fail(state.error());
  auto verifier = generateRandomHex(kVerifierBytes);
  if (!verifier) return core::Fail(verifier.error());
  std::string challenge = codeChallenge(*verifier);
  pkce_ = {*state, *verifier};

  const core::URL& base = client_->BaseURL();
  std::string redirectURI = fmt::format("{}://{}", product::kDeepLinkScheme, product::kDeepLinkHost);
  std::string device = fmt::format("file-migration-agent ({})", hostnameSafe());

  core::Values params;
  params.Set("client_id", std::string(serviceapi::kClientID));
  params.Set("code_challenge", challenge);
  params.Set("code_challenge_method", kCodeChallengeMethod);
  params.Set("device_description", device);
  params.Set("redirect_uri", redirectURI);
  params.Set("response_type", "code");
  params.Set("state", *state);
  params.Set("user_approved", "true");
  std::string encodedParams = params.Encode();
  std::string authorizeURL =
      fmt::format("{}://{}{}?{}", base.scheme, base.host, kAuthorizePath, encodedParams);

  // The authorize URL becomes a single parameter value here and is therefore encoded a second
  // time. Its own & signs turn into %26; otherwise the login route would take code_challenge and
  // the rest for parameters of its own.
  core::Values fragmentParams;
  fragmentParams.Set("redirect_url", authorizeURL);
  std::string fragmentQuery = fragmentParams.Encode();
  std::string fragment = "/login?" + fragmentQuery;
  std::string loginURL = fmt::format("{}://{}/#{}", base.scheme, base.host, core::FragmentEscape(fragment));

  // The state is a one-time value that is useless without the verifier,
  // which none of these lines shows.
  logging::Debugf("PKCE Debug:");
  logging::Debugf("  redirectURI: {}", redirectURI);
  logging::Debugf("  encodedParams: {}", encodedParams);
  logging::Debugf("  authorizeURLStr: {}", authorizeURL);
  logging::Debugf("  fragmentQuery encoded: {}", fragmentQuery);
  logging::Debugf("  loginURL.Fragment (with proper encoding): {}", fragment);
  logging::Debugf("  loginURL: {}", loginURL);
  return loginURL;
}

core::Status Session::HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                             const std::string& state) {
  PkceState pending;
  {
    core::MutexLock lk(mu_);
    // Works on a copy, because the lock may not be held during the exchange.
    pending = pkce_;
  }
  // With no sign-in pending, an empty state from the link would equal the empty stored one, so
  // empty values are refused separately. A mismatch leaves the pending pair alone, and the right
  // answer can still arrive.
  if (pending.state.empty() || state.empty() || state != pending.state) {
    return core::Fail(kErrInvalidState);
  }
  auto st = exchangeAuthCodeAndCache(ctx, code, pending.verifier);
  {
    core::MutexLock lk(mu_);
    // The pair is used up even when the exchange failed; another try has to begin with
    // StartPKCELogin.
    pkce_ = {};
  }
  return st;
}

// The event comes last, so its listeners find the user already cached. If the user cannot be
// loaded, the sign-in is reported as failed and no event goes out, although the code has been
// exchanged by then.
core::Status Session::exchangeAuthCodeAndCache(const core::ContextPtr& ctx, const std::string& code,
                                               const std::string& verifier) {
  if (!client_) return core::Fail(serviceapi::kErrClientNotInitialized);
  logging::Debugf("PKCE Exchange: code(len)={}", code.size());
  if (auto st = client_->ExchangeAuthCode(ctx, code, verifier); !st) return st;
  if (auto user = GetAndCacheCurrentUser(ctx); !user) return core::Fail(user.error());
  window_->Emit(window_->EventCtx(ctx), kEventCurrentUserSaved);
  return core::Ok();
}



core::Result<bool> Session::CheckLoginStatus(const core::ContextPtr& ctx) {
  auto checked = client_->CheckSignIn(ctx);
  // The mark lets callers recognise the unreachable case without comparing text. Service starts
  // its poller on this error, but not on a plain false.
  if (!checked) return core::Fail(core::Wrap(std::string(ErrServiceUnreachable.text), checked.error()).Marked(ErrServiceUnreachable));
  bool signedIn = *checked;
  if (signedIn) {
    bool cached;
    {
      core::MutexLock lk(mu_);
      cached = currentUser_.has_value();
    }
    // A failure here is dropped because the sign-in itself is already settled. GetActiveTenantID
    // loads the user again when no tenant is cached.
    if (!cached) (void)GetAndCacheCurrentUser(ctx);
  }
  return signedIn;
}

// Neither checks the status nor touches the cache: the body of an error answer is returned just as
// it was decoded.
core::Result<core::Json> Session::GetCurrentUser(const core::ContextPtr& ctx) {
  auto r = client_->GetCurrentUser(ctx);
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  return std::move(r->body);
}

core::Result<core::Json> Session::GetAndCacheCurrentUser(const core::ContextPtr& ctx) {
  auto r = client_->GetCurrentUser(ctx);
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  // An error answer (401 after a failed refresh, 5xx) decodes too; caching it
  // would announce a sign-in that did not happen.
  if (http::Classify(http::RequestKind::CurrentUser, r->status) != http::AnswerKind::Usable) {
    return core::Failf("get current user: unexpected status {}", r->status);
  }
  core::Json user = std::move(r->body);
  std::string tenant = ExtractTenantID(user);
  core::MutexLock lk(mu_);
  // An empty body is a success that clears the cached user, so GetCachedCurrentUser then fails
  // with its "no cached user" error.
  if (user.is_null()) {
    currentUser_.reset();
  } else {
    currentUser_ = user;
  }
  // A user without a tenant leaves the earlier tenant ID in place; only EndSession clears it.
  if (!tenant.empty()) activeTenantID_ = tenant;
  return user;
}

core::Result<core::Json> Session::GetCachedCurrentUser(const core::ContextPtr&) {
  core::MutexLock lk(mu_);
  if (!currentUser_) return core::Fail(kErrNoCachedUser);
  return *currentUser_;
}

// The lock is released before the load because GetAndCacheCurrentUser takes it itself. A user
// without a tenant gives a successful "", which is not cached, so the next call sends a request
// again.
core::Result<std::string> Session::GetActiveTenantID(const core::ContextPtr& ctx) {
  {
    core::MutexLock lk(mu_);
    if (!activeTenantID_.empty()) return activeTenantID_;
  }
  auto user = GetAndCacheCurrentUser(ctx);
  if (!user) return core::Fail(user.error());
  return ExtractTenantID(*user);
}

// An empty tenant_id counts as missing: {"users": {"tenant_id": "", "entity_id": 42}} gives "42".
// Anything without a "users" object gives "".
std::string Session::ExtractTenantID(const core::Json& user) {
  if (!user.is_object()) return "";
  auto it = user.find("users");
  if (it == user.end() || !it->is_object()) return "";
  const core::Json& u = *it;
  if (auto t = u.find("tenant_id"); t != u.end()) {
    if (std::string s = utils::CoerceString(*t); !s.empty()) return s;
  }
  if (auto e = u.find("entity_id"); e != u.end()) return utils::CoerceString(*e);
  return "";
}


core::Status Session::EndSession(const core::ContextPtr& ctx) {
  auto del = client_->Logout(ctx);
  // The local sign-out happens whatever the service said.
  client_->ClearTokens(ctx);
  {
    core::MutexLock lk(mu_);
    currentUser_.reset();
    activeTenantID_.clear();
  }
  // The user and tenant are gone and the lock is released before the event, so a listener may call
  // back into the session and will not see the old user. Without a window context there is no
  // event.
  if (auto w = window_->Ctx()) window_->Emit(w, kEventLogout);
  // Any answer signs the user out here; only a request that never got one fails.
  if (!del) return core::Fail(del.error());
  return core::Ok();
}

}  // namespace orlank::hub
