/*
 * Talks to the service's HTTP API as a signed-in client: it builds requests, attaches tokens and
 * turns answers into records. Endpoint methods check their arguments, then go through doJSON or
 * doForm into send, which makes the transport call. On a 401, send calls refreshAccessToken, which
 * comes back through doForm and send to the token endpoint, and then repeats the request once. The
 * access token lives in memory under tokenMu_, the refresh token in the credential store;
 * refreshMu_ covers one whole refresh. An HTTP error status is not an error in HTTPResult, so
 * callers must look at the status.
 */
#include "authclient/client.h"


#include <cctype>
#include <cstdlib>

#include "authclient/build_settings.h"
#include "core/crypto.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "http/status.h"
#include "http/transport.h"
#include "logging/logger.h"
#include "platform/credential_store.h"

namespace orlank::authclient {

// Defined here, so that the header needs only a declaration of the nested type; it adds nothing to
// http::Transport.
struct Client::Transport : http::Transport {};

// One call before it is put on the wire. send only reads it, so the same Request serves again for
// the repeat after a token refresh.
struct Client::Request {
  std::string method;
  std::string path;  // as the caller gave it, "?query" included
  // Unset means no body and no Content-Type header; a body that is set but empty still gets the
  // header.
  std::optional<std::string> body;
  std::string contentType;
  // Changes the bearer rule in send and adds " (form)" to its log lines.
  bool form = false;
};

namespace {

constexpr std::string_view kRedacted = "***redacted***";

// The part of an API path before its query.
std::string_view pathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

std::string base64(std::string_view in) { return core::Base64Encode(in); }

// Go's textproto.CanonicalMIMEHeaderKey: "x-orlank-retry" -> "X-Orlank-Retry".
// A name with characters outside a token is left as it is.
std::string canonicalHeaderKey(std::string_view k) {
  // One odd character keeps the whole name unchanged: "x-a(b" stays "x-a(b". The loop variable is
  // unsigned because isalnum is undefined for a negative char.
  for (unsigned char c : k) {
    if (!(std::isalnum(c) || c == '-' || std::string_view("!#$%&'*+.^_`|~").find(static_cast<char>(c)) !=
                                              std::string_view::npos)) {
      return std::string(k);
    }
  }
  std::string out(k);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The letter after each '-' is raised, the others are lowered: "ETAG" gives "Etag", "x-id"
    // gives "X-Id".
    upper = c == '-';
  }
  return out;
}

// A ':' would end the name early, and blanks, control characters or bytes from 0x7F up cannot
// stand in it. send runs this before canonicalHeaderKey.
bool validHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}
// Control characters other than tab would split or inject header lines.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    // The byte is unsigned, so those from 0x80 up pass and UTF-8 text is allowed.
    if ((c < ' ' && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Bytes that cannot stand in a URL path or query as written.
std::string escapeStray(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // '%' is not in this list, so escapes already made by the endpoint methods are not escaped
    // twice: "a%2Fb" stays as it is, while "a b" becomes "a%20b".
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// nlohmann's parse errors end in "; last read: '<text>'", which may hold part
// of a token answer; the decoder's complaint is kept, the text is not.
core::Error decodeError(const core::Error& e) {
  std::string msg = e.Message();
  if (size_t at = msg.find("; last read:"); at != std::string::npos) msg.resize(at);
  return core::Error(std::move(msg));
}

// A type error while turning JSON into a record, worded without nlohmann's tag.
core::Error recordError(const std::exception& ex) {
  std::string what = ex.what();
  // "[json.exception.type_error.302] type must be string" becomes "type must be string"; other
  // exceptions keep their whole text.
  if (what.rfind("[json.exception.", 0) == 0) {
    if (size_t close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
  }
  // The mark lets a caller tell an answer of the wrong shape from a request that failed.
  return core::Error("json: cannot decode answer: " + what).Marked(kErrRecordMismatch);
}

// Top-level keys whose values never reach a debug line.
bool secretKey(std::string_view k) {
  // Names are compared exactly. A new secret field in a JSON body must be added here, or doJSON's
  // debug line will show its value.
  for (std::string_view s : {"password", "orlank_password", "access_token", "refresh_token", "token", "code",
                             "code_verifier", "client_secret"}) {
    if (k == s) return true;
  }
  return false;
}

template <class T>
void decodeRecord(const core::Json& j, RecordResult<T>& r) {
  // An earlier error stays the one reported. Null is what an empty body leaves in the Json; the
  // record then keeps its initial values.
  if (!r.ok() || j.is_null()) return;
  try {
    // get fills a separate T before the assignment, so a throw halfway leaves r.record untouched.
    r.record = j.get<T>();
  } catch (const std::exception& ex) {
    r.err = recordError(ex);
  }
}

// A result with an error and no response, for arguments refused before anything is sent.
template <class T>
RecordResult<T> failed(core::Error e) {
  RecordResult<T> r;
  r.err = std::move(e);
  return r;
}

// The error must be moved over before decodeRecord runs, which skips decoding when one is set. The
// response is kept even if decoding fails, so the caller still has the status.
template <class T>
RecordResult<T> withRecord(HTTPResult&& h, const core::Json& j) {
  RecordResult<T> r;
  r.resp = std::move(h.resp);
  r.err = std::move(h.err);
  decodeRecord(j, r);
  return r;
}

// Escaping keeps an id that contains a '/' within one path segment.
std::string agentPath(std::string_view agentID) {
  return std::string(kAgentsPath) + "/" + core::PathEscape(agentID);
}

}  // namespace

std::string DefaultBaseURL() { return build::kDefaultBaseURL; }

// A variable that is set but empty counts as unset.
std::string BaseURLFromEnv() {
  const char* v = std::getenv("ORLANK_BASE_URL");
  return v != nullptr && *v != '\0' ? std::string(v) : DefaultBaseURL();
}

// Same rule as BaseURLFromEnv. New calls this before the options run, so WithClientSecret wins
// over the environment.
std::string ClientSecretFromEnv() {
  const char* v = std::getenv("ORLANK_CLIENT_SECRET");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(build::kClientSecret);
}

// Takes the first match, ignoring ASCII case; a missing header and an empty one both give "".
std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// The text is parsed when New runs the option, so a bad URL shows up as New's error. Of several
// such options the last one wins.
Option WithBaseURL(std::string raw) {
  return [raw = std::move(raw)](Client& c) -> core::Status {
    auto u = core::ParseURL(raw);
    if (!u) return core::Fail(u.error());
    c.baseURL_ = *u;
    c.hasBaseURL_ = true;
    return core::Ok();
  };
}

// A null store counts as none given, and New then opens the default one.
Option WithCredentialStore(std::shared_ptr<platform::CredentialStore> store) {
  return [store = std::move(store)](Client& c) -> core::Status {
    c.store_ = store;
    return core::Ok();
  };
}

// Takes effect because New builds basicHeader_ only after the options have run.
Option WithClientSecret(std::string secret) {
  return [secret = std::move(secret)](Client& c) -> core::Status {
    c.clientSecret_ = secret;
    return core::Ok();
  };
}

// The limit goes into each wire request. A call answered with 401 can make three of them, the
// call, the refresh and the repeat, so 30 s here may mean up to 90 s in all.
Option WithRequestTimeout(std::chrono::milliseconds limit) {
  return [limit](Client& c) -> core::Status {
    c.timeout_ = limit;
    return core::Ok();
  };
}

Client::Client() = default;
// Needs Transport to be complete, which it is only after its definition above.
Client::~Client() = default;

core::Result<std::shared_ptr<Client>> Client::New(std::vector<Option> options) {
  std::shared_ptr<Client> c(new Client());
  c->transport_ = std::make_unique<Transport>();
  c->clientSecret_ = ClientSecretFromEnv();
  // Options run in order, each over what earlier ones set. The first failure ends construction and
  // the half-built client is dropped.
  for (auto& opt : options) {
    if (!opt) continue;
    if (auto st = opt(*c); !st) return core::Fail(st.error());
  }
  if (!c->hasBaseURL_) return core::Fail("BaseURL is required");
  if (!c->store_) {
    auto store = platform::OpenDefaultCredentialStore();
    if (store) {
      c->store_ = *store;
    } else {
      // The agent still works for this run; the user signs in again next time.
      logging::Printf("AuthClient: credential store unavailable, refresh token kept in memory: {}",
                      store.error().Message());
      c->store_ = platform::NewMemoryCredentialStore();
    }
  }
  // HTTP Basic credentials, the base64 of "id:secret": "a:b" gives "Basic YTpi". Computed once,
  // after the options, so a later change of clientSecret_ would not reach it.
  c->basicHeader_ = "Basic " + base64(std::string(kClientID) + ":" + c->clientSecret_);
  return c;
}

// Makes a network call before returning if a refresh token is stored. A failure of that call is
// dropped: the client comes back without an access token, and a later 401 tries the refresh again.
core::Result<std::shared_ptr<Client>> Client::NewFromEnv(std::vector<Option> options) {
  // Added last, so the URL from the environment, or the default, replaces one the caller passed.
  options.push_back(WithBaseURL(BaseURLFromEnv()));
  auto c = New(std::move(options));
  if (!c) return c;
  // Signs in from a refresh token stored by an earlier run; none, nothing sent.
  (void)(*c)->refreshAccessToken(core::Background());
  return c;
}

// body, headers and out may be null. *out stays untouched when the answer is empty, and a JSON
// body is parsed into it whatever the status.
HTTPResult Client::doJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                          const core::Json* body, const Headers* headers, core::Json* out) {
  Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  if (body != nullptr) {
    req.body = core::Marshal(*body);
    req.contentType = "application/json";
    if (logging::AuthDebugEnabled() && body->is_object()) {
      // Redaction works on a copy; req.body already holds the real values.
      core::Json shown = *body;
      for (auto it = shown.begin(); it != shown.end(); ++it) {
        if (secretKey(it.key())) it.value() = kRedacted;
      }
      logging::Debugf("AuthClient: Request body (redacted): {}", core::Marshal(shown));
    }
  }
  return send(ctx, req, headers, out);
}

// Like doJSON with a URL-encoded body. The debug line here leaves out the values, since token
// calls carry codes and refresh tokens.
HTTPResult Client::doForm(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                          const core::Values* form, const Headers* headers, core::Json* out) {
  Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.form = true;
  if (form != nullptr) {
    req.body = form->Encode();
    req.contentType = "application/x-www-form-urlencoded";
    logging::Debugf("AuthClient: Form body (redacted potential secrets)");
  }
  return send(ctx, req, headers, out);
}

// The result has one of three shapes: an error alone when no request succeeded, a response alone
// for any status, or both when the body is not JSON. The caller's headers are set last, so they
// replace the defaults.
HTTPResult Client::send(const core::ContextPtr& ctx, const Request& req, const Headers* headers,
                        core::Json* out) {
  const std::string_view sfx = req.form ? " (form)" : "";
  const bool debug = logging::AuthDebugEnabled();

  // Resolve against the base URL: its scheme, user information and host, the
  // caller's path and query as written.
  const std::string_view rawPath = pathOnly(req.path);
  const std::string_view rawQuery =
      rawPath.size() < req.path.size() ? std::string_view(req.path).substr(rawPath.size() + 1) : std::string_view();
  // Kept apart from rawQuery because "/a?" has an empty query whose '?' must still be sent.
  const bool hasQuery = rawPath.size() < req.path.size();
  std::string url = baseURL_.scheme + "://";
  if (!baseURL_.user.empty()) {
    const std::string& u = baseURL_.user;
    // Splits at the first ':' only, so "u:p:q" is user "u" with password "p:q". The parts are
    // escaped separately to keep the dividing ':' as it is.
    const size_t colon = u.find(':');
    url += core::PathEscape(u.substr(0, colon));
    if (colon != std::string::npos) url += ":" + core::PathEscape(u.substr(colon + 1));
    url += "@";
  }
  url += baseURL_.host;
  url += escapeStray(rawPath);
  if (hasQuery) url += "?" + escapeStray(rawQuery);
  if (debug) logging::Debugf("AuthClient: {} {}{}", req.method, url, sfx);

  // Prefix for the errors below, in the style of Go: "GET" becomes "Get", followed by the quoted
  // URL.
  const std::string op = fmt::format("{}{} {}", req.method.empty() ? "" : std::string(1, req.method[0]),
                                     core::ToLowerASCII(req.method.size() > 1 ? req.method.substr(1) : ""),
                                     core::Quote(url));
  if (baseURL_.scheme != "http" && baseURL_.scheme != "https") {
    return HTTPResult{std::nullopt, core::Wrap(op, core::Errorf("unsupported protocol scheme {}", core::Quote(baseURL_.scheme)))};
  }
  if (baseURL_.host.empty()) return HTTPResult{std::nullopt, core::Wrap(op, core::Error("no Host in request URL"))};

  // Header set: each name once, later settings replace earlier ones.
  std::vector<std::pair<std::string, std::string>> hdrs;
  // Names are compared exactly, so a caller's name goes through canonicalHeaderKey first:
  // "authorization" then replaces "Authorization" instead of standing beside it.
  auto set = [&](std::string name, std::string value) {
    for (auto& h : hdrs) {
      if (h.first == name) {
        h.second = std::move(value);
        return;
      }
    }
    hdrs.emplace_back(std::move(name), std::move(value));
  };
  if (req.body) set("Content-Type", req.contentType);
  set("Accept", std::string(kAcceptHeader));
  set("User-Agent", std::string(kUserAgent));
  const bool tokenEndpoint = rawPath == kTokenPath;
  // Token exchanges bring their own Basic header and get no bearer token; Logout, a JSON DELETE on
  // the same path, does get one.
  const bool noBearer = req.form ? tokenEndpoint : (tokenEndpoint && req.method == "POST");
  if (!noBearer) {
    // Read anew on each pass, so the repeat after a refresh carries the new token.
    std::string token = AccessToken();
    if (!token.empty()) set("Authorization", "Bearer " + token);
  }
  bool marked = false;
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      if (!validHeaderName(name)) {
        return HTTPResult{std::nullopt, core::Errorf("net/http: invalid header field name {}", core::Quote(name))};
      }
      if (!validHeaderValue(value)) {
        return HTTPResult{std::nullopt, core::Errorf("net/http: invalid header field value for {}", core::Quote(name))};
      }
      if (debug && name == "Authorization" && !value.empty()) {
        logging::Debugf("AuthClient: Header {}: {}", name, kRedacted);
      }
      // Present when this is already the repeat after a refresh. It is sent on the wire like any
      // other header.
      if (core::EqualFoldASCII(name, kRetryAfterRefreshHeader) && value == "1") marked = true;
      set(canonicalHeaderKey(name), value);
    }
  }

  http::Request wire;
  wire.method = req.method;
  wire.url = url;
  wire.headers = std::move(hdrs);
  wire.body = req.body;
  wire.timeout = timeout_;
  auto got = transport_->Do(ctx ? ctx : core::Background(), wire);
  if (!got) return HTTPResult{std::nullopt, got.error()};
  http::Response& w = *got;
  if (debug) logging::Debugf("AuthClient: Response {} {} -> {}{}", req.method, url, w.status, sfx);
  if (debug && http::IsRedirect(w.status)) {
    for (const auto& [k, v] : w.headers) {
      if (core::EqualFoldASCII(k, "Location")) logging::Debugf("AuthClient: Redirect -> {}", v);
    }
  }

  // The answer's parts are moved out of w here. Later lines read the headers through resp and take
  // only the status from w.
  Response resp;
  resp.StatusCode = w.status;
  resp.Status = std::move(w.statusText);
  resp.Header = std::move(w.headers);
  std::string bodyText = std::move(w.body);  // already read to its end

  // Without the tokenEndpoint test, a 401 to the refresh itself would enter refreshAccessToken
  // again while refreshMu_ is held. If the refresh fails, the first 401 goes to the caller.
  if (w.status == 401 && !tokenEndpoint && !marked) {
    if (refreshAccessToken(ctx)) {
      // The mark limits the repeat to one: 401, refresh, 401 again hands the second 401 to the
      // caller.
      Headers again = headers != nullptr ? *headers : Headers{};
      again[std::string(kRetryAfterRefreshHeader)] = "1";
      return send(ctx, req, &again, out);
    }
  }

  // Without out the body is not parsed, so a status-only call cannot fail on an answer that is not
  // JSON.
  if (out == nullptr) {
    if (debug && !http::IsSuccess(w.status)) {
      logging::Debugf("AuthClient: Non-2xx response without body read (status={}) for {} {}{}", w.status,
                      req.method, url, sfx);
    }
    return HTTPResult{std::move(resp), std::nullopt};
  }
  // An empty body is no error, as with a 204; *out keeps the null the endpoint methods start with.
  if (bodyText.empty()) {
    if (debug && !http::IsSuccess(w.status)) {
      logging::Debugf("AuthClient: Empty response body (status={}) for {} {}{}", w.status, req.method, url, sfx);
    }
    return HTTPResult{std::move(resp), std::nullopt};
  }
  auto parsed = core::ParseJSON(bodyText);
  if (!parsed) {
    if (req.form) {
      if (debug) logging::Debugf("AuthClient: Non-JSON response (status={}): {}", w.status, bodyText);
    } else if (debug) {
      logging::Debugf("AuthClient: Non-JSON response (status={}, ct={}): {}", w.status,
                      resp.HeaderValue("Content-Type"), bodyText);
    } else {
      logging::Printf("AuthClient: Non-JSON response (status={}, ct={}): {}", w.status,
                      resp.HeaderValue("Content-Type"), core::Quote(std::string_view(bodyText).substr(0, 200)));
    }
    // The response goes along with the error, so the caller can still read the status.
    return HTTPResult{std::move(resp), decodeError(parsed.error())};
  }
  *out = std::move(*parsed);
  return HTTPResult{std::move(resp), std::nullopt};
}

