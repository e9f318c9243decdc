/*
 * Runs a local HTTP service that plays the web application, its OAuth endpoints, the agent API,
 * the object store and an admin API in one process. Server::Start fills in missing secrets and
 * folders, registers the routes, binds a port and runs the listener on a task; Stop unwinds this
 * in a fixed order. Handlers run on worker threads and share one Impl, where identity, workflow
 * and the fault board keep the books. An upload begins with the url route, which reserves a target
 * and signs its URL, and ends in handlePut, which stores the body and records a verdict.
 */
#include "devservice/server.h"

#include <fcntl.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "core/crypto.h"
#include "core/context.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "core/url.h"
#include "devservice/crypto.h"
#include "devservice/pages.h"
#include "devservice/presign.h"
#include "devservice/workflow.h"
#include "logging/logger.h"

namespace orlank::devservice {
namespace {

// An injected delay sleeps on the worker that serves the request, so delayed requests use up this
// number.
constexpr size_t kWorkerThreads = 16;
constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr size_t kWriteBlock = 1 << 20;
// Not the agent window's cookie name: cookies are shared across the ports of
// one host, and the agent's page and this sign-in page both live on 127.0.0.1.
constexpr const char* kSessionCookie = "orlank_web_session";

// Sockets of other families give -1, which cannot equal a real local port.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Calls fn(fd) for every connected socket of this process whose local port is
// localPort and, unless remotePort is -1, whose peer port is remotePort.
template <class Fn>
void forEachConnection(int localPort, int remotePort, Fn fn) {
  // Relies on Linux listing the process's open descriptors here. If the folder cannot be read, fn
  // is not called.
  auto entries = core::ReadDir("/proc/self/fd");
  if (!entries) return;
  for (const auto& e : *entries) {
    // A name that is not a number comes out as 0 and is passed over together with the standard
    // streams.
    int fd = std::atoi(e.name.c_str());
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are not sockets, such as open files.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Fails for a socket without a peer, which keeps the listening socket away from fn.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // A client inside this process holds the same two ports the other way round, so its end of the
    // connection does not match.
    if (portOf(local) == localPort && (remotePort == -1 || portOf(peer) == remotePort)) fn(fd);
  }
}

// The socket of the connection that carries req, found by its two ports, so a
// fault can drop that connection in the middle of a request body.
int connectionSocket(const httplib::Request& req) {
  // Stays -1 when no socket matches, for example because the connection has already gone; callers
  // test for that before using it.
  int found = -1;
  forEachConnection(req.local_port, req.remote_port, [&](int fd) { found = fd; });
  return found;
}

void sendJSON(httplib::Response& res, int status, const core::Json& body) {
  res.status = status;
  res.set_content(core::Marshal(body), "application/json");
}

void sendError(httplib::Response& res, int status, std::string_view text) {
  sendJSON(res, status, core::Json{{"error", std::string(text)}});
}

void sendOAuthError(httplib::Response& res, int status, std::string_view code, std::string_view text) {
  res.set_header("Cache-Control", "no-store");
  sendJSON(res, status, core::Json{{"error", std::string(code)}, {"error_description", std::string(text)}});
}

std::string bearerToken(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // Seven is the length of "Bearer " with its space, compared without regard to case. A missing
  // header and another scheme both come back as an empty token.
  if (h.size() > 7 && core::EqualFoldASCII(std::string_view(h).substr(0, 7), "Bearer ")) return core::TrimSpace(h.substr(7));
  return "";
}

// The sign-in session a request comes from: a digest of its access token (a
// restarted agent signs in anew), never the token itself.
std::string sessionOf(const httplib::Request& req) {
  auto digest = core::Sha256(bearerToken(req));
  // Eight bytes of the digest make 16 hexadecimal digits.
  return core::HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

std::string cookieValue(const httplib::Request& req, std::string_view name) {
  // A request may carry more than one Cookie header, and each header several pairs; the first pair
  // with the name wins.
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    for (const auto& part : core::Split(req.get_header_value("Cookie", i), ";")) {
      std::string p = core::TrimSpace(part);
      // The equals sign has to follow the name directly, or a cookie called orlank_web_session2
      // would be taken for the session.
      if (p.size() > name.size() && core::HasPrefix(p, name) && p[name.size()] == '=')
        return p.substr(name.size() + 1);
    }
  }
  return "";
}

int statusOf(const core::Error& e, int fallback) {
  // Errors that carry an HTTP status decide the answer themselves; others get the caller's
  // fallback.
  if (const auto* s = e.As<HTTPStatus>()) return s->code;
  return fallback;
}

bool isLowerHex(std::string_view s) {
  // True for an empty string, so the caller has to check the length as well.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string expectedContentType(const std::string& type) {
  if (type == "manifest") return "application/json";
  if (type == "package") return "application/zip";
  if (type == "dms") return "application/octet-stream";
  return "text/plain";
}

}  // namespace

// What the handlers share. Start sets the folders, the admin token and the port before the
// listener runs, and after that they are only read. The changing fields here have a mutex of their
// own or are atomic.
struct Server::Impl {
  Config cfg;
  bool ownsDataDir = false;
  std::string dataDir;
  std::string storageDir;
  std::string adminToken;
  Identity identity;
  Workflow workflow;
  FaultBoard faults;
  URLSigner signer;
  mutable std::mutex updatesMu;
  core::Json updates;
  httplib::Server http;
  int port = 0;
  core::TaskGroup tasks;
  core::ContextPtr ctx;
  core::CancelFunc cancel;
  // The delays running on requests of one scope ("api", "put") end when
  // its context is cancelled (ReleaseDelays or Stop); the next delay of the
  // scope gets a fresh one.
  struct delayRelease {
    core::ContextPtr ctx;
    core::CancelFunc cancel;
  };
  mutable std::mutex delayMu;
  std::map<std::string, delayRelease, std::less<>> delays;  // guarded by delayMu; derived from ctx
  std::atomic<bool> stopped{false};
  // Numbers the temporary files, so that uploads running side by side do not write to the same
  // one.
  std::atomic<uint64_t> tmpSeq{0};

  // The signer and the other members copy from the configuration at this point, so Start has to
  // fill in the signing key before it builds the Impl.
  explicit Impl(const Config& c)
      : cfg(c), identity(c), workflow(c), signer(c.signingKey), updates(c.updates) {
    std::tie(ctx, cancel) = core::WithCancel(core::Background());
  }

