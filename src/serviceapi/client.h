// Client: the agent's only road to the cloud service's API.
//
// It resolves API paths against the service base URL, adds the common
// headers, attaches the bearer access token, decodes JSON answers and, when
// the service answers 401, renews the access token with the stored refresh
// token and repeats the request once, marked with
// "X-Orlank-Retry-After-Refresh: 1". The access token lives in memory only;
// the refresh token lives in a platform::CredentialStore under
// ("OrlankFileMigration", "refresh_token") so a signed-in user stays signed in
// across restarts.
//
// Transport (http::Transport, libcurl underneath): one easy handle per
// request, a share handle per Client for the in-memory cookie jar and the
// connection cache; redirects are never
// followed (a 3xx comes back as the response); every request is bounded by
// kRequestTimeout (connection, headers and body) and by its Context; proxies
// come from the environment (http_proxy, https_proxy, no_proxy); TLS peers
// are always verified. Every response body is read to its end, so the
// connection goes back to the cache.
//
// Ownership and threads: the account service owns the process's one Client
// (as a shared_ptr) and hands it to the poller, supervisor and work runner.
// Every operation may be called from any thread at the same time. Token
// refreshes run one at a time under refreshMu, the only lock held across a
// request. The access token is guarded by its own lock, so reads never tear.
//
// Errors: transport and request-building failures come back as a failed
// Reply. An answer of any status comes back as an http::Answer once its body
// was read and (when asked for) decoded; callers judge its status with
// http::Classify. A body that does not decode gives the answer with the
// decoding error as its bodyErr.
//
// Logging: ORLANK_AUTH_DEBUG=1 adds "AuthClient: ..." lines to the plain
// logger. Tokens, codes, verifiers, the client secret and form contents are
// never logged.
//
// Tests: pass WithCredentialStore(platform::NewMemoryCredentialStore()) (or
// set ORLANK_CREDENTIAL_STORE=memory), otherwise New opens the user's real
// keyring or credential file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serviceapi/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/url.h"
#include "http/answer.h"

namespace orlank::platform {
class CredentialStore;
}

namespace orlank::serviceapi {

inline constexpr std::string_view kClientID = "orlank_migration_agent";
inline constexpr std::string_view kUserAgent = "file-migration-agent/1.0";
inline constexpr std::string_view kAcceptHeader = "application/json, text/json, */*;q=0.1";
inline constexpr std::string_view kRetryAfterRefreshHeader = "X-Orlank-Retry-After-Refresh";
inline constexpr std::string_view kCredentialService = "OrlankFileMigration";
inline constexpr std::string_view kCredentialAccount = "refresh_token";
inline constexpr std::string_view kTokenPath = "/wg/token";
inline constexpr std::string_view kCurrentUserPath = "/wg/users/0";
inline constexpr std::string_view kAgentsPath = "/api/cme/agents";
// The overall limit of one request: connection, headers and body.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// For callers holding a client pointer that may be empty ("no client").
inline const core::Sentinel kErrClientNotInitialized{"auth client not initialized"};

// An answer whose JSON does not fit the record: a value of the wrong type, or
// a fraction or an out-of-range number in an integer field. The text names
// the field ("... (key extract.files)").
inline const core::Sentinel kErrRecordMismatch{"json: cannot decode answer"};

// The deployment's default service base URL (build setting ORLANK_DEFAULT_BASE_URL).
std::string DefaultBaseURL();
// ORLANK_BASE_URL when set and not empty, else DefaultBaseURL().
std::string BaseURLFromEnv();
// The OAuth client secret: ORLANK_CLIENT_SECRET from the environment when set
// and not empty, else the build setting of the same name. Never log it.
std::string ClientSecretFromEnv();

// Extra request headers, name to value.
using Headers = std::map<std::string, std::string>;

// The outcome of a request: the answer, or the failure when none arrived
// (transport, time-out, cancellation, a request that could not be built).
// An answer whose body did not decode carries that error as bodyErr and its
// body at the default value; callers judge the status with http::Classify.
template <class T>
using Reply = core::Result<http::Answer<T>>;

class Client;
// Adjusts a client while New makes it; the first failing option stops New.
using Option = std::function<core::Status(Client&)>;

// Parses raw as the base URL; fails with the parser's error.
Option WithBaseURL(std::string raw);
// The refresh-token store (default: platform::OpenDefaultCredentialStore()).
Option WithCredentialStore(std::shared_ptr<platform::CredentialStore> store);
// The client secret for the token endpoint (default: ClientSecretFromEnv()).
Option WithClientSecret(std::string secret);
// The per-request limit (default kRequestTimeout); tests shorten it.
Option WithRequestTimeout(std::chrono::milliseconds limit);

class Client {
 public:
  // Applies the options in order, then requires a base URL ("BaseURL is
  // required") and sets BasicHeader from the client ID and secret.
  static core::Result<std::shared_ptr<Client>> New(std::vector<Option> options = {});
  // New with WithBaseURL(BaseURLFromEnv()) appended (it wins), followed by one
  // RefreshAccessToken with a background context whose result is ignored: a
  // refresh token stored by an earlier run signs the client in at once.
  static core::Result<std::shared_ptr<Client>> NewFromEnv(std::vector<Option> options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Only scheme, user information and host are used; API paths replace the path.
  const core::URL& BaseURL() const { return baseURL_; }
  // "Basic " + base64(client ID ":" client secret), for the token endpoint.
  const std::string& BasicHeader() const { return basicHeader_; }

  // ---- requests -----------------------------------------------------------

  // Sends body (when given) as compact JSON. path is an API path, optionally
  // with "?query", both already percent-encoded. headers (may be null) are set
  // last under their canonical names, so an extra Authorization replaces the
  // bearer. With decode the answer's body is decoded as JSON (an empty body
  // leaves it null); without, it stays null and is never looked at. A 401 on
  // any path but "/wg/token", on a request not already marked, triggers one
  // refresh and one marked repeat; when the refresh does not go through, the
  // 401 comes back marked unrenewed (http::Answer).
  Reply<core::Json> DoJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                           const core::Json* body, const Headers* headers, bool decode = false);
  // The same with an application/x-www-form-urlencoded body (names sorted).
  // No bearer header on any request to "/wg/token".
  Reply<core::Json> DoForm(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                           const core::Values* form, const Headers* headers, bool decode = false);

