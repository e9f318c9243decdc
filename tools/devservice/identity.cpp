/*
 * Keeps browser sessions, authorization codes and tokens in memory, in maps keyed by the SHA-256
 * of each secret. A session's user gets a code from MintCode, ExchangeCode trades it for an access
 * and refresh token pair, and Refresh trades the refresh token for a new pair. Pairs descended
 * from one grant share a family number, which is how a sign-out or a replayed code revokes them
 * together. Helpers ending in Locked expect the caller to hold mu_, which isn't recursive. cfg_ is
 * a copy that no method changes, so userByEmail reads it without the lock.
 */
#include "devservice/identity.h"

#include "devservice/crypto.h"

namespace orlank::devservice {
namespace {

constexpr size_t kMaxGrantHistory = 200;

core::Error oauthError(std::string code, std::string text, int status = 400) {
  return core::Error(std::move(text)).WithDetail(OAuthError{std::move(code), status});
}

bool isVerifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Identity::Identity(const Config& cfg) : cfg_(cfg) {}

std::optional<User> Identity::userByEmail(std::string_view email) const {
  for (const auto& u : cfg_.users) {
    if (u.email == email) return u;
  }
  return std::nullopt;
}

std::optional<std::string> Identity::SignIn(std::string_view email, std::string_view password) {
  auto user = userByEmail(email);
  // Compare against a dummy when the user is unknown so both failures cost the same.
  bool ok = ConstantTimeEqual(SHA256Hex(password), SHA256Hex(user ? user->password : "\x01"));
  // Both tests are needed: for an unknown user the password "\x01" would match the dummy and make
  // ok true.
  if (!user || !ok) return std::nullopt;
  std::string id = RandomHex(24);
  std::lock_guard lk(mu_);
  sessions_[SHA256Hex(id)] = Session{user->email, RandomHex(16)};
  return id;
}

std::string Identity::SignInFirstUser() {
  std::string id = RandomHex(24);
  std::lock_guard lk(mu_);
  // With no users configured the session has an empty e-mail, and SessionUser then finds nobody
  // for it.
  sessions_[SHA256Hex(id)] = Session{cfg_.users.empty() ? "" : cfg_.users.front().email, RandomHex(16)};
  return id;
}

std::optional<User> Identity::SessionUser(std::string_view sessionID) const {
  std::string email;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(SHA256Hex(sessionID));
    if (it == sessions_.end()) return std::nullopt;
    // The e-mail is copied out because the iterator may not be used once the lock is released.
    email = it->second.userEmail;
  }
  return userByEmail(email);
}

std::string Identity::SessionCSRF(std::string_view sessionID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(SHA256Hex(sessionID));
  return it == sessions_.end() ? "" : it->second.csrf;
}

std::string Identity::MintCode(const User& user, std::string_view challenge) {
  std::string code = RandomHex(20);
  std::lock_guard lk(mu_);
  // The challenge is stored as given; a malformed one only shows up as a verifier mismatch in
  // ExchangeCode.
  codes_[SHA256Hex(code)] = Code{user.email, std::string(challenge), Clock::now() + cfg_.codeLifetime};
  return code;
}

TokenGrant Identity::issueLocked(const std::string& email, uint64_t family) {
  TokenGrant g;
  g.accessToken = "at_" + RandomHex(24);
  g.refreshToken = "rt_" + RandomHex(24);
  g.expiresInSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(cfg_.accessTokenLifetime).count();
  auto now = Clock::now();
  access_[SHA256Hex(g.accessToken)] = Token{email, family, now + cfg_.accessTokenLifetime};
  refresh_[SHA256Hex(g.refreshToken)] = Token{email, family, now + cfg_.refreshTokenLifetime};
  return g;
}

// Families are numbered from 1, so 0 can stand for "no tokens issued" in a Code.
void Identity::revokeFamilyLocked(uint64_t family) {
  std::erase_if(access_, [&](const auto& kv) { return kv.second.family == family; });
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second.family == family; });
}

void Identity::recordLocked(std::string grant, std::string outcome) {
  grants_.push_back(core::Json{{"grant_type", std::move(grant)}, {"outcome", std::move(outcome)}});
  // Drops the oldest outcome once the list passes its limit, so a long run doesn't grow it without
  // end.
  if (grants_.size() > kMaxGrantHistory) grants_.erase(grants_.begin());
}

