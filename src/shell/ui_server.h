// The UI server: the embedded page and the bridge on 127.0.0.1.
//
// Routes (the bridge contract the page, the browser tests and other tools speak):
//   GET  /?token=T        sets the session cookie and redirects to "/"
//   GET  /<asset>         the embedded page ("/" is index.html)
//   POST /bridge/call     {"object", "method", "args"} -> Registry::Call
//   GET  /bridge/events   server-sent events from the EventBus, ": ping" every
//                         kEventStreamPing
//   POST /bridge/emit     {"name", "args"} -> EventBus::Emit, 204
//   POST /bridge/window   {"op": "quit"} or {"op": "openURL", "url"}, 204
//
// Every request whose Host is not 127.0.0.1:PORT or localhost:PORT, or whose
// Origin is present and not the UI's own, gets 403 (this defeats DNS
// rebinding and cross-site requests). /bridge/* needs "Authorization: Bearer
// <token>" or the session cookie (401 otherwise); a cookie-authenticated POST
// also needs "X-Orlank-Bridge: 1" (403 otherwise), which a cross-site page
// cannot send without a preflight we never answer. Secrets are compared in
// constant time and never logged.
//
// Each connection is served on a task of its own, so bound operations run
// concurrently and a long one never holds up another or the event streams.
// The shell owns the server; Start and Stop are called from the shell's
// thread, the accessors from anywhere once Start succeeded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "shell/assets.h"
#include "shell/event_bus.h"
#include "bridge/registry.h"

namespace httplib {
class Server;
}

namespace orlank::shell {

inline constexpr std::chrono::seconds kEventStreamPing{15};
inline constexpr const char* kSessionCookie = "orlank_session";

struct UIServerOptions {
  int port = 0;       // 0: an ephemeral port
  std::string token;  // empty: a fresh random token
  std::span<const Asset> assets;
  core::Duration eventStreamPing = kEventStreamPing;
  std::function<void()> quit;
  std::function<core::Status(const std::string& url)> openURL;
};

class UIServer {
 public:
  UIServer(UIServerOptions opts, const bridge::Registry& registry, EventBus& bus);
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a task of its own.
  core::Status Start();
  // Stops accepting, ends the event streams and joins every connection task.
  void Stop();

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT/"
  std::string URL() const;
  const std::string& Token() const { return token_; }
  // The address that signs a browser in: URL() + "?token=" + token.
  std::string LaunchURL() const;
  // {"url", "token", "pid"} written with mode 0600.
  core::Status WriteInfoFile(const std::string& path) const;

 private:
  void routes();

  UIServerOptions opts_;
  const bridge::Registry& registry_;
  EventBus& bus_;
  std::string token_;
  std::string session_;
  std::atomic<int> port_{0};
  std::unique_ptr<httplib::Server> svr_;
  std::thread listener_;
  core::Mutex streamsMu_;
  std::vector<std::weak_ptr<EventStream>> streams_;
  std::atomic<bool> stopping_{false};
};

// Random bytes as lower-case hex (2*n characters), from the system's CSPRNG.
std::string RandomHex(size_t n);
// Equal-length-independent constant-time comparison of secrets.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace orlank::shell