  // ---- tokens -------------------------------------------------------------

  // Exchanges the stored refresh token for a new access token (and stores a
  // rotated refresh token). Runs under refreshMu from start to end.
  // "no refresh_token available[: cause]", "refresh response missing
  // access_token", "refresh_token exchange failed: <status text>" (status as
  // http::HTTPError); a 400 or 401 answer deletes the stored refresh token.
  core::Status RefreshAccessToken(const core::ContextPtr& ctx);
  // Empties the access token and deletes the stored refresh token (a failed
  // deletion is ignored).
  void ClearTokens(const core::ContextPtr& ctx);
  // The access token in memory ("" when signed out).
  std::string AccessToken() const;
  void SetAccessToken(std::string token);

  // ---- endpoints ----------------------------------------------------------
  // Agent IDs travel as one percent-encoded path segment; query values are
  // query-escaped once. Records come back whatever the status; a missing
  // argument fails before anything is sent.

  // GET /api/cme/agents: a JSON array of objects.
  Reply<std::vector<core::Json>> ListAgents(const core::ContextPtr& ctx);
  // POST /api/cme/agents {"action":"register"}.
  Reply<RegisterAgentResponse> RegisterAgent(const core::ContextPtr& ctx);
  // GET /api/cme/agents/<id>; "agentID is required".
  Reply<AgentInstructionResponse> GetAgentInstruction(const core::ContextPtr& ctx, std::string_view agentID);
  // PATCH /api/cme/agents/<id> with the update; the answer is the next instruction.
  Reply<AgentInstructionResponse> PatchAgent(const core::ContextPtr& ctx, std::string_view agentID,
                                             const PatchAgentRequest& req);
  // GET /api/cme/agents/<id>/url?type=<fileType>; "file type is required".
  Reply<PresignURLResponse> GetPresignedURL(const core::ContextPtr& ctx, std::string_view agentID,
                                            std::string_view fileType);
  // ... + "&filename=<fileName>"; "filename is required", "filename must not
  // contain path separators".
  Reply<PresignURLResponse> GetPresignedURLWithFilename(const core::ContextPtr& ctx, std::string_view agentID,
                                                        std::string_view fileType, std::string_view fileName);
  // DELETE /api/cme/agents/<id>; 200 or 204 succeed, any other status fails
  // with "unexpected status <n> from unregister" (status as http::HTTPError).
  core::Status UnregisterAgent(const core::ContextPtr& ctx, std::string_view agentID);
  // POST /wg/token (authorization_code grant with the PKCE verifier); stores
  // the access token in memory and the refresh token, when given, in the store.
  core::Status ExchangeAuthCode(const core::ContextPtr& ctx, std::string_view code,
                                std::string_view verifier);
  // GET /wg/users/0, its body decoded as JSON.
  Reply<core::Json> GetCurrentUser(const core::ContextPtr& ctx);
  // DELETE /wg/token with the bearer token; the body is drained unread.
  Reply<core::Json> Logout(const core::ContextPtr& ctx);
  // GET /wg/users/0, told apart: true on a 2xx answer; false when the user is
  // signed out: no token held (nothing is sent), or a 401 with no refresh
  // token stored (none was held, or the service refused it and it was
  // deleted); an error when the answer
  // proves neither: a transport failure, a status other than 2xx and 401, or
  // a 401 while a refresh token is still stored (its refresh did not get
  // through). The error is the transport's, or "unexpected status <text>".
  core::Result<bool> CheckSignIn(const core::ContextPtr& ctx);

 private:
  friend Option WithBaseURL(std::string raw);
  friend Option WithCredentialStore(std::shared_ptr<platform::CredentialStore> store);
  friend Option WithClientSecret(std::string secret);
  friend Option WithRequestTimeout(std::chrono::milliseconds limit);

  struct Transport;  // libcurl share handle and its locks
  struct Request;

  Client();
  Reply<core::Json> send(const core::ContextPtr& ctx, const Request& req, const Headers* headers, bool decode);
  core::Result<std::string> loadRefreshToken();
  core::Status persistRefreshToken(std::string_view token);
  core::Status clearRefreshToken();

  core::URL baseURL_;
  bool hasBaseURL_ = false;
  std::string clientSecret_;
  std::string basicHeader_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  std::shared_ptr<platform::CredentialStore> store_;
  std::unique_ptr<Transport> transport_;

  mutable core::Mutex tokenMu_;
  std::string accessToken_ GUARDED_BY(tokenMu_);
  core::Mutex refreshMu_ ACQUIRED_BEFORE(tokenMu_);  // serialises refreshes; held across the token request
};

}  // namespace orlank::serviceapi