// Trades the stored refresh token for a new access token. The lock is held from loading to
// storing, so two calls on this client do not send the same token at once, and a waiting one loads
// what the first left in the store. Lock order is refreshMu_, then tokenMu_.
core::Status Client::refreshAccessToken(const core::ContextPtr& ctx) {
  core::MutexLock lk(refreshMu_);
  auto stored = loadRefreshToken();
  if (!stored) return core::Fail(core::Wrap("no refresh_token available", stored.error()));
  if (stored->empty()) return core::Fail("no refresh_token available");

  core::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", *stored);
  Headers h{{"Authorization", basicHeader_}};
  core::Json answer;
  auto r = doForm(ctx, "POST", kTokenPath, &form, &h, &answer);
  // After a transport failure the stored token stays, so a later try can still succeed.
  if (!r.ok()) return core::Fail(*r.err);

  const int status = r.StatusCode();
  if (http::IsSuccess(status)) {
    // The checks come first because operator[] on a non-const Json adds a missing key and throws
    // on a list or string.
    const core::Json* at = answer.is_object() && answer.contains("access_token") ? &answer["access_token"] : nullptr;
    if (at == nullptr || !at->is_string() || at->get_ref<const std::string&>().empty()) {
      return core::Fail("refresh response missing access_token");
    }
    // Set before the rotated token is stored, so a failing store does not cost this run its
    // sign-in.
    SetAccessToken(at->get<std::string>());
    if (answer.contains("refresh_token") && answer["refresh_token"].is_string()) {
      const auto& rotated = answer["refresh_token"].get_ref<const std::string&>();
      // The service rotates refresh tokens; a failed store keeps the old one.
      if (!rotated.empty() && rotated != *stored) (void)persistRefreshToken(rotated);
    }
    return core::Ok();
  }
  // Only these refusals drop the stored token; a 503 leaves it for the next try. CheckSignIn looks
  // at whether a token is still stored.
  if (status == 400 || status == 401) (void)clearRefreshToken();
  return core::Fail(http::StatusError(status, fmt::format("refresh_token exchange failed: {}", r.resp->Status)));
}