  // Meaningful only once Start has set the port, which may have been chosen by the system.
  std::string baseURL() const { return fmt::format("http://{}:{}", cfg.host, port); }

  void routes();
  // Holds up the calling worker if a delay is armed for the scope. The sleep ends early when the
  // scope's context is cancelled.
  void applyDelay(std::string_view scope) {
    auto f = faults.Take(FaultKind::Delay, scope);
    if (!f) return;
    core::ContextPtr until;
    {
      std::lock_guard lk(delayMu);
      auto it = delays.find(scope);
      if (it == delays.end()) {
        // A child of ctx, so the cancel in Stop ends these sleeps too.
        auto [c, cancel] = core::WithCancel(ctx);
        it = delays.emplace(std::string(scope), delayRelease{c, cancel}).first;
      }
      // The context is copied under the lock and slept on outside it. Sleeping with the lock held
      // would keep releaseDelays waiting until the delay had run out by itself.
      until = it->second.ctx;
    }
    core::SleepFor(until, f->delay);
  }
  // The scope "any" matches each entry. Entries are erased as well as cancelled, because a later
  // delay that found a cancelled context would end at once.
  void releaseDelays(std::string_view scope) {
    std::lock_guard lk(delayMu);
    for (auto it = delays.begin(); it != delays.end();) {
      if (scope == "any" || it->first == scope) {
        it->second.cancel();
        it = delays.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The signed-in user of an API request, or nullopt after answering 401.
  std::optional<User> apiUser(const httplib::Request& req, httplib::Response& res) {
    // Taken before the token is looked at, so a request with a valid token is refused too. This is
    // the answer an agent gets when its access token has lapsed.
    if (faults.Take(FaultKind::API401)) {
      sendError(res, 401, "unauthorized");
      return std::nullopt;
    }
    auto user = identity.UserForAccessToken(bearerToken(req));
    if (!user) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"orlank\"");
      sendError(res, 401, "unauthorized");
      return std::nullopt;
    }
    return user;
  }

  bool adminAllowed(const httplib::Request& req, httplib::Response& res) {
    // Start fills in an admin token when the configuration has none, so a request without a bearer
    // token, read as an empty string, does not match.
    if (ConstantTimeEqual(bearerToken(req), adminToken)) return true;
    sendError(res, 401, "admin token required");
    return false;
  }

  core::Result<std::string> presign(const UploadTarget& t) {
    // Rounds up to whole seconds, the unit of the signed query: 1500 ms becomes 2499 ms and then 2
    // s, and 200 ms becomes 1 s instead of 0.
    auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(cfg.uploadURLLifetime + std::chrono::milliseconds(999));
    auto issued = core::WallNow();
    // Dates the URL so far back that it ran out a minute ago. The signature still fits, so the
    // upload is refused as Expired and not as BadSignature.
    if (faults.Take(FaultKind::ExpiredURLs)) issued -= lifetime + std::chrono::minutes(1);
    // The signature covers the plain path, because the check sees the path after the HTTP library
    // has decoded it. The URL itself needs the escaped form, made segment by segment so that the
    // slashes of the key stay separators.
    std::string path = "/storage/" + cfg.bucket + "/" + t.key;
    std::string escaped = "/storage/" + core::PathEscape(cfg.bucket);
    for (const auto& seg : core::Split(t.key, "/")) escaped += "/" + core::PathEscape(seg);
    return baseURL() + escaped + "?" + signer.SignQuery("PUT", path, issued, lifetime);
  }

  // What is wrong with the parameters of an authorize request ("" when nothing).
  std::string authorizeProblem(const core::Values& p) const {
    // The checks run in a fixed order and the first failure is the one reported. CompleteSignIn
    // uses the same list, so both ways to a code ask for the same parameters.
    if (p.Get("client_id") != cfg.clientID) return "client_id is missing or unknown";
    if (p.Get("response_type") != "code") return "response_type must be \"code\"";
    std::string challenge = p.Get("code_challenge");
    if (challenge.size() != 64 || !isLowerHex(challenge)) return "code_challenge must be 64 lower-case hexadecimal digits";
    if (p.Get("code_challenge_method") != "s256") return "code_challenge_method must be \"s256\"";
    if (p.Get("state").empty()) return "state is missing";
    if (p.Get("redirect_uri") != kRedirectURI) return "redirect_uri is not registered for this client";
    return "";
  }

  void handleToken(const httplib::Request& req, httplib::Response& res);
  void handleAuthorize(const httplib::Request& req, httplib::Response& res, const core::Values& params,
                       bool approvalPost);
  void handlePut(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // Needs nothing but the URL, so it can run before the body arrives, in the 100-continue handler,
  // and again in handlePut.
  URLCheck checkPut(const httplib::Request& req) const {
    return signer.Verify("PUT", req.path, req.get_param_value("X-Amz-Date"), req.get_param_value("X-Amz-Expires"),
                         req.get_param_value("X-Amz-Signature"), core::WallNow());
  }
};

// Settles the client's identity first, then the form of the body, then the grant. A request that
// fails an earlier step does not reach the code or refresh token it carries, so it cannot use them
// up.
void Server::Impl::handleToken(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("Pragma", "no-cache");
  std::string auth = req.get_header_value("Authorization");
  bool clientOK = false;
  if (auth.size() > 6 && core::EqualFoldASCII(std::string_view(auth).substr(0, 6), "Basic ")) {
    if (auto decoded = Base64Decode(core::TrimSpace(auth.substr(6)))) {
      // The first colon divides the pair, so the secret may contain colons but the client id may
      // not.
      auto colon = decoded->find(':');
      if (colon != std::string::npos) {
        clientOK = decoded->substr(0, colon) == cfg.clientID &&
                   ConstantTimeEqual(decoded->substr(colon + 1), cfg.clientSecret);
      }
    }
  }
  if (!clientOK) {
    res.set_header("WWW-Authenticate", "Basic realm=\"orlank\"");
    sendOAuthError(res, 401, "invalid_client", "client authentication failed");
    return;
  }
  if (!core::HasPrefix(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded")) {
    sendOAuthError(res, 400, "invalid_request", "the body must be application/x-www-form-urlencoded");
    return;
  }
  // Only the body counts: parameters in the URL would end up in access logs.
  core::Values form = core::ParseQuery(req.body);
  std::string grant = form.Get("grant_type");
  // A starting value only: the two supported grants overwrite it and the remaining branch returns.
  core::Result<TokenGrant> out = core::Fail("unsupported grant");
  if (grant == "authorization_code") {
    out = identity.ExchangeCode(form.Get("code"), form.Get("code_verifier"));
  } else if (grant == "refresh_token") {
    out = identity.Refresh(form.Get("refresh_token"));
  } else {
    sendOAuthError(res, 400, grant.empty() ? "invalid_request" : "unsupported_grant_type",
                   grant.empty() ? "grant_type is required" : "grant_type is not supported");
    return;
  }
  if (!out) {
    // An OAuthError brings its own status and code; other failures are reported as 400
    // invalid_grant.
    const auto* oe = out.error().As<OAuthError>();
    sendOAuthError(res, oe ? oe->status : 400, oe ? oe->code : "invalid_grant", out.error().Message());
    return;
  }
  sendJSON(res, 200,
           core::Json{{"access_token", out->accessToken},
                      {"token_type", "Bearer"},
                      {"expires_in", out->expiresInSeconds},
                      {"refresh_token", out->refreshToken}});
}

// Serves the first visit (GET) and the posted approval form with the same steps: check the
// parameters, find the user, then decide. The parameters are checked again on the post because the
// hidden fields come back from the browser and may differ from what the form was given.
void Server::Impl::handleAuthorize(const httplib::Request& req, httplib::Response& res, const core::Values& p,
                                   bool approvalPost) {
  if (std::string problem = authorizeProblem(p); !problem.empty()) {
    res.status = 400;
    res.set_content(BadRequestPage(problem), "text/html; charset=utf-8");
    return;
  }
  std::string challenge = p.Get("code_challenge");

  std::string session = cookieValue(req, kSessionCookie);
  auto user = identity.SessionUser(session);
  // With autoSignIn a visitor without a session becomes the first configured user. The session is
  // looked up again after it is made, so the rest of the handler runs as for an ordinary sign-in.
  if (!user && cfg.autoSignIn && !cfg.users.empty()) {
    session = identity.SignInFirstUser();
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kSessionCookie, session));
    user = identity.SessionUser(session);
  }
  if (!user) {
    // A post cannot be resumed through the sign-in page, because its parameters are in the body
    // and not in the URL that would be returned to.
    if (approvalPost) {
      res.status = 403;
      res.set_content(BadRequestPage("your session has ended; sign in again"), "text/html; charset=utf-8");
      return;
    }
    // Built from the Host header, so that the URL has the origin the browser is using. The sign-in
    // page compares it with its own origin before following it.
    std::string self = "http://" + req.get_header_value("Host") + req.target;
    core::Values v;
    v.Set("redirect_url", self);
    res.status = 302;
    // Encoded twice, once as a query value and once as part of the fragment, to match the two
    // decoding steps in the page's script.
    res.set_header("Location", "/#" + core::FragmentEscape("/login?" + v.Encode()));
    return;
  }
  auto redirectWith = [&](core::Values q) {
    return std::string(kRedirectURI) + "?" + q.Encode();
  };
  if (approvalPost) {
    // The token ties the form to the session that was shown it. The separate test for an empty
    // value keeps a form without the field from matching a session that has no token.
    if (!ConstantTimeEqual(p.Get("csrf"), identity.SessionCSRF(session)) || p.Get("csrf").empty()) {
      res.status = 403;
      res.set_content(BadRequestPage("the approval form has expired; start the sign-in again"),
                      "text/html; charset=utf-8");
      return;
    }
    // A missing or unknown decision counts as a denial. The state goes back in this case as well,
    // so the agent can tell which sign-in was refused.
    if (p.Get("decision") != "approve") {
      res.set_content(DeepLinkPage(redirectWith({{"error", {"access_denied"}}, {"state", {p.Get("state")}}}), false),
                      "text/html; charset=utf-8");
      return;
    }
    // The challenge is stored with the code; the token request later has to present a
    // code_verifier along with that code.
    std::string code = identity.MintCode(*user, challenge);
    res.set_header("Cache-Control", "no-store");
    res.set_content(DeepLinkPage(redirectWith({{"code", {code}}, {"state", {p.Get("state")}}}), true),
                    "text/html; charset=utf-8");
    return;
  }
  // Goes straight to the agent's redirect with a fresh code, without showing the approval form.
  if (cfg.autoApprove) {
    std::string code = identity.MintCode(*user, challenge);
    res.status = 302;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Location", redirectWith({{"code", {code}}, {"state", {p.Get("state")}}}));
    return;
  }
  std::map<std::string, std::string> hidden;
  // Only these parameters are carried through the form; others in the request are dropped.
  for (const char* k : {"client_id", "code_challenge", "code_challenge_method", "device_description", "redirect_uri",
                        "response_type", "state", "user_approved"}) {
    // Absent parameters are left out instead of being posted back as empty ones.
    if (p.Has(k)) hidden[k] = p.Get(k);
  }
  // Set after the loop from the session itself, since the name is not in the list above and a
  // value in the request is ignored.
  hidden["csrf"] = identity.SessionCSRF(session);
  res.set_header("Cache-Control", "no-store");
  res.set_content(ApprovalPage(user->email, p.Get("device_description"), hidden), "text/html; charset=utf-8");
}

// Takes an upload through delay, signature, target lookup and faults, then writes the body to a
// temporary file, renames it into place and judges the contents. A body that was stored gets a 200
// even if its contents fail the checks; the verdict goes into the upload record, where the
// workflow and the admin state can use it.
void Server::Impl::handlePut(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
  // Reads the body and throws it away, so that its bytes are not left on the connection ahead of
  // the next request and the client can finish sending before it reads the answer.
  auto drain = [&] { reader([](const char*, size_t) { return true; }); };
  // The text is escaped but the code is not, so callers must pass a code that is plain XML text.
  auto s3Error = [&](int status, std::string_view code, std::string_view text) {
    res.status = status;
    res.set_header("Server", "orlank-devservice");
    res.set_content(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message></Error>",
                                code, HTMLEscape(text)),
                    "application/xml");
  };
  // Comes before the signature check, so a long enough delay can let the URL expire while the
  // request waits.
  applyDelay("put");
  switch (checkPut(req)) {
    case URLCheck::Ok: break;
    case URLCheck::Expired: drain(); return s3Error(403, "AccessDenied", "Request has expired");
    case URLCheck::BadSignature:
      drain();
      return s3Error(403, "SignatureDoesNotMatch", "The request signature does not match");
    case URLCheck::Malformed: drain(); return s3Error(403, "AccessDenied", "Query-string authentication is malformed");
  }
  const std::string prefix = "/storage/" + cfg.bucket + "/";
  std::string key = core::HasPrefix(req.path, prefix) ? req.path.substr(prefix.size()) : "";
  // A good signature is not enough: the key also has to be one the workflow knows. The target
  // found here supplies the type, tenant and unit that steer the rest of the handler.
  auto target = workflow.Target(key);
  if (!target) {
    drain();
    return s3Error(403, "AccessDenied", "Unknown object");
  }
  UploadRecord rec;
  rec.target = *target;
  rec.contentType = req.get_header_value("Content-Type");
  rec.at = core::WallNow();
  // Faults on uploads are asked for by the target's type. The record keeps the injected status, so
  // the state shows the same failure the client saw.
  if (auto f = faults.Take(FaultKind::PutStatus, target->type)) {
    drain();
    rec.status = f->status;
    rec.verdict = "failed: injected status";
    workflow.RecordUpload(rec);
    return s3Error(f->status, "InjectedFault", "Injected failure");
  }
  // Sends the client back to the same URL. A 307 keeps the method and body, so a client that
  // follows it uploads again from the start.
  if (faults.Take(FaultKind::PutRedirect, target->type)) {
    drain();
    rec.status = 307;
    rec.verdict = "failed: redirected";
    workflow.RecordUpload(rec);
    res.status = 307;
    res.set_header("Location", req.target);
    return;
  }
  // These three act while the body is being read, so they are taken up front and held for the
  // length of this request.
  std::optional<Fault> drop = faults.Take(FaultKind::PutDrop, target->type);
  std::optional<Fault> drip = faults.Take(FaultKind::PutDrip, target->type);
  std::optional<Fault> early = faults.Take(FaultKind::PutEarlyOK, target->type);