core::Result<TokenGrant> Identity::ExchangeCode(std::string_view code, std::string_view verifier) {
  if (code.empty()) return core::Fail(oauthError("invalid_request", "code is required"));
  // These are the PKCE limits, both ends included. The check comes before the lookup, so a
  // malformed verifier doesn't spend the code.
  if (verifier.size() < 43 || verifier.size() > 128 ||
      !std::all_of(verifier.begin(), verifier.end(), isVerifierChar)) {
    std::lock_guard lk(mu_);
    recordLocked("authorization_code", "malformed verifier");
    return core::Fail(oauthError("invalid_request", "code_verifier must be 43 to 128 unreserved characters"));
  }
  std::string digest = SHA256Hex(verifier);
  std::lock_guard lk(mu_);
  auto it = codes_.find(SHA256Hex(code));
  if (it == codes_.end()) {
    recordLocked("authorization_code", "unknown code");
    return core::Fail(oauthError("invalid_grant", "authorization code is invalid"));
  }
  Code& c = it->second;
  // Spent codes stay in the map so that a replay can be told from an unknown code. Family 0 means
  // the first exchange failed and left nothing to revoke.
  if (c.used) {
    if (c.family != 0) revokeFamilyLocked(c.family);
    recordLocked("authorization_code", "code reused");
    return core::Fail(oauthError("invalid_grant", "authorization code was already used"));
  }
  // Marked before the expiry and verifier checks, so a failed attempt spends the code too. Set any
  // later, it would let a caller try one verifier after another.
  c.used = true;
  if (Clock::now() > c.expires) {
    recordLocked("authorization_code", "code expired");
    return core::Fail(oauthError("invalid_grant", "authorization code has expired"));
  }
  if (!ConstantTimeEqual(digest, c.challenge)) {
    recordLocked("authorization_code", "verifier mismatch");
    return core::Fail(oauthError("invalid_grant", "code_verifier does not match the code challenge"));
  }
  // Written through the reference into the stored code, where a later replay finds it.
  c.family = nextFamily_++;
  recordLocked("authorization_code", "ok");
  return issueLocked(c.userEmail, c.family);
}

core::Result<TokenGrant> Identity::Refresh(std::string_view refreshToken) {
  if (refreshToken.empty()) return core::Fail(oauthError("invalid_request", "refresh_token is required"));
  std::lock_guard lk(mu_);
  auto it = refresh_.find(SHA256Hex(refreshToken));
  if (it == refresh_.end()) {
    recordLocked("refresh_token", "unknown or rotated token");
    return core::Fail(oauthError("invalid_grant", "refresh token is invalid"));
  }
  // Copied because the next line destroys the entry. Erasing before the expiry check means an
  // expired token is also gone after one try, and a second try is recorded as unknown.
  Token t = it->second;
  refresh_.erase(it);
  if (Clock::now() > t.expires) {
    recordLocked("refresh_token", "token expired");
    return core::Fail(oauthError("invalid_grant", "refresh token has expired"));
  }
  recordLocked("refresh_token", "ok");
  // The family carries over, so replaying the original code revokes refreshed tokens as well. The
  // earlier access token isn't touched and works until it expires.
  return issueLocked(t.userEmail, t.family);
}

TokenGrant Identity::IssueTokens(const User& user) {
  std::lock_guard lk(mu_);
  return issueLocked(user.email, nextFamily_++);
}

std::optional<User> Identity::UserForAccessToken(std::string_view accessToken) const {
  if (accessToken.empty()) return std::nullopt;
  std::string email;
  {
    std::lock_guard lk(mu_);
    auto it = access_.find(SHA256Hex(accessToken));
    if (it == access_.end() || Clock::now() > it->second.expires) return std::nullopt;
    email = it->second.userEmail;
  }
  return userByEmail(email);
}

// Expiry isn't checked, so a client whose access token has run out can still sign out and take its
// refresh token with it.
bool Identity::RevokeByAccessToken(std::string_view accessToken) {
  std::lock_guard lk(mu_);
  auto it = access_.find(SHA256Hex(accessToken));
  if (it == access_.end()) return false;
  revokeFamilyLocked(it->second.family);
  return true;
}

// Sessions and codes are kept: the browser stays signed in, and a code not yet exchanged can still
// produce tokens.
void Identity::RevokeAll() {
  std::lock_guard lk(mu_);
  access_.clear();
  refresh_.clear();
}

void Identity::ExpireAccessTokens() {
  std::lock_guard lk(mu_);
  // The expiry test is a strict "later than", so the time is set a second back to count at once.
  // Refresh tokens keep theirs, which leaves the client a way to recover.
  auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& kv : access_) kv.second.expires = past;
}

core::Json Identity::State() const {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  // Only the access tokens are filtered by time. The other counts are map sizes, so they include
  // spent codes and expired refresh tokens.
  int liveAccess = 0;
  for (const auto& kv : access_) liveAccess += now <= kv.second.expires ? 1 : 0;
  return core::Json{{"web_sessions", sessions_.size()},
                    {"codes_issued", codes_.size()},
                    {"live_access_tokens", liveAccess},
                    {"refresh_tokens", refresh_.size()},
                    {"grants", grants_}};
}

}  // namespace orlank::devservice