// Local only: no request is sent and the context is unused. Logout is the call that goes to the
// service.
void Client::ClearTokens(const core::ContextPtr&) {
  SetAccessToken("");
  (void)clearRefreshToken();
}

// Returns a copy, since a reference would be read after the lock is released.
std::string Client::AccessToken() const {
  core::MutexLock lk(tokenMu_);
  return accessToken_;
}

// An empty token means none: HasAccessToken turns false and send leaves the header out.
void Client::SetAccessToken(std::string token) {
  core::MutexLock lk(tokenMu_);
  accessToken_ = std::move(token);
}

bool Client::HasAccessToken() const {
  core::MutexLock lk(tokenMu_);
  return !accessToken_.empty();
}

// New makes sure store_ is set. Load, save and delete must use the same service and account pair,
// or they would touch different entries.
core::Result<std::string> Client::loadRefreshToken() {
  return store_->Load(kCredentialService, kCredentialAccount);
}

core::Status Client::persistRefreshToken(std::string_view token) {
  return store_->Save(kCredentialService, kCredentialAccount, token);
}

core::Status Client::clearRefreshToken() { return store_->Delete(kCredentialService, kCredentialAccount); }

// ---- endpoints -------------------------------------------------------------

RecordResult<std::vector<core::Json>> Client::ListAgents(const core::ContextPtr& ctx) {
  core::Json out;
  auto h = doJSON(ctx, "GET", kAgentsPath, nullptr, nullptr, &out);
  RecordResult<std::vector<core::Json>> r;
  r.resp = std::move(h.resp);
  r.err = std::move(h.err);
  if (!r.ok() || out.is_null()) return r;
  // An error body such as {"error":"x"} ends here with "got object"; the status is still in
  // r.resp.
  if (!out.is_array()) {
    r.err = core::Errorf("json: cannot decode answer: want a list of agents, got {}", out.type_name());
    return r;
  }
  // Items stay raw JSON, so one agent of an unexpected shape does not fail the whole list.
  for (auto& item : out) r.record.push_back(std::move(item));
  return r;
}