  const std::string finalPath = core::JoinPath(storageDir, key);
  if (auto st = core::MkdirAll(core::DirName(finalPath), 0755); !st) {
    drain();
    return s3Error(500, "InternalError", "cannot create the object folder");
  }
  // The temporary file lies below the same storage folder as the final path, so a rename can put
  // it in place in one step. The process id and the counter keep the names apart.
  const std::string tmpPath = core::JoinPath(storageDir, fmt::format(".incoming-{}-{}", ::getpid(), ++tmpSeq));
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    drain();
    return s3Error(500, "InternalError", "cannot store the object");
  }
  // The body goes to disk in blocks as it arrives; it is never held whole.
  std::string buf;
  buf.reserve(kWriteBlock);
  int64_t received = 0;
  // A dms upload is one whole source file: its digest is what the accounting compares.
  std::optional<SHA256Stream> digest;
  if (target->type == "dms") digest.emplace();
  bool writeOK = true;
  bool dropped = false;
  bool answered = false;  // put_early_ok: the 200 went out, the body is swallowed
  // Sends a complete 200 on the raw socket while the body is still coming in, going round the
  // library, which would answer only after the handler returns. The temporary file is given up
  // first, so there is nothing on disk by the time the client sees the answer.
  auto answerEarly = [&] {
    answered = true;
    ::close(fd);
    fd = -1;
    ::unlink(tmpPath.c_str());
    const std::string head = "HTTP/1.1 200 OK\r\nServer: orlank-devservice\r\nContent-Length: 0\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the process. The result is dropped because the upload counts as failed either way.
    if (int sock = connectionSocket(req); sock >= 0) (void)!::send(sock, head.data(), head.size(), MSG_NOSIGNAL);
  };
  // With a threshold of 0 the answer goes out before the first body block is asked for.
  if (early && early->afterBytes == 0) answerEarly();
  // A write may take fewer bytes than offered, so the loop goes on from where it stopped. After a
  // failure writeOK stays false and the buffer is still emptied, so it does not grow further.
  auto flush = [&] {
    size_t off = 0;
    while (writeOK && off < buf.size()) {
      ssize_t w = ::write(fd, buf.data() + off, buf.size() - off);
      if (w <= 0) writeOK = false;
      else off += static_cast<size_t>(w);
    }
    buf.clear();
  };
  // Called for each piece of the body; returning false makes the library stop reading.
  bool complete = reader([&](const char* data, size_t len) {
    // Tested before the piece is counted. With afterBytes 100, 80 bytes received and a piece of
    // 30, the connection drops and the record says 80.
    if (drop && received + static_cast<int64_t>(len) > drop->afterBytes) {
      // Clean up and record before the client can see the connection go, so
      // whoever watches the state never sees a half-written object.
      dropped = true;
      ::close(fd);
      fd = -1;
      ::unlink(tmpPath.c_str());
      // The size covers the pieces accepted so far, without the one that crossed the limit.
      rec.size = received;
      rec.status = 0;
      rec.verdict = "failed: connection dropped";
      workflow.RecordUpload(rec);
      if (int sock = connectionSocket(req); sock >= 0) ::shutdown(sock, SHUT_RDWR);
      return false;
    }
    // Reaching the threshold is enough here: with afterBytes 100, 80 bytes received and a piece of
    // 20, the answer goes out now.
    if (early && !answered && received + static_cast<int64_t>(len) >= early->afterBytes) answerEarly();
    // Shifting by 20 gives the number of full mebibytes, so the sleep comes when a piece crosses
    // such a boundary. From 1048000 bytes, a piece of 1000 moves the number from 0 to 1. The sleep
    // hangs on ctx, so Stop ends it but ReleaseDelays does not.
    if (drip && (received >> 20) != ((received + static_cast<int64_t>(len)) >> 20)) core::SleepFor(ctx, drip->delay);
    received += static_cast<int64_t>(len);
    // The rest of the body is still counted, but there is no longer a file to write it to.
    if (answered) return true;
    buf.append(data, len);
    if (digest) digest->Update(data, len);
    if (buf.size() >= kWriteBlock) flush();
    return writeOK;
  });
  // The dropping branch has already closed the file, removed it and made the record.
  if (dropped) return;
  if (answered) {
    // Recorded as answered but not stored; the connection goes, so nothing
    // the library writes after this handler can reach the client.
    rec.size = received;
    // The status the client saw, while the verdict says that nothing was kept.
    rec.status = 200;
    rec.verdict = fmt::format("failed: answered 200 after {} body bytes, nothing stored", early->afterBytes);
    workflow.RecordUpload(rec);
    if (int sock = connectionSocket(req); sock >= 0) ::shutdown(sock, SHUT_RDWR);
    return;
  }
  // Writes the last block, which is usually smaller than kWriteBlock, before the file is closed.
  flush();
  ::close(fd);
  std::string declared = req.get_header_value("Content-Length");
  // A body shorter or longer than declared is incomplete. A chunked upload declares no length, so
  // there the reader's own result decides.
  if (complete && !declared.empty() && declared != std::to_string(received)) complete = false;
  rec.size = received;
  if (!complete || !writeOK) {
    ::unlink(tmpPath.c_str());
    // A failed write is the service's fault and gives 500; a short body is the client's and gives
    // 400.
    rec.status = writeOK ? 400 : 500;
    rec.verdict = "failed: incomplete body";
    workflow.RecordUpload(rec);
    return s3Error(rec.status, writeOK ? "IncompleteBody" : "InternalError", "The body was not stored");
  }
  // Replaces an earlier object of the same key in one step, so a reader finds the old or the new
  // one and no partial file.
  if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    ::unlink(tmpPath.c_str());
    return s3Error(500, "InternalError", "cannot store the object");
  }

  std::string verdict = "ok";
  if (target->type == "package") {
    // Runs on the file in its final place, so what is judged is what stays on the disk.
    ZipVerdict z = VerifyZipFile(finalPath, target->unitID);
    rec.entries = z.entries;
    // A package whose target has no unit fails for that reason, even if the archive itself is
    // sound. Its entries and files are recorded all the same.
    if (target->unitID.empty()) verdict = "failed: no extract was assigned when the URL was issued";
    else if (!z.ok) verdict = "failed: " + z.problem;
    // The checksum is padded to eight digits, so 0x1a2b is recorded as 00001a2b.
    for (const auto& f : z.files) rec.files.push_back(ReceivedFile{f.name, f.size, fmt::format("{:08x}", f.crc32)});
  } else if (target->type == "manifest") {
    if (auto tenant = workflow.TenantByID(target->tenantID)) {
      ManifestVerdict m = CheckManifestFile(finalPath, *tenant);
      rec.entries = m.entries;
      if (!m.ok) verdict = "failed: " + m.problem;
      // Moved last, after the entries, ok and problem have been read from it.
      rec.manifest = std::move(m);
    }
  } else if (target->type == "dms") {
    // Lower-cased first, so .CCI and .cci are treated alike.
    std::string ext = core::ToLowerASCII(core::Ext(target->fileName));
    if (ext != ".cci" && ext != ".ccd") verdict = "failed: not a .cci or .ccd file";
    else if (received == 0) verdict = "failed: empty file";
    // The digest was set up before the body for this type, so it has a value here.
    rec.files.push_back(ReceivedFile{target->fileName, received, digest->FinishHex()});
  } else {
    verdict = received > 0 ? "ok" : "failed: empty log";
  }
  std::string want = expectedContentType(target->type);
  // Parameters are cut off before comparing: "Text/Plain; charset=utf-8" becomes "text/plain".
  // Without a semicolon the whole value is used.
  std::string got = core::ToLowerASCII(core::TrimSpace(rec.contentType.substr(0, rec.contentType.find(';'))));
  // Looked at only when the contents passed, so that a problem in the contents is not hidden by a
  // wrong header.
  if (verdict == "ok" && got != want)
    verdict = fmt::format("failed: content type {} (expected {})", core::Quote(rec.contentType), want);
  rec.verdict = verdict;
  rec.status = 200;
  workflow.RecordUpload(rec);
  res.status = 200;
  // Made from the key and not from the body, so uploading other contents to the same key gives the
  // same tag.
  res.set_header("ETag", "\"" + SHA256Hex(key).substr(0, 32) + "\"");
}

