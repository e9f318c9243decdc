#include "shell/ui_server.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "core/task_group.h"  // RunGuarded
#include "logging/logger.h"

namespace orlank::shell {
namespace {

// What the connection running on this thread has been counted as.
struct Connection {
  bool counted = false;  // holds one of the other clients' connections
  bool page = false;     // the request being served is the page's own
  std::string refusal;   // set: the request being served gets 503 with this text
};
thread_local Connection* tConnection = nullptr;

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

// 503 for another client over its bound. The request is marked to close its
// connection, so the answer says so and the task is freed once the client
// has read it.
void refuse(const httplib::Request& req, httplib::Response& res, const std::string& text) {
  auto& r = const_cast<httplib::Request&>(req);
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
  res.set_header("Retry-After", std::to_string(kRetryAfter.count()));
  jsonError(res, 503, text);
}

}  // namespace

// The counts behind the bounds of the header. Tasks are taken on the
// listener's thread before a request is read; the rest is decided per
// request, once it is known whether the request is the page's.
class UIServer::Gate {
 public:
  Gate(int maxConnections, int maxEventStreams)
      : maxConnections_(std::max(1, maxConnections)),
        maxEventStreams_(std::clamp(maxEventStreams, 1, maxConnections_)) {}

  // Takes a task when fewer than the bound run; a task is given back only
  // once its thread has been joined, so the bound is on threads.
  bool TryTakeTask() {
    core::MutexLock lk(mu_);
    if (tasks_ >= maxConnections_ + kPageConnections) return false;
    ++tasks_;
    return true;
  }
  void ReleaseTask() {
    core::MutexLock lk(mu_);
    --tasks_;
  }
  // A connection's end: its count, and a wake-up for the listener.
  void ConnectionEnded(const Connection& c) {
    {
      core::MutexLock lk(mu_);
      if (c.counted) --others_;
      ++ended_;
    }
    cv_.notify_all();
  }
  uint64_t Ended() const {
    core::MutexLock lk(mu_);
    return ended_;
  }
  // Waits until a connection ends after `seen` ended; false once the server stops.
  bool WaitEnded(uint64_t seen) {
    core::MutexLock lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return stopping_ || ended_ != seen; });
    return !stopping_;
  }
  // Counts another client's connection; false when it is over the bound.
  bool CountConnection() {
    core::MutexLock lk(mu_);
    if (others_ >= maxConnections_) return false;
    ++others_;
    return true;
  }
  bool OpenOtherStream() {
    core::MutexLock lk(mu_);
    if (otherStreams_ >= maxEventStreams_) return false;
    ++otherStreams_;
    return true;
  }
  void CloseOtherStream() {
    core::MutexLock lk(mu_);
    --otherStreams_;
  }
  // Keeps the page's new stream; the oldest beyond kPageStreams is returned
  // for the caller to close outside the lock.
  std::shared_ptr<EventStream> AddPageStream(const std::shared_ptr<EventStream>& s) {
    core::MutexLock lk(mu_);
    std::erase_if(pageStreams_, [](const std::weak_ptr<EventStream>& w) {
      auto p = w.lock();
      return !p || p->Closed();
    });
    std::shared_ptr<EventStream> oldest;
    if (static_cast<int>(pageStreams_.size()) >= kPageStreams) {
      oldest = pageStreams_.front().lock();
      pageStreams_.pop_front();
    }
    pageStreams_.push_back(s);
    return oldest;
  }
  void Refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
  void Stop() {
    {
      core::MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  ConnectionLoad Load() const {
    core::MutexLock lk(mu_);
    ConnectionLoad l;
    l.tasks = tasks_;
    l.others = others_;
    l.otherStreams = otherStreams_;
    for (const auto& w : pageStreams_) {
      if (auto p = w.lock(); p && !p->Closed()) ++l.pageStreams;
    }
    l.refused = refused_.load(std::memory_order_relaxed);
    return l;
  }
  int MaxConnections() const { return maxConnections_; }
  int MaxEventStreams() const { return maxEventStreams_; }

 private:
  const int maxConnections_;
  const int maxEventStreams_;
  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  int tasks_ GUARDED_BY(mu_) = 0;
  int others_ GUARDED_BY(mu_) = 0;
  int otherStreams_ GUARDED_BY(mu_) = 0;
  uint64_t ended_ GUARDED_BY(mu_) = 0;
  std::deque<std::weak_ptr<EventStream>> pageStreams_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::atomic<int64_t> refused_{0};
};

namespace {

// One thread per connection, at most as many as the gate allows, joined when
// the server stops. While none is free the listener waits here, so further
// connections wait in the listen queue.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(UIServer::Gate& gate) : gate_(gate) {}
  ~ConnectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    for (;;) {
      const uint64_t seen = gate_.Ended();
      reap();
      if (gate_.TryTakeTask()) break;
      if (!gate_.WaitEnded(seen)) {
        // The server has stopped: httplib only closes the socket now.
        fn();
        return;
      }
    }
    core::MutexLock lk(mu_);
    auto it = threads_.emplace(threads_.end());
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      Connection c;
      tConnection = &c;
      core::RunGuarded("ui connection", fn);
      tConnection = nullptr;
      {
        core::MutexLock g(mu_);
        it->finished = true;
      }
      gate_.ConnectionEnded(c);
    });
  }
  void shutdown() override {
    std::list<Task> all;
    {
      core::MutexLock lk(mu_);
      all.splice(all.end(), threads_);
    }
    for (auto& t : all) {
      t.thread.join();
      gate_.ReleaseTask();
    }
  }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  // Joins the threads whose connection has ended and gives their tasks back.
  void reap() {
    std::list<Task> done;
    {
      core::MutexLock lk(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->finished) done.splice(done.end(), threads_, it);
        it = next;
      }
    }
    for (auto& t : done) {
      t.thread.join();
      gate_.ReleaseTask();
    }
  }

  UIServer::Gate& gate_;
  core::Mutex mu_;
  std::list<Task> threads_ GUARDED_BY(mu_);
};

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
      gate_(std::make_unique<Gate>(opts_.maxConnections, opts_.maxEventStreams)),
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
  svr_->new_task_queue = [this] { return new ConnectionTasks(*gate_); };
  svr_->set_keep_alive_max_count(1000);
  // An idle kept-alive connection holds its task until this passes, also
  // while the server stops; local clients reconnect for nothing.
  svr_->set_keep_alive_timeout(kKeepAlive.count());
  svr_->set_write_timeout(opts_.writeTimeout);
  // A response's head and body go out in two writes; without this the body
  // waits for the client's delayed acknowledgement (40 ms on Linux).
  svr_->set_tcp_nodelay(true);
  // httplib listens with a backlog of 5; while every task is taken, further
  // connections wait in that queue, and one dropped from a full queue has its
  // request delayed past the keep-alive wait and closed unanswered. listen()
  // again with a deeper queue, once bound (Linux takes the new depth).
  socket_t listening = INVALID_SOCKET;
  svr_->set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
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
  ::listen(listening, SOMAXCONN);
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