RecordResult<RegisterAgentResponse> Client::RegisterAgent(const core::ContextPtr& ctx) {
  core::Json body = core::Json::object();
  body["action"] = ActionRegister;
  core::Json out;
  auto h = doJSON(ctx, "POST", kAgentsPath, &body, nullptr, &out);
  return withRecord<RegisterAgentResponse>(std::move(h), out);
}

RecordResult<AgentInstructionResponse> Client::GetAgentInstruction(const core::ContextPtr& ctx,
                                                                   std::string_view agentID) {
  // An empty id would make a path that ends in "/" and names no agent.
  if (agentID.empty()) return failed<AgentInstructionResponse>(core::Error("agentID is required"));
  core::Json out;
  auto h = doJSON(ctx, "GET", agentPath(agentID), nullptr, nullptr, &out);
  return withRecord<AgentInstructionResponse>(std::move(h), out);
}

RecordResult<AgentInstructionResponse> Client::PatchAgent(const core::ContextPtr& ctx, std::string_view agentID,
                                                          const PatchAgentRequest& req) {
  if (agentID.empty()) return failed<AgentInstructionResponse>(core::Error("agentID is required"));
  // Converted by to_json for PatchAgentRequest, which leaves out an empty message or upload key.
  core::Json body = req;
  core::Json out;
  auto h = doJSON(ctx, "PATCH", agentPath(agentID), &body, nullptr, &out);
  return withRecord<AgentInstructionResponse>(std::move(h), out);
}