// Start calls this before it binds. The handlers keep a pointer to this Impl, which therefore has
// to stay alive until the listener has ended; Stop waits for that.
void Server::Impl::routes() {
  // The library takes over the pool and deletes it.
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Answers are written in pieces; without this each request waits out Nagle's delay.
  http.set_tcp_nodelay(true);
  // Without SO_REUSEPORT (the library's default adds it): a second stand-in on
  // a fixed port must fail to start, not share the port with the first.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // A service out of reach: the connection goes without an answer. The
    // admin API stays up so a test can look and clear.
    if (!core::HasPrefix(req.path, "/admin/") && faults.Dropping()) {
      // The socket is shut down before the handler returns, so whatever the library writes
      // afterwards does not reach the client.
      if (int sock = connectionSocket(req); sock >= 0) ::shutdown(sock, SHUT_RDWR);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Sign-in and API calls share one scope. Uploads have their own, applied in handlePut, so the
    // two can be delayed and released separately.
    if (core::HasPrefix(req.path, "/wg/") || core::HasPrefix(req.path, "/api/")) applyDelay("api");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Refuse a badly signed upload before its body is sent, as object stores do.
    if (req.method == "PUT" && core::HasPrefix(req.path, "/storage/") && checkPut(req) != URLCheck::Ok) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
      // Returning something other than 100 tells the library to answer with this status instead of
      // asking for the body. Clients that do not send Expect get the same check in handlePut.
      return 403;
    }
    return 100;
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    // The exception's text is kept out of the answer.
    sendError(res, 500, "internal error");
  });
  if (cfg.accessLog) {
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // The path only: queries carry signatures and sign-in parameters.
      logging::Default().Info("request", {{"method", req.method}, {"path", req.path}, {"status", res.status}});
    });
  }

  http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(WebAppPage(cfg.users.empty() ? "" : cfg.users.front().email), "text/html; charset=utf-8");
  });
  http.Post("/web/login", [this](const httplib::Request& req, httplib::Response& res) {
    // A JSON body cannot be sent cross-site without a preflight we never
    // grant, which keeps other sites from signing a browser in.
    if (!core::HasPrefix(req.get_header_value("Content-Type"), "application/json"))
      return sendError(res, 415, "application/json required");
    auto body = core::ParseJSON(req.body);
    if (!body || !body->is_object()) return sendError(res, 400, "malformed body");
    // A missing field and one of another type both read as an empty string, so the sign-in below
    // simply fails on them.
    auto str = [&](const char* k) {
      auto it = body->find(k);
      return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto session = identity.SignIn(str("email"), str("password"));
    if (!session) return sendError(res, 401, "wrong e-mail or password");
    // The origin as the browser used it. The slash added to it below matters: without it, port 80
    // written out would also match port 8080.
    std::string origin = "http://" + req.get_header_value("Host");
    std::string redirect = str("redirect_url");
    if (!(core::HasPrefix(redirect, origin + "/") || (core::HasPrefix(redirect, "/") && !core::HasPrefix(redirect, "//"))))
      redirect = "/";
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kSessionCookie, *session));
    sendJSON(res, 200, core::Json{{"redirect", redirect}});
  });
  http.Get("/web/session", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = identity.SessionUser(cookieValue(req, kSessionCookie));
    // Answers 200 whether or not there is a session; the sign-in page reads signed_in and not the
    // status.
    core::Json j{{"signed_in", user.has_value()}};
    if (user) j["email"] = user->email;
    sendJSON(res, 200, j);
  });
  http.Get("/wg/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    // Parsed from the raw target, so the GET query and the POST body go through the same parser
    // before they reach the shared handler.
    auto q = req.target.find('?');
    handleAuthorize(req, res, core::ParseQuery(q == std::string::npos ? "" : req.target.substr(q + 1)), false);
  });
  http.Post("/wg/authorize", [this](const httplib::Request& req, httplib::Response& res) {
    handleAuthorize(req, res, core::ParseQuery(req.body), true);
  });
  http.Post("/wg/token", [this](const httplib::Request& req, httplib::Response& res) { handleToken(req, res); });
  http.Delete("/wg/token", [this](const httplib::Request& req, httplib::Response& res) {
    // The access token in the header is both the proof and the thing to revoke, so there is no
    // body to read.
    if (!identity.RevokeByAccessToken(bearerToken(req))) return sendError(res, 401, "unauthorized");
    res.status = 204;
  });
  http.Get("/wg/users/0", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    sendJSON(res, 200,
             core::Json{{"users",
                         {{"tenant_id", user->tenantID},
                          {"entity_id", user->entityID},
                          {"name", user->name},
                          {"email", user->email}}}});
  });

  http.Get("/api/cme/agents", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    // Asked for only once the user is known, so a request refused with 401 does not take the fault
    // away from the one it was meant for.
    if (auto f = faults.Take(FaultKind::AgentListStatus)) return sendError(res, f->status, "injected failure");
    sendJSON(res, 200, workflow.List(user->tenantID));
  });
  http.Post("/api/cme/agents", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    auto body = core::ParseJSON(req.body);
    if (!body || !body->is_object() || body->value("action", "") != "register")
      return sendError(res, 400, "body must be {\"action\": \"register\"}");
    // Answered before Register is called, so no agent comes into being from a refused request.
    if (faults.Take(FaultKind::Register409)) return sendError(res, 409, "NO_WORKLOAD");
    auto reg = workflow.Register(*user);
    if (!reg) return sendError(res, statusOf(reg.error(), 500), reg.error().Message());
    sendJSON(res, 200, *reg);
  });
  http.Get(R"(/api/cme/agents/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    if (auto f = faults.Take(FaultKind::InstructionStatus)) return sendError(res, f->status, "injected failure");
    // Claims to be JSON while the body is HTML, so a client that trusts the header fails in its
    // parser.
    if (faults.Take(FaultKind::InstructionNotJSON)) {
      res.status = 200;
      res.set_content("<html><body>502 Bad Gateway</body></html>", "application/json");
      return;
    }
    if (faults.Take(FaultKind::InstructionOversized)) {
      res.status = 200;
      // Valid JSON with 9437184 bytes of padding, so only a limit on the size can make the agent
      // refuse it.
      res.set_content("{\"action\":\"wait\",\"pad\":\"" + std::string(9 << 20, 'x') + "\"}", "application/json");
      return;
    }
    // The session digest goes along with the agent id, so the workflow can tell a restarted agent
    // from one that is still polling.
    auto instr = workflow.Instruction(user->tenantID, req.matches[1], sessionOf(req));
    if (!instr) return sendError(res, statusOf(instr.error(), 500), instr.error().Message());
    sendJSON(res, 200, *instr);
  });
  http.Patch(R"(/api/cme/agents/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    auto body = core::ParseJSON(req.body);
    if (!body) return sendError(res, 400, "malformed JSON body");
    // The unit is tallied against the source as it is when the agent says
    // it is done (read here, outside the workflow's lock).
    std::optional<UnitListing> relisted;
    // The source is listed again only for a completed unit, because reading a folder can be slow.
    // If the listing fails, relisted stays empty and the patch still goes ahead.
    if (body->is_object() && body->contains("status") && (*body)["status"] == "completed") {
      if (auto u = workflow.UnitToRelist(user->tenantID, req.matches[1])) {
        auto l = u->kind == "filecabinetcs" ? ListDrawer(u->sourcePath, u->unitID) : ListClientFolder(u->sourcePath, u->unitID);
        if (l) relisted = std::move(*l);
      }
    }
    auto next = workflow.Patch(user->tenantID, req.matches[1], *body, relisted, sessionOf(req));
    if (!next) return sendError(res, statusOf(next.error(), 500), next.error().Message());
    // A null result means there is nothing to tell the agent, which is sent as 204 without a body.
    if (next->is_null()) {
      res.status = 204;
      return;
    }
    sendJSON(res, 200, *next);
  });
  http.Delete(R"(/api/cme/agents/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    auto st = workflow.Delete(user->tenantID, req.matches[1]);
    if (!st) return sendError(res, statusOf(st.error(), 500), st.error().Message());
    res.status = 204;
  });
  http.Get(R"(/api/cme/agents/([^/]+)/url)", [this](const httplib::Request& req, httplib::Response& res) {
    auto user = apiUser(req, res);
    if (!user) return;
    // Reserving comes before signing, since the reservation yields the key that the URL is made
    // for and that handlePut looks up later.
    auto target = workflow.ReserveUpload(user->tenantID, req.matches[1], req.get_param_value("type"),
                                         req.get_param_value("filename"));
    if (!target) return sendError(res, statusOf(target.error(), 500), target.error().Message());
    auto url = presign(*target);
    if (!url) return sendError(res, 500, url.error().Message());
    sendJSON(res, 200, core::Json{{"url", *url}});
  });

  // Taking a ContentReader makes the library hand the body over in pieces instead of collecting it
  // in req.body first.
  http.Put(R"(/storage/.+)", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) { handlePut(req, res, reader); });

  http.Get("/file-migration/agent-updates.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(updatesMu);
    sendJSON(res, 200, updates);
  });

  for (std::string_view rel : kUpdateDownloads) {
    // The handler keeps only a view of the name, so the text in kUpdateDownloads has to outlive
    // the server.
    http.Get("/file-migration/" + std::string(rel), [this, rel](const httplib::Request&, httplib::Response& res) {
      core::Result<std::string> body = core::Fail("no downloads folder");
      if (!cfg.downloadsDir.empty()) body = core::ReadFile(core::JoinPath(cfg.downloadsDir, std::string(rel)));
      // An unset folder and an unreadable file are treated alike: the answer is a 200 with a text
      // that explains it.
      if (!body) {
        res.set_content(fmt::format("Placeholder for {}: no package was built. `make package` builds it, and the "
                                    "stand-in serves it when started with --downloads build/<preset>/package.\n",
                                    rel),
                        "text/plain; charset=utf-8");
        return;
      }
      res.set_content(std::move(*body), "application/octet-stream");
      // Takes the part after the last slash. Without a slash, rfind gives npos, adding 1 wraps to
      // 0, and the whole name is used.
      res.set_header("Content-Disposition",
                     fmt::format("attachment; filename=\"{}\"", rel.substr(rel.rfind('/') + 1)));
    });
  }

  http.Get("/admin/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    core::Json s = workflow.State();
    s["faults"] = faults.State();
    s["faults_served"] = faults.Served();
    s["identity"] = identity.State();
    sendJSON(res, 200, s);
  });
  http.Post("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    auto body = core::ParseJSON(req.body);
    if (!body) return sendError(res, 400, "malformed JSON body");
    // A single object is treated as a list of one, so the loop has just one form to handle.
    core::Json list = body->is_array() ? *body : core::Json::array({*body});
    std::vector<Fault> parsed;
    bool clear = false;
    for (const auto& j : list) {
      // The place of a clear entry in the list does not matter: it takes effect before the faults
      // of the same request are armed.
      if (j.is_object() && j.value("kind", "") == "clear") {
        clear = true;
        continue;
      }
      auto f = Fault::FromJSON(j);
      // The whole list is parsed before the board is touched, so one bad entry leaves the armed
      // faults as they were.
      if (!f) return sendError(res, 400, f.error().Message());
      parsed.push_back(*f);
    }
    if (clear) faults.Clear();
    for (auto& f : parsed) faults.Arm(std::move(f));
    sendJSON(res, 200, faults.State());
  });
  http.Put("/admin/updates", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    auto body = core::ParseJSON(req.body);
    if (!body || !body->is_array()) return sendError(res, 400, "body must be a JSON array");
    // The update list may be served on another worker at the same moment, and that handler takes
    // the same lock.
    std::lock_guard lk(updatesMu);
    updates = *body;
    res.status = 204;
  });
  http.Post("/admin/skipped", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    auto body = core::ParseJSON(req.body);
    if (!body || !body->is_object() || !body->contains("tenant_id") || !(*body)["tenant_id"].is_string() ||
        !body->contains("paths") || !(*body)["paths"].is_array())
      return sendError(res, 400, "body must be {\"tenant_id\": string, \"paths\": [string]}");
    std::vector<std::string> paths;
    for (const auto& p : (*body)["paths"]) {
      // One path of the wrong type refuses the request before anything is declared.
      if (!p.is_string()) return sendError(res, 400, "paths must be strings");
      paths.push_back(p.get<std::string>());
    }
    auto st = workflow.DeclareSkipped((*body)["tenant_id"].get<std::string>(), paths);
    if (!st) return sendError(res, statusOf(st.error(), 500), st.error().Message());
    res.status = 204;
  });
  http.Post(R"(/admin/agents/([^/]+)/forget)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    auto st = workflow.Forget(req.matches[1]);
    if (!st) return sendError(res, statusOf(st.error(), 500), st.error().Message());
    res.status = 204;
  });
  http.Post("/admin/agents", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    auto body = core::ParseJSON(req.body);
    if (!body || !body->is_object() || !body->contains("tenant_id") || !(*body)["tenant_id"].is_string())
      return sendError(res, 400, "body must be {\"tenant_id\": string}");
    // Registers an agent for a tenant without a signed-in user, so only the tenant id is filled
    // in.
    User other;
    other.tenantID = (*body)["tenant_id"].get<std::string>();
    auto reg = workflow.Register(other);
    if (!reg) return sendError(res, statusOf(reg.error(), 500), reg.error().Message());
    sendJSON(res, 200, *reg);
  });
  http.Post("/admin/tokens/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    identity.RevokeAll();
    res.status = 204;
  });
  http.Post(R"(/admin/agents/([^/]+)/unregister)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!adminAllowed(req, res)) return;
    auto st = workflow.ForceUnregister(req.matches[1]);
    if (!st) return sendError(res, statusOf(st.error(), 500), st.error().Message());
    res.status = 204;
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Safe to run after an explicit Stop, which leaves nothing for the second call to do.
Server::~Server() { Stop(); }

// Works on its own copy of the configuration, so config() shows the values filled in here and not
// just those the caller gave.
core::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  // A generated key lasts for one run, so URLs signed before a restart do not verify after it.
  if (cfg.signingKey.empty()) cfg.signingKey = RandomHex(32);
  if (cfg.adminToken.empty()) cfg.adminToken = RandomHex(16);
  bool owns = false;
  if (cfg.dataDir.empty()) {
    std::string tmpl = core::JoinPath(core::TempDir(), "orlank-devservice-XXXXXX");
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) return core::Fail(core::ErrnoError(errno));
    cfg.dataDir = tmpl;
    // Marks the folder for removal in Stop. A folder named by the caller is left in place.
    owns = true;
  }
  // Made absolute so that a later change of the working directory does not move the storage.
  auto abs = core::AbsPath(cfg.dataDir);
  if (!abs) return core::Fail(abs.error());
  cfg.dataDir = *abs;
  // The Impl copies the configuration, so the defaults above have to be in it by now.
  auto impl = std::make_unique<Impl>(cfg);
  impl->ownsDataDir = owns;
  impl->dataDir = cfg.dataDir;
  impl->storageDir = core::JoinPath(cfg.dataDir, "storage", cfg.bucket);
  impl->adminToken = cfg.adminToken;
  if (auto st = core::MkdirAll(impl->storageDir, 0755); !st) return core::Fail(core::Wrap("data folder", st.error()));
  impl->routes();
  // Port 0 asks the system for a free one. The number it gives is kept, because the base URL and
  // the search for connections both need it.
  if (cfg.port == 0) {
    impl->port = impl->http.bind_to_any_port(cfg.host);
    if (impl->port <= 0) return core::Failf("cannot bind {}", cfg.host);
  } else {
    if (!impl->http.bind_to_port(cfg.host, cfg.port)) return core::Failf("cannot bind {}:{}", cfg.host, cfg.port);
    impl->port = cfg.port;
  }
  // The pointer stays valid when the unique_ptr moves into the Server below, since the Impl itself
  // does not move.
  Impl* raw = impl.get();
  raw->tasks.Go([raw] { raw->http.listen_after_bind(); }, "devservice-listen");
  // Waits for the listener, so that a caller can normally send requests as soon as Start returns.
  // The wait ends after kStartTimeout at the latest.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!raw->http.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::BaseURL() const { return impl_->baseURL(); }
