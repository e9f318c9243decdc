// A tiny HTTP server for client tests that need exact control of an answer
// (a plain-text 500, a 302, a delay) or want to see exactly what went over
// the wire. Every request is recorded; a test-supplied handler answers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orlank::serviceapi::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // target before "?"
  std::string query;   // target after "?"
  httplib::Headers headers;
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class ScriptedServer {
 public:
  using Handler = std::function<void(const SeenRequest&, httplib::Response&)>;

  explicit ScriptedServer(Handler h = nullptr) : handler_(std::move(h)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen;
      seen.method = req.method;
      seen.target = req.target;
      auto q = req.target.find('?');
      seen.path = req.target.substr(0, q);
      seen.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      seen.headers = req.headers;
      seen.body = req.body;
      Handler h;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
        h = handler_;
      }
      if (h) {
        h(seen, res);
      } else {
        res.status = 200;
        res.set_content("{}", "application/json");
      }
    };
    srv_.Get(".*", route);
    srv_.Post(".*", route);
    srv_.Put(".*", route);
    srv_.Patch(".*", route);
    srv_.Delete(".*", route);
    srv_.set_tcp_nodelay(true);  // no Nagle delay between header and body writes
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  void SetHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

}  // namespace orlank::serviceapi::testing