RecordResult<PresignURLResponse> Client::GetPresignedURL(const core::ContextPtr& ctx, std::string_view agentID,
                                                         std::string_view fileType) {
  if (agentID.empty()) return failed<PresignURLResponse>(core::Error("agentID is required"));
  if (fileType.empty()) return failed<PresignURLResponse>(core::Error("file type is required"));
  core::Json out;
  // The type is escaped so that an '&' in it cannot begin another parameter.
  auto h = doJSON(ctx, "GET", fmt::format("{}/url?type={}", agentPath(agentID), core::QueryEscape(fileType)),
                  nullptr, nullptr, &out);
  return withRecord<PresignURLResponse>(std::move(h), out);
}

RecordResult<PresignURLResponse> Client::GetPresignedURLWithFilename(const core::ContextPtr& ctx,
                                                                     std::string_view agentID,
                                                                     std::string_view fileType,
                                                                     std::string_view fileName) {
  if (agentID.empty()) return failed<PresignURLResponse>(core::Error("agentID is required"));
  if (fileType.empty()) return failed<PresignURLResponse>(core::Error("file type is required"));
  if (fileName.empty()) return failed<PresignURLResponse>(core::Error("filename is required"));
  // Checked on the raw name, before escaping: "a/b.zip" is refused, "b.zip" goes through.
  if (fileName.find_first_of("/\\") != std::string_view::npos) {
    return failed<PresignURLResponse>(core::Error("filename must not contain path separators"));
  }
  core::Json out;
  auto h = doJSON(ctx, "GET",
                  fmt::format("{}/url?type={}&filename={}", agentPath(agentID), core::QueryEscape(fileType),
                              core::QueryEscape(fileName)),
                  nullptr, nullptr, &out);
  return withRecord<PresignURLResponse>(std::move(h), out);
}

