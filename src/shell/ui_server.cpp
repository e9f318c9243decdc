#include "shell/ui_server.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <httplib.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "core/task_group.h"
#include "logging/logger.h"

namespace orlank::shell {
namespace {

// One task per connection, joined when the server stops.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { tasks_.Go(std::move(fn), "ui connection"); }
  void shutdown() override { tasks_.Wait(); }

 private:
  core::TaskGroup tasks_;
};

void jsonError(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(core::Marshal(core::Json{{"error", text}}), "application/json");
}

// 400 for a body that is not JSON. The decoder's complaint quotes the body,
// which may hold a sign-in code, so only the nesting refusal is named.
void undecodable(httplib::Response& res, std::string_view what, const core::Error& err) {
  jsonError(res, 400,
            fmt::format("{}: {}", what,
                        err.Is(core::kErrJSONTooDeep) ? err.Message() : std::string("invalid JSON")));
}

std::string cookieValue(const std::string& header, std::string_view name) {
  for (const auto& part : core::Split(header, ";")) {
    std::string p = core::TrimSpace(part);
    auto eq = p.find('=');
    if (eq != std::string::npos && std::string_view(p).substr(0, eq) == name) {
      return p.substr(eq + 1);
    }
  }
  return {};
}

}  // namespace

std::string RandomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (!core::RandomBytes(buf)) {
    // The system's CSPRNG does not fail once seeded; a UI without a secret
    // would be worse than no UI.
    std::abort();
  }
  return core::HexEncode(buf);
}

bool SecretEqual(std::string_view a, std::string_view b) { return core::SecretEqual(a, b); }

UIServer::UIServer(UIServerOptions opts, const bridge::Registry& registry, EventBus& bus)
    : opts_(std::move(opts)),
      registry_(registry),
      bus_(bus),
      token_(opts_.token.empty() ? RandomHex(32) : opts_.token),
      session_(RandomHex(32)),
      svr_(std::make_unique<httplib::Server>()) {}

UIServer::~UIServer() { Stop(); }

std::string UIServer::URL() const { return fmt::format("http://127.0.0.1:{}/", port_.load()); }

std::string UIServer::LaunchURL() const { return URL() + "?token=" + token_; }

core::Status UIServer::WriteInfoFile(const std::string& path) const {
  core::Json info = core::Json::object();
  info["url"] = URL();
  info["token"] = token_;
  info["pid"] = static_cast<int64_t>(getpid());
  return core::WriteFileAtomic(path, core::Marshal(info) + "\n", 0600);
}