int Server::Port() const { return impl_->port; }
const Config& Server::config() const { return impl_->cfg; }
std::string Server::AdminToken() const { return impl_->adminToken; }
std::string Server::StorageDir() const { return impl_->storageDir; }
std::string Server::DataDir() const { return impl_->dataDir; }

// The order matters: sleeping handlers are woken, the listener is told to stop, open connections
// are ended, and only then is the task waited for. Waiting earlier could last as long as an
// injected delay or an idle connection.
void Server::Stop() {
  // The exchange lets one call through; later ones return at once, without waiting for the first
  // to finish.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->cancel();
  impl_->http.stop();
  // Idle keep-alive connections would hold their workers for the library's
  // keep-alive time; ending them lets Stop return at once.
  forEachConnection(impl_->port, -1, [](int fd) { ::shutdown(fd, SHUT_RDWR); });
  impl_->tasks.Wait();
  // Comes after the wait, because a handler might still be writing an upload into the folder.
  if (impl_->ownsDataDir) (void)core::RemoveAll(impl_->dataDir);
}

// Gives the same document as the admin state route, without HTTP or the admin token.
core::Json Server::State() const {
  core::Json s = impl_->workflow.State();
  s["faults"] = impl_->faults.State();
  s["faults_served"] = impl_->faults.Served();
  s["identity"] = impl_->identity.State();
  return s;
}