core::Status Client::UnregisterAgent(const core::ContextPtr& ctx, std::string_view agentID) {
  if (agentID.empty()) return core::Fail("agentID is required");
  auto h = doJSON(ctx, "DELETE", agentPath(agentID), nullptr, nullptr, nullptr);
  if (!h.ok()) return core::Fail(*h.err);
  const int status = h.StatusCode();
  // Narrower than http::IsSuccess: a 202 is reported as an error here.
  if (status != 200 && status != 204) {
    return core::Fail(http::StatusError(status, fmt::format("unexpected status {} from unregister", status)));
  }
  return core::Ok();
}

// Last step of a PKCE sign-in: sends the code with the plain verifier, then keeps the tokens from
// the answer as refreshAccessToken does.
core::Status Client::ExchangeAuthCode(const core::ContextPtr& ctx, std::string_view code,
                                      std::string_view verifier) {
  core::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  form.Set("code_verifier", std::string(verifier));
  Headers h{{"Authorization", basicHeader_}};
  core::Json answer;
  auto r = doForm(ctx, "POST", kTokenPath, &form, &h, &answer);
  if (!r.ok()) return core::Fail(*r.err);
  logging::Debugf("PKCE Exchange Response: status={}", r.StatusCode());
  if (!http::IsSuccess(r.StatusCode())) {
    return core::Fail(
        http::StatusError(r.StatusCode(), fmt::format("authorization_code exchange failed: {}", r.resp->Status)));
  }
  // An empty body passes this test and ends below as "missing access_token"; a list ends here with
  // its type named.
  if (!answer.is_null() && !answer.is_object()) {
    return core::Fail(core::Wrap("token response parse error",
                                 core::Errorf("json: cannot decode answer: want an object, got {}", answer.type_name())));
  }
  const core::Json* at = answer.is_object() && answer.contains("access_token") ? &answer["access_token"] : nullptr;
  if (at == nullptr || !at->is_string() || at->get_ref<const std::string&>().empty()) {
    return core::Fail("token response missing access_token");
  }
  SetAccessToken(at->get<std::string>());
  // An answer without a refresh token leaves one stored earlier in place. A failed store is only
  // logged: the sign-in still holds for this run.
  if (answer.contains("refresh_token") && answer["refresh_token"].is_string() &&
      !answer["refresh_token"].get_ref<const std::string&>().empty()) {
    if (auto st = persistRefreshToken(answer["refresh_token"].get_ref<const std::string&>()); !st) {
      logging::Debugf("AuthClient: failed persisting refresh token: {}", st.error().Message());
    }
  }
  return core::Ok();
}

