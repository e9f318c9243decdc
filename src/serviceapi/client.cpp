/*
 * Turns typed calls into HTTP requests and their answers into records, keeping the user signed in
 * along the way. An endpoint method builds a path and body and goes through DoJSON or DoForm into
 * send, which composes the URL and headers, runs the transport and decodes the JSON. On a 401,
 * send calls RefreshAccessToken, which itself comes back through DoForm and send on the token
 * path, where no refresh is started. The shared state is the access token under tokenMu_ and the
 * refresh token in the credential store; the other settings are fixed while New runs.
 */
#include "serviceapi/client.h"


#include <cctype>
#include <cstdlib>

#include "serviceapi/build_settings.h"
#include "core/crypto.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "http/status.h"
#include "http/transport.h"
#include "logging/logger.h"
#include "platform/credential_store.h"

namespace orlank::serviceapi {

// A named type of its own lets the header declare it without including the transport; its
// definition has to stand before the constructor and destructor below.
struct Client::Transport : http::Transport {};

// One request as DoJSON or DoForm describes it. send takes it by const reference and may use it
// twice, so nothing in it may be moved out while sending.
struct Client::Request {
  std::string method;
  std::string path;  // as the caller gave it, "?query" included
  std::optional<std::string> body;
  std::string contentType;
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
  // One character outside the token set, such as the "(" in "a(b", returns the whole name
  // unchanged, before any letter has been altered.
  for (unsigned char c : k) {
    if (!(std::isalnum(c) || c == '-' || std::string_view("!#$%&'*+.^_`|~").find(static_cast<char>(c)) !=
                                              std::string_view::npos)) {
      return std::string(k);
    }
  }
  std::string out(k);
  // The first letter and each letter after a hyphen are raised and the others lowered, so "ACCEPT"
  // and "accept" both become "Accept" and land on the same entry in send's header set.
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Refuses empty names, blanks, control characters, colons and bytes from 0x7F up. This is looser
// than the token set above, so a name can pass here and still be left in its own spelling by
// canonicalHeaderKey.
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
    if ((c < ' ' && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Bytes that cannot stand in a URL path or query as written.
std::string escapeStray(std::string_view s) {
  // A percent sign is passed through, because callers hand in text that is already encoded and
  // "%20" must not become "%2520". Other bytes are split into two hex digits: a space, 0x20, gives
  // "%20", and 0xE9 gives "%E9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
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
  // For example "[json.exception.type_error.302] type must be string" is cut after "] " and leaves
  // "type must be string". The mark added below lets callers recognise a mismatch without
  // comparing text.
  if (what.rfind("[json.exception.", 0) == 0) {
    if (size_t close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
  }
  return core::Error("json: cannot decode answer: " + what).Marked(kErrRecordMismatch);
}

// Top-level keys whose values never reach a debug line.
bool secretKey(std::string_view k) {
  // Names are compared exactly, case included. A new secret field in a JSON body has to be added
  // here, or DoJSON's debug line will show its value.
  for (std::string_view s : {"password", "orlank_password", "access_token", "refresh_token", "token", "code",
                             "code_verifier", "client_secret"}) {
    if (k == s) return true;
  }
  return false;
}

// The answer with its JSON body decoded into the record T. A body that did
// not decode as JSON, or an empty one, leaves the record at its default.
template <class T>
Reply<T> withRecord(Reply<core::Json>&& h) {
  if (!h) return core::Fail(h.error());
  // The body is read from h after the rest of the answer has been handed over, so WithoutBody has
  // to leave it in place. A mismatch is stored in bodyErr instead of failing the reply, which
  // keeps the status available to the caller.
  auto a = http::WithoutBody<T>(std::move(*h));
  if (!a.bodyErr && !h->body.is_null()) {
    try {
      a.body = h->body.get<T>();
    } catch (const std::exception& ex) {
      a.bodyErr = recordError(ex);
    }
  }
  return a;
}

std::string agentPath(std::string_view agentID) {
  return std::string(kAgentsPath) + "/" + core::PathEscape(agentID);
}

}  // namespace

std::string DefaultBaseURL() { return build::kDefaultBaseURL; }

std::string BaseURLFromEnv() {
  const char* v = std::getenv("ORLANK_BASE_URL");
  // A variable that is set but empty counts as not set.
  return v != nullptr && *v != '\0' ? std::string(v) : DefaultBaseURL();
}

std::string ClientSecretFromEnv() {
  const char* v = std::getenv("ORLANK_CLIENT_SECRET");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(build::kClientSecret);
}

Option WithBaseURL(std::string raw) {
  // Parsing waits until New runs the option, so a malformed address makes New fail; WithBaseURL
  // itself has no way to report it.
  return [raw = std::move(raw)](Client& c) -> core::Status {
    auto u = core::ParseURL(raw);
    if (!u) return core::Fail(u.error());
    c.baseURL_ = *u;
    c.hasBaseURL_ = true;
    return core::Ok();
  };
}

Option WithCredentialStore(std::shared_ptr<platform::CredentialStore> store) {
  // A null store leaves store_ empty, and New then opens the default one as if the option had not
  // been given.
  return [store = std::move(store)](Client& c) -> core::Status {
    c.store_ = store;
    return core::Ok();
  };
}

Option WithClientSecret(std::string secret) {
  return [secret = std::move(secret)](Client& c) -> core::Status {
    c.clientSecret_ = secret;
    return core::Ok();
  };
}

Option WithRequestTimeout(std::chrono::milliseconds limit) {
  return [limit](Client& c) -> core::Status {
    c.timeout_ = limit;
    return core::Ok();
  };
}

// Both are defined here and not in the header because unique_ptr<Transport> needs the complete
// Transport type to destroy it.
Client::Client() = default;
Client::~Client() = default;

core::Result<std::shared_ptr<Client>> Client::New(std::vector<Option> options) {
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Client> c(new Client());
  c->transport_ = std::make_unique<Transport>();
  // Read before the options run, so that WithClientSecret replaces the environment's value and not
  // the other way round.
  c->clientSecret_ = ClientSecretFromEnv();
  for (auto& opt : options) {
    // Calling an empty std::function would throw, so an empty option is passed over.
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
  // Has to follow the options, since the header is computed once from the final secret and then
  // reused for each token request.
  c->basicHeader_ = "Basic " + base64(std::string(kClientID) + ":" + c->clientSecret_);
  return c;
}

core::Result<std::shared_ptr<Client>> Client::NewFromEnv(std::vector<Option> options) {
  // Options run in order and the last base URL stays, so appending this one overrides any the
  // caller passed.
  options.push_back(WithBaseURL(BaseURLFromEnv()));
  auto c = New(std::move(options));
  if (!c) return c;
  // Signs in from a refresh token stored by an earlier run; none, nothing sent.
  (void)(*c)->RefreshAccessToken(core::Background());
  return c;
}

Reply<core::Json> Client::DoJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                                 const core::Json* body, const Headers* headers, bool decode) {
  Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  // Without a body, req.body stays unset, and send then adds no Content-Type header.
  if (body != nullptr) {
    req.body = core::Marshal(*body);
    req.contentType = "application/json";
    if (logging::AuthDebugEnabled() && body->is_object()) {
      // Masking works on a copy; the bytes to be sent were already produced from the untouched
      // body. Only the top level is masked, so a secret inside a nested object would show.
      core::Json shown = *body;
      for (auto it = shown.begin(); it != shown.end(); ++it) {
        if (secretKey(it.key())) it.value() = kRedacted;
      }
      logging::Debugf("AuthClient: Request body (redacted): {}", core::Marshal(shown));
    }
  }
  return send(ctx, req, headers, decode);
}

Reply<core::Json> Client::DoForm(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                                 const core::Values* form, const Headers* headers, bool decode) {
  Request req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.form = true;
  // A null form sends no body and no Content-Type, while req.form stays true and still decides how
  // send treats the bearer token.
  if (form != nullptr) {
    req.body = form->Encode();
    req.contentType = "application/x-www-form-urlencoded";
    logging::Debugf("AuthClient: Form body (redacted potential secrets)");
  }
  return send(ctx, req, headers, decode);
}

Reply<core::Json> Client::send(const core::ContextPtr& ctx, const Request& req, const Headers* headers,
                               bool decode) {
  const std::string_view sfx = req.form ? " (form)" : "";
  const bool debug = logging::AuthDebugEnabled();

  // Resolve against the base URL: its scheme, user information and host, the
  // caller's path and query as written.
  const std::string_view rawPath = pathOnly(req.path);
  // For "/a?b=1" the path is the first 2 characters and the query starts at index 3, giving "b=1".
  // hasQuery is kept separately so that "/a?" keeps its question mark although its query is empty.
  const std::string_view rawQuery =
      rawPath.size() < req.path.size() ? std::string_view(req.path).substr(rawPath.size() + 1) : std::string_view();
  const bool hasQuery = rawPath.size() < req.path.size();
  std::string url = baseURL_.scheme + "://";
  if (!baseURL_.user.empty()) {
    const std::string& u = baseURL_.user;
    // Only the first colon divides the name from the password; later ones belong to the password.
    // Both halves are escaped so that an "@" or "/" in them cannot end the user part early.
    const size_t colon = u.find(':');
    url += core::PathEscape(u.substr(0, colon));
    if (colon != std::string::npos) url += ":" + core::PathEscape(u.substr(colon + 1));
    url += "@";
  }
  url += baseURL_.host;
  url += escapeStray(rawPath);
  if (hasQuery) url += "?" + escapeStray(rawQuery);
  if (debug) logging::Debugf("AuthClient: {} {}{}", req.method, url, sfx);

  // Puts the method in title case for error texts: "GET" becomes "Get", followed by the quoted
  // URL.
  const std::string op = fmt::format("{}{} {}", req.method.empty() ? "" : std::string(1, req.method[0]),
                                     core::ToLowerASCII(req.method.size() > 1 ? req.method.substr(1) : ""),
                                     core::Quote(url));
  if (baseURL_.scheme != "http" && baseURL_.scheme != "https") {
    return core::Fail(core::Wrap(op, core::Errorf("unsupported protocol scheme {}", core::Quote(baseURL_.scheme))));
  }
  if (baseURL_.host.empty()) return core::Fail(core::Wrap(op, core::Error("no Host in request URL")));

  // Header set: each name once, later settings replace earlier ones.
  std::vector<std::pair<std::string, std::string>> hdrs;
  // A linear search is enough for a handful of names. It compares exactly, which works because the
  // fixed names are already canonical and the caller's names are made so before they get here.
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
  // A form never carries the bearer to the token path, while a JSON request leaves it out only for
  // POST. Logout is a JSON DELETE on that path and needs the bearer to say which session ends.
  const bool noBearer = req.form ? tokenEndpoint : (tokenEndpoint && req.method == "POST");
  if (!noBearer) {
    std::string token = AccessToken();
    if (!token.empty()) set("Authorization", "Bearer " + token);
  }
  // Set when the caller's headers carry the retry mark, which is how the repeated call below knows
  // that it is the repeat.
  bool marked = false;
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      // Checked before anything is sent; one bad name or value fails the whole request instead of
      // being dropped.
      if (!validHeaderName(name)) {
        return core::Fail(core::Errorf("net/http: invalid header field name {}", core::Quote(name)));
      }
      if (!validHeaderValue(value)) {
        return core::Fail(core::Errorf("net/http: invalid header field value for {}", core::Quote(name)));
      }
      if (debug && name == "Authorization" && !value.empty()) {
        logging::Debugf("AuthClient: Header {}: {}", name, kRedacted);
      }
      if (core::EqualFoldASCII(name, kRetryAfterRefreshHeader) && value == "1") marked = true;
      set(canonicalHeaderKey(name), value);
    }
  }

  http::Request wire;
  wire.method = req.method;
  wire.url = url;
  wire.headers = std::move(hdrs);
  // Copied, not moved, because a 401 sends the same req once more.
  wire.body = req.body;
  // The limit covers one exchange. A call that meets a 401, refreshes and repeats makes three, so
  // with the default of 30 seconds it can last about 90, plus any wait for refreshMu_.
  wire.timeout = timeout_;
  auto got = transport_->Do(ctx ? ctx : core::Background(), wire);
  if (!got) return core::Fail(got.error());
  http::Response& w = *got;
  if (debug) logging::Debugf("AuthClient: Response {} {} -> {}{}", req.method, url, w.status, sfx);
  // Has to run before the headers are moved out of w below.
  if (debug && http::IsRedirect(w.status)) {
    for (const auto& [k, v] : w.headers) {
      if (core::EqualFoldASCII(k, "Location")) logging::Debugf("AuthClient: Redirect -> {}", v);
    }
  }

  http::Answer<core::Json> resp;
  resp.status = w.status;
  resp.statusText = std::move(w.statusText);
  resp.headers = std::move(w.headers);
  std::string bodyText = std::move(w.body);  // already read to its end

  // Excluding the token path is what ends the recursion: a refresh refused with 401 would
  // otherwise refresh again and lock refreshMu_ while this thread holds it. The mark limits other
  // paths to one repeat.
  if (w.status == 401 && !tokenEndpoint && !marked) {
    if (RefreshAccessToken(ctx)) {
      // The caller's headers are copied and the mark added. The nested send reads AccessToken
      // again and so picks up the new bearer, unless the caller supplied an Authorization header,
      // which is repeated as it was.
      Headers again = headers != nullptr ? *headers : Headers{};
      again[std::string(kRetryAfterRefreshHeader)] = "1";
      return send(ctx, req, &again, decode);
    }
    resp.unrenewed = true;
  }

  // The body has been received by now but is dropped, so a caller that did not ask for decoding
  // never sees a bodyErr.
  if (!decode) {
    if (debug && !http::IsSuccess(w.status)) {
      logging::Debugf("AuthClient: Non-2xx response without body read (status={}) for {} {}{}", w.status,
                      req.method, url, sfx);
    }
    return resp;
  }
  // An empty body is not a decoding error: body stays null, and callers that need a record get its
  // defaults.
  if (bodyText.empty()) {
    if (debug && !http::IsSuccess(w.status)) {
      logging::Debugf("AuthClient: Empty response body (status={}) for {} {}{}", w.status, req.method, url, sfx);
    }
    return resp;
  }
  auto parsed = core::ParseJSON(bodyText);
  if (!parsed) {
    if (req.form) {
      if (debug) logging::Debugf("AuthClient: Non-JSON response (status={}): {}", w.status, bodyText);
    } else if (debug) {
      logging::Debugf("AuthClient: Non-JSON response (status={}, ct={}): {}", w.status,
                      resp.Header("Content-Type"), bodyText);
    } else {
      logging::Printf("AuthClient: Non-JSON response (status={}, ct={}): {}", w.status,
                      resp.Header("Content-Type"), core::Quote(std::string_view(bodyText).substr(0, 200)));
    }
    // Text that is not JSON still counts as an answer, so the caller gets the status and headers
    // along with the error.
    resp.bodyErr = decodeError(parsed.error());
    return resp;
  }
  resp.body = std::move(*parsed);
  return resp;
}

core::Status Client::RefreshAccessToken(const core::ContextPtr& ctx) {
  // Taken before the stored token is read: a thread that waited here then loads the token the
  // previous refresh may have rotated, not the one it replaced.
  core::MutexLock lk(refreshMu_);
  auto stored = loadRefreshToken();
  if (!stored) return core::Fail(core::Wrap("no refresh_token available", stored.error()));
  if (stored->empty()) return core::Fail("no refresh_token available");

  core::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", *stored);
  // The token endpoint identifies the client by the Basic header; send adds no bearer to this
  // form.
  Headers h{{"Authorization", basicHeader_}};
  auto r = DoForm(ctx, "POST", kTokenPath, &form, &h, true);
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  const core::Json& answer = r->body;

  const http::AnswerKind kind = http::Classify(http::RequestKind::TokenRefresh, r->status);
  if (kind == http::AnswerKind::Usable) {
    // The const operator[] must not be used with a missing key, hence the contains test first. An
    // empty or non-object answer leaves the pointer null and ends in the error below.
    const core::Json* at = answer.is_object() && answer.contains("access_token") ? &answer["access_token"] : nullptr;
    if (at == nullptr || !at->is_string() || at->get_ref<const std::string&>().empty()) {
      return core::Fail("refresh response missing access_token");
    }
    // Set before the rotated refresh token is stored, so this run has its new access token even
    // when the store fails.
    SetAccessToken(at->get<std::string>());
    // answer is known to be an object here, since an access token was found in it.
    if (answer.contains("refresh_token") && answer["refresh_token"].is_string()) {
      const auto& rotated = answer["refresh_token"].get_ref<const std::string&>();
      // The service rotates refresh tokens; a failed store keeps the old one.
      if (!rotated.empty() && rotated != *stored) (void)persistRefreshToken(rotated);
    }
    return core::Ok();
  }
  // The service refused the token for good; keeping it would only repeat the refusal.
  if (kind == http::AnswerKind::SignInLost) (void)clearRefreshToken();
  return core::Fail(http::StatusError(r->status, fmt::format("refresh_token exchange failed: {}", r->statusText)));
}

void Client::ClearTokens(const core::ContextPtr&) {
  // Memory is emptied first, so requests begun after this carry no bearer even if the store cannot
  // delete its entry.
  SetAccessToken("");
  (void)clearRefreshToken();
}

std::string Client::AccessToken() const {
  core::MutexLock lk(tokenMu_);
  // Returns a copy made under the lock, so the caller can use it while another thread replaces the
  // token.
  return accessToken_;
}

void Client::SetAccessToken(std::string token) {
  core::MutexLock lk(tokenMu_);
  accessToken_ = std::move(token);
}

core::Result<std::string> Client::loadRefreshToken() {
  return store_->Load(kCredentialService, kCredentialAccount);
}

core::Status Client::persistRefreshToken(std::string_view token) {
  return store_->Save(kCredentialService, kCredentialAccount, token);
}

core::Status Client::clearRefreshToken() { return store_->Delete(kCredentialService, kCredentialAccount); }

// ---- endpoints -------------------------------------------------------------

Reply<std::vector<core::Json>> Client::ListAgents(const core::ContextPtr& ctx) {
  auto h = DoJSON(ctx, "GET", kAgentsPath, nullptr, nullptr, true);
  if (!h) return core::Fail(h.error());
  auto r = http::WithoutBody<std::vector<core::Json>>(std::move(*h));
  core::Json& out = h->body;
  // An empty or null answer gives an empty list without an error; an object or any other JSON type
  // is reported through bodyErr.
  if (r.bodyErr || out.is_null()) return r;
  if (!out.is_array()) {
    r.bodyErr = core::Errorf("json: cannot decode answer: want a list of agents, got {}", out.type_name());
    return r;
  }
  for (auto& item : out) r.body.push_back(std::move(item));
  return r;
}

Reply<RegisterAgentResponse> Client::RegisterAgent(const core::ContextPtr& ctx) {
  core::Json body = core::Json::object();
  body["action"] = ActionRegister;
  return withRecord<RegisterAgentResponse>(DoJSON(ctx, "POST", kAgentsPath, &body, nullptr, true));
}

Reply<AgentInstructionResponse> Client::GetAgentInstruction(const core::ContextPtr& ctx, std::string_view agentID) {
  // An empty ID would otherwise produce the path "/api/cme/agents/", which names no agent.
  if (agentID.empty()) return core::Fail("agentID is required");
  return withRecord<AgentInstructionResponse>(DoJSON(ctx, "GET", agentPath(agentID), nullptr, nullptr, true));
}

Reply<AgentInstructionResponse> Client::PatchAgent(const core::ContextPtr& ctx, std::string_view agentID,
                                                   const PatchAgentRequest& req) {
  if (agentID.empty()) return core::Fail("agentID is required");
  // The conversion goes through the record's own JSON mapping, so the fields sent are decided
  // there and not here.
  core::Json body = req;
  return withRecord<AgentInstructionResponse>(DoJSON(ctx, "PATCH", agentPath(agentID), &body, nullptr, true));
}

Reply<PresignURLResponse> Client::GetPresignedURL(const core::ContextPtr& ctx, std::string_view agentID,
                                                  std::string_view fileType) {
  if (agentID.empty()) return core::Fail("agentID is required");
  // Checked here so that "type=" is never sent with an empty value. A value such as "a&b" is
  // escaped below and cannot start a second parameter.
  if (fileType.empty()) return core::Fail("file type is required");
  return withRecord<PresignURLResponse>(
      DoJSON(ctx, "GET", fmt::format("{}/url?type={}", agentPath(agentID), core::QueryEscape(fileType)), nullptr,
             nullptr, true));
}

Reply<PresignURLResponse> Client::GetPresignedURLWithFilename(const core::ContextPtr& ctx, std::string_view agentID,
                                                              std::string_view fileType, std::string_view fileName) {
  if (agentID.empty()) return core::Fail("agentID is required");
  if (fileType.empty()) return core::Fail("file type is required");
  if (fileName.empty()) return core::Fail("filename is required");
  // Both separators are refused on every platform, so only a bare name is passed on, never a
  // folder path.
  if (fileName.find_first_of("/\\") != std::string_view::npos) {
    return core::Fail("filename must not contain path separators");
  }
  return withRecord<PresignURLResponse>(
      DoJSON(ctx, "GET",
             fmt::format("{}/url?type={}&filename={}", agentPath(agentID), core::QueryEscape(fileType),
                         core::QueryEscape(fileName)),
             nullptr, nullptr, true));
}

core::Status Client::UnregisterAgent(const core::ContextPtr& ctx, std::string_view agentID) {
  if (agentID.empty()) return core::Fail("agentID is required");
  // No decoding is requested, so an unexpected body cannot turn a successful removal into an
  // error; the status alone decides.
  auto h = DoJSON(ctx, "DELETE", agentPath(agentID), nullptr, nullptr);
  if (!h) return core::Fail(h.error());
  const int status = h->status;
  if (http::Classify(http::RequestKind::Unregistration, status) != http::AnswerKind::Usable) {
    return core::Fail(http::StatusError(status, fmt::format("unexpected status {} from unregister", status)));
  }
  return core::Ok();
}

core::Status Client::ExchangeAuthCode(const core::ContextPtr& ctx, std::string_view code,
                                      std::string_view verifier) {
  core::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", std::string(code));
  form.Set("code_verifier", std::string(verifier));
  Headers h{{"Authorization", basicHeader_}};
  // A 401 here comes straight back, because send starts no refresh for the token path.
  auto r = DoForm(ctx, "POST", kTokenPath, &form, &h, true);
  if (!r) return core::Fail(r.error());
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  const core::Json& answer = r->body;
  logging::Debugf("PKCE Exchange Response: status={}", r->status);
  if (http::Classify(http::RequestKind::CodeExchange, r->status) != http::AnswerKind::Usable) {
    return core::Fail(
        http::StatusError(r->status, fmt::format("authorization_code exchange failed: {}", r->statusText)));
  }
  // Null is let through, so an empty successful answer is reported as a missing access token
  // rather than as a wrong type.
  if (!answer.is_null() && !answer.is_object()) {
    return core::Fail(core::Wrap("token response parse error",
                                 core::Errorf("json: cannot decode answer: want an object, got {}", answer.type_name())));
  }
  const core::Json* at = answer.is_object() && answer.contains("access_token") ? &answer["access_token"] : nullptr;
  if (at == nullptr || !at->is_string() || at->get_ref<const std::string&>().empty()) {
    return core::Fail("token response missing access_token");
  }
  SetAccessToken(at->get<std::string>());
  if (answer.contains("refresh_token") && answer["refresh_token"].is_string() &&
      !answer["refresh_token"].get_ref<const std::string&>().empty()) {
    // A store that fails does not undo the sign-in: the access token is already in memory and
    // serves this run, but a later start may find no refresh token to renew it with.
    if (auto st = persistRefreshToken(answer["refresh_token"].get_ref<const std::string&>()); !st) {
      logging::Debugf("AuthClient: failed persisting refresh token: {}", st.error().Message());
    }
  }
  return core::Ok();
}

Reply<core::Json> Client::GetCurrentUser(const core::ContextPtr& ctx) {
  return DoJSON(ctx, "GET", kCurrentUserPath, nullptr, nullptr, true);
}

Reply<core::Json> Client::Logout(const core::ContextPtr& ctx) {
  // Ends the session at the service only. The tokens held here stay until ClearTokens is called.
  return DoJSON(ctx, "DELETE", kTokenPath, nullptr, nullptr);
}

core::Result<bool> Client::CheckSignIn(const core::ContextPtr& ctx) {
  // Asked twice: before the request, to see whether there is anything to check, and after a 401,
  // because the refresh inside DoJSON may have deleted the token in between.
  auto storedRefreshToken = [this] {
    auto stored = loadRefreshToken();
    return stored && !stored->empty();
  };
  // Without any token there is no session to ask the service about.
  if (AccessToken().empty() && !storedRefreshToken()) return false;
  // The body is not decoded, as only the status matters. An expired access token is renewed inside
  // this call, so a 401 seen below has already been through send's refresh step.
  auto h = DoJSON(ctx, "GET", kCurrentUserPath, nullptr, nullptr);
  if (!h) return core::Fail(h.error());
  const int status = h->status;
  const http::AnswerKind kind = http::Classify(http::RequestKind::CurrentUser, status);
  if (kind == http::AnswerKind::Usable) return true;
  if (kind == http::AnswerKind::SignInLost) {
    // A refused refresh deletes the stored token; one still stored means the
    // refresh never got an answer, which says nothing about the session.
    if (!storedRefreshToken()) return false;
  }
  // Falls back to the number when the answer carried no status text, so the error always names
  // something.
  return core::Fail(core::Errorf("unexpected status {}", h->statusText.empty() ? std::to_string(status) : h->statusText));
}

}  // namespace orlank::serviceapi