core::Status Server::DeclareSkipped(const std::string& tenantID, const std::vector<std::string>& paths) {
  return impl_->workflow.DeclareSkipped(tenantID, paths);
}

void Server::InjectFault(Fault f) { impl_->faults.Arm(std::move(f)); }
void Server::ClearFaults() { impl_->faults.Clear(); }
void Server::ReleaseDelays(std::string_view scope) { impl_->releaseDelays(scope); }

void Server::SetUpdates(core::Json updates) {
  std::lock_guard lk(impl_->updatesMu);
  impl_->updates = std::move(updates);
}

namespace {
std::optional<User> findUser(const Config& cfg, const std::string& email) {
  for (const auto& u : cfg.users) {
    // An empty address selects the first configured user, so callers with a single user need not
    // name one.
    if (email.empty() || u.email == email) return u;
  }
  return std::nullopt;
}
}  // namespace

// Skips the sign-in page and the approval form. The challenge is taken as given; its form is
// checked in authorizeProblem, which is not called here.
core::Result<std::string> Server::MintCode(const std::string& challenge, const std::string& email) {
  auto user = findUser(impl_->cfg, email);
  if (!user) return core::Fail("no such user");
  return impl_->identity.MintCode(*user, challenge);
}

core::Result<TokenGrant> Server::IssueTokens(const std::string& email) {
  auto user = findUser(impl_->cfg, email);
  if (!user) return core::Fail("no such user");
  return impl_->identity.IssueTokens(*user);
}

