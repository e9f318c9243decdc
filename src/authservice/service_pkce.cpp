// Browser sign-in with a proof key.
//
// The service's own variant: the code challenge is the SHA-256 digest of the
// verifier written as 64 lowercase hex digits (not base64url), the method is
// "s256", and the login URL hands the whole authorize URL to the web
// application's login route inside its fragment.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "authservice/emit.h"
#include "authservice/service.h"
#include "core/url.h"
#include "product/product.h"

namespace orlank::authservice {
namespace {

std::string hexEncode(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

// The hex SHA-256 of the verifier's ASCII characters.
std::string codeChallenge(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return hexEncode(digest, len);
}

core::Status systemRandom(std::span<unsigned char> buf) {
  if (buf.size() > static_cast<size_t>(INT_MAX)) return core::Fail("random request too large");
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return core::Fail("crypto/rand: random source failed");
  }
  return core::Ok();
}

core::Result<std::string> systemHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return core::Fail(core::ErrnoError(errno));
  return std::string(buf);
}

}  // namespace

core::Result<std::string> Service::generateRandomHex(size_t n) const {
  std::vector<unsigned char> buf(n);
  auto st = opts_.randomBytes ? opts_.randomBytes(buf) : systemRandom(buf);
  if (!st) return core::Fail(st.error());
  return hexEncode(buf.data(), buf.size());
}

std::string Service::hostnameSafe() const {
  auto h = opts_.hostname ? opts_.hostname() : systemHostname();
  if (!h || h->empty()) return "unknown";
  return *h;
}

core::Result<std::string> Service::StartPKCELogin(const core::ContextPtr&) {
  std::unique_lock lk(mu_);
  if (!client_ || client_->BaseURL().host.empty()) return core::Fail(authclient::kErrClientNotInitialized);

  if (!pkce_.state.empty()) {
    logging::Debugf("PKCE flow already in progress (state={}), resetting state", pkce_.state);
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

core::Status Service::HandlePKCEAuthResponse(const core::ContextPtr& ctx, const std::string& code,
                                             const std::string& state) {
  pkceState pending;
  {
    std::shared_lock lk(mu_);
    pending = pkce_;
  }
  if (pending.state.empty() || state.empty() || state != pending.state) {
    return core::Fail(kErrInvalidState);
  }
  auto st = exchangeAuthCodeAndCache(ctx, code, pending.verifier);
  {
    std::unique_lock lk(mu_);
    pkce_ = {};
  }
  return st;
}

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
