// Browser sign-in with a proof key.
//
// The service's own variant: the code challenge is the SHA-256 digest of the
// verifier written as 64 lowercase hex digits (not base64url), the method is
// "s256", and the login URL hands the whole authorize URL to the web
// application's login route inside its fragment.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <vector>

#include "authservice/emit.h"
#include "authservice/service.h"
#include "core/crypto.h"
#include "core/mutex.h"
#include "core/url.h"
#include "core/winapi.h"
#include "product/product.h"

namespace orlank::authservice {
namespace {

// The hex SHA-256 of the verifier's ASCII characters.
std::string codeChallenge(const std::string& verifier) {
  // Hashes the hex text itself, not the random bytes it was made from: a verifier made from 32
  // bytes is hashed as 64 characters.
  return core::HexEncode(core::Sha256(verifier));
}

core::Status systemRandom(std::span<unsigned char> buf) { return core::RandomBytes(buf); }

core::Result<std::string> systemHostname() {
#ifdef _WIN32
  wchar_t buf[256] = {};
  // Passed in as the room in buf, and set by a successful call to the length without the
  // terminator, which is why the view below is cut at n.
  DWORD n = 255;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return core::Fail(core::Errorf("hostname: Windows error {}", GetLastError()));
  }
  return core::win::Narrow(std::wstring_view(buf, n));
#else
  char buf[256] = {};
  // One byte less than the buffer: gethostname need not terminate a name it cuts short, and the
  // last byte, zeroed above, then ends the string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::Fail(core::ErrnoError(errno));
  return std::string(buf);
#endif
}

}  // namespace

// Returns two hex digits for each random byte, so n = 16 gives 32 characters. A source set in the
// options takes the place of the system one, and a failure of either is passed on rather than
// replaced by weaker data.
core::Result<std::string> Service::generateRandomHex(size_t n) const {
  std::vector<unsigned char> buf(n);
  auto st = opts_.randomBytes ? opts_.randomBytes(buf) : systemRandom(buf);
  if (!st) return core::Fail(st.error());
  return core::HexEncode(buf);
}

// The name only describes the device in the login URL, so a failed or empty lookup becomes
// "unknown" instead of stopping the sign-in.
std::string Service::hostnameSafe() const {
  auto h = opts_.hostname ? opts_.hostname() : systemHostname();
  if (!h || h->empty()) return "unknown";
  return *h;
}

// Holds mu_ for writing throughout, so two starts cannot mix their state and verifier. It only
// builds and returns the URL; the sign-in goes on when HandlePKCEAuthResponse receives the code.
core::Result<std::string> Service::StartPKCELogin(const core::ContextPtr&) {
  core::WriterLock lk(mu_);
  if (!client_ || client_->BaseURL().host.empty()) return core::Fail(authclient::kErrClientNotInitialized);

  // Only one sign-in can be pending. An answer to the earlier login URL carries the old state and
  // is refused from here on.
  if (!pkce_.state.empty()) {
    logging::Debugf("PKCE flow already in progress (state={}), resetting state", pkce_.state);
    pkce_ = {};
  }
  auto state = generateRandomHex(kStateBytes);
  if (!state) return core::Fail(state.error());
  auto verifier = generateRandomHex(kVerifierBytes);
  if (!verifier) return core::Fail(verifier.error());
  std::string challenge = codeChallenge(*verifier);
  // Stored only once both values exist, so a failed random read leaves no half-filled sign-in
  // behind. The verifier stays here for the exchange; the URL carries just its challenge.
  pkce_ = {*state, *verifier};

  const core::URL& base = client_->BaseURL();
  std::string redirectURI = fmt::format("{}://{}", product::kDeepLinkScheme, product::kDeepLinkHost);
  std::string device = fmt::format("file-migration-agent ({})", hostnameSafe());

  core::Values params;
  params.Set("client_id", std::string(authclient::kClientID));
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

  core::Values fragmentParams;
  // The whole authorize URL becomes a single value, so it is encoded a second time; otherwise the
  // & between its own parameters would end redirect_url early.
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

// Works on a copy of the pending sign-in, so mu_ is not held during the exchange.
core::Status Service::HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                             const std::string& state) {
  pkceState pending;
  {
    core::ReaderLock lk(mu_);
    pending = pkce_;
  }
  // The empty checks matter: with no sign-in pending the stored state is empty, and an answer
  // without a state would otherwise match it. A refusal returns before the reset below, so a stray
  // answer does not end a sign-in that is still waiting.
  if (pending.state.empty() || state.empty() || state != pending.state) {
    return core::Fail(kErrInvalidState);
  }
  auto st = exchangeAuthCodeAndCache(ctx, code, pending.verifier);
  {
    core::WriterLock lk(mu_);
    // Cleared whether the exchange worked or not, so a retry has to begin with a new
    // StartPKCELogin.
    pkce_ = {};
  }
  return st;
}

// The event goes out last, once the tokens are obtained and the user is cached. If only the user
// lookup fails, the caller gets that error and no event, although the code has already been
// exchanged.
core::Status Service::exchangeAuthCodeAndCache(const core::ContextPtr& ctx, const std::string& code,
                                               const std::string& verifier) {
  if (!client_) return core::Fail(authclient::kErrClientNotInitialized);
  logging::Debugf("PKCE Exchange: code(len)={}", code.size());
  if (auto st = client_->ExchangeAuthCode(ctx, code, verifier); !st) return st;
  if (auto user = GetAndCacheCurrentUser(ctx); !user) return core::Fail(user.error());
  emit(eventCtx(ctx), kEventCurrentUserSaved);
  return core::Ok();
}

}  // namespace orlank::authservice