// The status is not judged, so a JSON error body lands in target too.
HTTPResult Client::GetCurrentUser(const core::ContextPtr& ctx, core::Json* target) {
  return doJSON(ctx, "GET", kCurrentUserPath, nullptr, nullptr, target);
}

// A 401 is not followed by a refresh, because this is the token path. The local tokens stay until
// ClearTokens.
HTTPResult Client::Logout(const core::ContextPtr& ctx) {
  return doJSON(ctx, "DELETE", kTokenPath, nullptr, nullptr, nullptr);
}

// Any failure gives false, so offline and signed out look the same; CheckSignIn keeps them apart.
bool Client::CheckLoginStatus(const core::ContextPtr& ctx) {
  auto h = doJSON(ctx, "GET", kCurrentUserPath, nullptr, nullptr, nullptr);
  return h.ok() && http::IsSuccess(h.StatusCode());
}

// True means the service accepted the session, false that there is none, an error that it could
// not be told. With only a stored refresh token the request goes out without a bearer token, and a
// 401 then leads to the refresh and repeat in send.
core::Result<bool> Client::CheckSignIn(const core::ContextPtr& ctx) {
  // Loaded anew on each call, because send may have deleted the token in between. A failed load
  // counts as no token.
  auto storedRefreshToken = [this] {
    auto stored = loadRefreshToken();
    return stored && !stored->empty();
  };
  // Without any token there is no session to ask the service about.
  if (!HasAccessToken() && !storedRefreshToken()) return false;
  auto h = doJSON(ctx, "GET", kCurrentUserPath, nullptr, nullptr, nullptr);
  if (!h.resp) return core::Fail(h.err ? *h.err : core::Error("no response"));
  const int status = h.StatusCode();
  if (http::IsSuccess(status)) return true;
  if (status == 401) {
    // A refused refresh deletes the stored token; one still stored means the
    // refresh never got an answer, which says nothing about the session.
    if (!storedRefreshToken()) return false;
  }
  return core::Fail(core::Errorf("unexpected status {}", h.resp->Status.empty() ? std::to_string(status) : h.resp->Status));
}

}  // namespace orlank::authclient