ConnectionLoad UIServer::Load() const { return gate_->Load(); }

void UIServer::Stop() {
  if (stopping_.exchange(true)) return;
  // The listener first: a connection it accepts from now on is closed at once.
  svr_->stop();
  gate_->Stop();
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
  using httplib::Request;
  using httplib::Response;

  // Answers a request the pre-routing handler refused; true when it did.
  auto refusedEarlier = [this](const Request& req, Response& res) {
    if (tConnection == nullptr || tConnection->refusal.empty()) return false;
    gate_->Refused();
    refuse(req, res, tConnection->refusal);
    return true;
  };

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
    const std::string c = cookieValue(req.get_header_value("Cookie"), kSessionCookie);
    const bool cookie = !c.empty() && SecretEqual(c, session_);
    const bool page = cookie || (req.path == "/" && req.has_param("token") &&
                                 SecretEqual(req.get_param_value("token"), token_));
    if (tConnection != nullptr) {
      tConnection->page = page;
      tConnection->refusal.clear();
      if (!page && !tConnection->counted) {
        if (!gate_->CountConnection()) {
          // Answered by the route, once httplib has read the body: a socket
          // closed with unread bytes is reset, and the answer lost with it.
          tConnection->refusal =
              fmt::format("bridge busy: {} connections open", gate_->MaxConnections());
          return httplib::Server::HandlerResponse::Unhandled;
        }
        tConnection->counted = true;
      }
    }
    if (core::HasPrefix(req.path, "/bridge/")) {
      res.set_header("Cache-Control", "no-store");
      bool bearer = false;
      const std::string auth = req.get_header_value("Authorization");
      if (core::HasPrefix(auth, "Bearer ")) {
        bearer = SecretEqual(std::string_view(auth).substr(7), token_);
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

  svr.Post("/bridge/call", [this, refusedEarlier](const Request& req, Response& res) {
    if (refusedEarlier(req, res)) return;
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

  svr.Post("/bridge/emit", [this, refusedEarlier](const Request& req, Response& res) {
    if (refusedEarlier(req, res)) return;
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

  svr.Post("/bridge/window", [this, refusedEarlier](const Request& req, Response& res) {
    if (refusedEarlier(req, res)) return;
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

  svr.Get("/bridge/events", [this, refusedEarlier](const Request& req, Response& res) {
    if (refusedEarlier(req, res)) return;
    const bool page = tConnection == nullptr || tConnection->page;
    std::shared_ptr<void> slot;  // the other clients' stream count, while the provider lives
    if (!page) {
      if (!gate_->OpenOtherStream()) {
        gate_->Refused();
        refuse(req, res,
               fmt::format("bridge busy: {} event streams open", gate_->MaxEventStreams()));
        return;
      }
      slot = std::shared_ptr<void>(nullptr,
                                   [gate = gate_.get()](void*) { gate->CloseOtherStream(); });
    }
    auto stream = bus_.OpenStream();
    if (page) {
      if (auto oldest = gate_->AddPageStream(stream)) oldest->Close();
    }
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
        [stream, first, ping, slot](size_t, httplib::DataSink& sink) {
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

  svr.Get(R"(/.*)", [this, refusedEarlier](const Request& req, Response& res) {
    if (refusedEarlier(req, res)) return;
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