// Does in one call what a browser does between the sign-in page and the approval, without a
// password or a session. The result is the deep link as text, which the caller has to hand to the
// agent.
core::Result<std::string> Server::CompleteSignIn(const std::string& loginURL, const std::string& email) {
  auto login = core::ParseURL(loginURL);
  if (!login) return core::Fail(login.error());
  // The fragment is "/login?redirect_url=<authorize URL, form-encoded>".
  const std::string& frag = login->fragment;
  if (!core::HasPrefix(frag, "/login?")) return core::Fail("login URL has no #/login route");
  // Seven is the length of "/login?". Parsing the rest as a query undoes the encoding of the
  // authorize URL inside it.
  std::string authorize = core::ParseQuery(frag.substr(7)).Get("redirect_url");
  auto az = core::ParseURL(authorize);
  if (!az) return core::Fail(core::Wrap("redirect_url", az.error()));
  if (az->path != "/wg/authorize") return core::Fail("redirect_url does not name /wg/authorize");
  // localhost is accepted beside the configured host because the sign-in URL follows the Host
  // header the browser sent.
  if (az->Hostname() != impl_->cfg.host && az->Hostname() != "localhost")
    return core::Fail("redirect_url names another host");
  core::Values q = az->Query();
  // The same test the endpoint makes, so a malformed request from the agent fails here as well and
  // does not get a code.
  if (std::string problem = impl_->authorizeProblem(q); !problem.empty()) return core::Fail(problem);
  auto user = findUser(impl_->cfg, email);
  if (!user) return core::Fail("no such user");
  core::Values back;
  back.Set("code", impl_->identity.MintCode(*user, q.Get("code_challenge")));
  // Returned unchanged, so the agent can match the answer to the sign-in it began.
  back.Set("state", q.Get("state"));
  return std::string(kRedirectURI) + "?" + back.Encode();
}

void Server::ExpireAccessTokens() { impl_->identity.ExpireAccessTokens(); }
void Server::RevokeTokens() { impl_->identity.RevokeAll(); }
core::Status Server::ForgetAgent(const std::string& agentID) { return impl_->workflow.Forget(agentID); }

core::Result<std::string> Server::PresignURL(const std::string& tenantID, const std::string& agentID,
                                             const std::string& type, const std::string& fileName) {
  auto target = impl_->workflow.ReserveUpload(tenantID, agentID, type, fileName);
  if (!target) return core::Fail(target.error());
  // Goes through the same signing as the url route, so an armed ExpiredURLs fault affects URLs
  // made here too.
  return impl_->presign(*target);
}

}  // namespace orlank::devservice
