// The identity side of the stand-in: browser sessions of the web application,
// authorization codes bound to a PKCE challenge, access and refresh tokens.
//
// Identity owns all sign-in state behind one lock; every method may be called
// from any thread. Tokens and codes are kept only as SHA-256 digests, so the
// state dump and a crash report can never show one. Failures of the token
// grants carry an OAuthError detail (RFC 6749 error code and HTTP status).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "devservice/config.h"

namespace orlank::devservice {

struct OAuthError {
  std::string code;  // "invalid_grant", "invalid_request", ...
  int status = 400;
};

struct TokenGrant {
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresInSeconds = 0;
};

class Identity {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Identity(const Config& cfg);

  // Web-application sign-in. Returns a new session id, or nullopt when the
  // e-mail or password is wrong.
  std::optional<std::string> SignIn(std::string_view email, std::string_view password);
  // A session for the first configured user (auto sign-in and tests).
  std::string SignInFirstUser();
  // The user of a live session, or nullopt.
  std::optional<User> SessionUser(std::string_view sessionID) const;
  // The anti-forgery token of a session's approval forms ("" when unknown).
  std::string SessionCSRF(std::string_view sessionID) const;

  // Issues a single-use code for the user, bound to the challenge (64
  // lower-case hex digits) and the redirect URI.
  std::string MintCode(const User& user, std::string_view challenge);
  // authorization_code grant: the code must be live and unused, and the
  // lower-case hex SHA-256 of the verifier must equal its challenge. A code is
  // spent by its first exchange, successful or not; presenting a spent code
  // again also revokes the tokens it produced (RFC 6749 section 4.1.2).
  core::Result<TokenGrant> ExchangeCode(std::string_view code, std::string_view verifier);
  // refresh_token grant with rotation: the presented token stops working.
  core::Result<TokenGrant> Refresh(std::string_view refreshToken);
  // Mints tokens directly (tests that need a signed-in client).
  TokenGrant IssueTokens(const User& user);

  // The user behind a live access token, or nullopt (unknown, expired, revoked).
  std::optional<User> UserForAccessToken(std::string_view accessToken) const;
  // Revokes every token of the grant the access token belongs to (sign-out).
  bool RevokeByAccessToken(std::string_view accessToken);
  // Makes every issued access token expire now (tests of the refresh path).
  void ExpireAccessTokens();
  // Revokes every access and refresh token (a session ended by the service).
  void RevokeAll();

  // Counts and recent grant outcomes, without any secret.
  core::Json State() const;

 private:
  struct Code {
    std::string userEmail;
    std::string challenge;
    Clock::time_point expires;
    bool used = false;
    uint64_t family = 0;  // tokens issued from it, once exchanged
  };
  struct Token {
    std::string userEmail;
    uint64_t family = 0;
    Clock::time_point expires;
  };
  struct Session {
    std::string userEmail;
    std::string csrf;
  };

  std::optional<User> userByEmail(std::string_view email) const;
  TokenGrant issueLocked(const std::string& email, uint64_t family);
  void revokeFamilyLocked(uint64_t family);
  void recordLocked(std::string grant, std::string outcome);

  Config cfg_;
  mutable std::mutex mu_;
  std::map<std::string, Session> sessions_;        // by session-id digest
  std::map<std::string, Code> codes_;              // by code digest
  std::map<std::string, Token> access_;            // by token digest
  std::map<std::string, Token> refresh_;           // by token digest
  uint64_t nextFamily_ = 1;
  core::Json grants_ = core::Json::array();        // recent outcomes
};

}  // namespace orlank::devservice