core::Status UIServer::Start() {
  svr_->new_task_queue = [] { return new ConnectionTasks(); };
  svr_->set_keep_alive_max_count(1000);
  // An idle kept-alive connection holds its task until this passes, also
  // while the server stops; local clients reconnect for nothing.
  svr_->set_keep_alive_timeout(1);
  svr_->set_payload_max_length(64 << 20);
  routes();
  int port = 0;
  if (opts_.port > 0) {
    if (!svr_->bind_to_port("127.0.0.1", opts_.port)) {
      return core::Failf("UI server: cannot listen on 127.0.0.1:{}", opts_.port);
    }
    port = opts_.port;
  } else {
    port = svr_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return core::Fail("UI server: cannot listen on 127.0.0.1");
  }
  port_ = port;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([this, exited] {
    core::RunGuarded("ui server", [this] { svr_->listen_after_bind(); });
    exited->store(true);
  });
  // httplib's stop() does nothing until the loop runs, so a Stop right after
  // Start would leave the listener blocked in accept for ever.
  while (!svr_->is_running() && !exited->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (exited->load()) {
    listener_.join();
    return core::Fail("UI server: listening failed");
  }
  return core::Ok();
}

void UIServer::Stop() {
  if (stopping_.exchange(true)) return;
  svr_->stop();
  {
    core::MutexLock lk(streamsMu_);
    for (auto& w : streams_) {
      if (auto s = w.lock()) s->Close();
    }
    streams_.clear();
  }
  if (listener_.joinable()) listener_.join();
}

void UIServer::routes() {
  auto& svr = *svr_;

  // Host and Origin come first, for every route, before any secret is looked at.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string port = std::to_string(port_.load());
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      jsonError(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        jsonError(res, 403, "forbidden origin");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    if (core::HasPrefix(req.path, "/bridge/")) {
      res.set_header("Cache-Control", "no-store");
      bool bearer = false;
      const std::string auth = req.get_header_value("Authorization");
      if (core::HasPrefix(auth, "Bearer ")) {
        bearer = SecretEqual(std::string_view(auth).substr(7), token_);
      }
      bool cookie = false;
      if (!bearer) {
        const std::string c = cookieValue(req.get_header_value("Cookie"), kSessionCookie);
        cookie = !c.empty() && SecretEqual(c, session_);
      }
      if (!bearer && !cookie) {
        jsonError(res, 401, "unauthorized");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (cookie && req.method != "GET" && req.get_header_value("X-Orlank-Bridge") != "1") {
        jsonError(res, 403, "missing X-Orlank-Bridge header");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path == "/bridge/events") {
        // A compressed event stream would sit in the compressor's buffer;
        // the request object is ours to change before routing.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = core::ParseJSON(req.body);
    if (!body) {
      undecodable(res, "malformed call", body.error());
      return;
    }
    if (!body->is_object() || !body->contains("object") || !body->contains("method") ||
        !(*body)["object"].is_string() || !(*body)["method"].is_string()) {
      jsonError(res, 400, "malformed call: want {\"object\", \"method\", \"args\"}");
      return;
    }
    core::Json args = body->value("args", core::Json());
    auto r = registry_.Call((*body)["object"].get<std::string>(),
                            (*body)["method"].get<std::string>(), args);
    res.status = r.status;
    res.set_content(core::Marshal(r.body), "application/json");
  });

  svr.Post("/bridge/emit", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = core::ParseJSON(req.body);
    if (!body) {
      undecodable(res, "malformed event", body.error());
      return;
    }
    if (!body->is_object() || !body->contains("name") || !(*body)["name"].is_string() ||
        (body->contains("args") && !(*body)["args"].is_array() && !(*body)["args"].is_null())) {
      jsonError(res, 400, "malformed event: want {\"name\", \"args\"}");
      return;
    }
    bridge::EventArgs args;
    if (body->contains("args") && (*body)["args"].is_array()) {
      for (const auto& a : (*body)["args"]) args.push_back(a);
    }
    bus_.Emit((*body)["name"].get<std::string>(), args);
    res.status = 204;
  });

  svr.Post("/bridge/window", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = core::ParseJSON(req.body);
    if (!body) {
      undecodable(res, "malformed window request", body.error());
      return;
    }
    std::string op;
    if (body && body->is_object() && body->contains("op") && (*body)["op"].is_string()) {
      op = (*body)["op"].get<std::string>();
    }
    if (op == "quit") {
      res.status = 204;
      if (opts_.quit) opts_.quit();
      return;
    }
    if (op == "openURL") {
      std::string url = body->value("url", core::Json("")).is_string()
                            ? body->value("url", std::string())
                            : std::string();
      if (!opts_.openURL) {
        jsonError(res, 400, "opening URLs is not available");
        return;
      }
      if (auto st = opts_.openURL(url); !st) {
        jsonError(res, 400, st.error().Message());
        return;
      }
      res.status = 204;
      return;
    }
    jsonError(res, 400, "unknown window operation");
  });

  svr.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = bus_.OpenStream();
    {
      core::MutexLock lk(streamsMu_);
      std::erase_if(streams_, [](const std::weak_ptr<EventStream>& w) { return w.expired(); });
      if (stopping_) stream->Close();
      streams_.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    auto first = std::make_shared<bool>(true);
    core::Duration ping = opts_.eventStreamPing;
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, first, ping](size_t, httplib::DataSink& sink) {
          if (*first) {
            // Lets the page (and tests) see the stream open before any event.
            *first = false;
            static constexpr std::string_view kHello = ": connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          auto ev = stream->Next(ping);
          if (ev) {
            std::string frame = "data: " + *ev + "\n\n";
            return sink.write(frame.data(), frame.size());
          }
          if (stream->Closed()) {
            sink.done();
            return true;
          }
          static constexpr std::string_view kPing = ": ping\n\n";
          return sink.write(kPing.data(), kPing.size());
        },
        [stream](bool) { stream->Close(); });
  });

  svr.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/" && req.has_param("token")) {
      if (!SecretEqual(req.get_param_value("token"), token_)) {
        jsonError(res, 401, "unauthorized");
        return;
      }
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session_ +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Cache-Control", "no-store");
      res.set_redirect("/", 302);
      return;
    }
    std::string_view path = req.path == "/" ? std::string_view("/index.html") : req.path;
    for (const auto& a : opts_.assets) {
      if (a.path == path) {
        // Hashed bundle names never change content; the page itself may.
        res.set_header("Cache-Control", a.path == "/index.html" ? "no-cache" : "max-age=31536000");
        res.set_content(std::string(a.data), std::string(a.contentType));
        return;
      }
    }
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
  });
}

}  // namespace orlank::shell
