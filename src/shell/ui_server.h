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
// Each connection is served on a task (a thread) of its own, so bound
// operations run concurrently and a long one never holds up another or the
// event streams. The tasks are bounded, so the threads and memory a flood of
// local clients can take are too:
//   - Other clients (bearer tools, anything without the page's cookie) get at
//     most maxConnections connections at once, and at most maxEventStreams of
//     those may be event streams, so calls always keep the rest. A connection
//     counts from its first request other than the page's until it closes
//     (kept alive for kKeepAlive after its last request).
//   - The page's own requests are never refused for load: those that carry
//     the session cookie, and the sign-in GET /?token=T. They may use
//     kPageConnections tasks beyond maxConnections (a browser opens at most six
//     connections to one host). The page keeps at most kPageStreams event
//     streams; a newer one ends the oldest (a reloaded page's leftover).
//   - Over its bound, another client's request gets 503 with Retry-After:
//     kRetryAfter seconds, "Connection: close" and {"error": "bridge busy: N
//     connections open"} or {"error": "bridge busy: N event streams open"}.
//     Those answers are given on the task that read the request, so while
//     every task (maxConnections + kPageConnections) is taken, new connections
//     wait in the listen queue (SOMAXCONN deep) until one ends; none is
//     dropped unanswered. A task is given back when its thread is joined.
// So the server's threads are at most maxConnections + kPageConnections + 1
// (the listener). A slow reader never delays the others: the bus only queues
// into its stream (which closes when kStreamCapacity events behind), and a
// write that cannot proceed for writeTimeout ends that connection, so a
// client that stops reading holds one task for that long at most once its
// socket's buffers are full.
// The shell owns the server; Start and Stop are called from the shell's
// thread, the accessors from anywhere once Start succeeded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
inline constexpr int kMaxConnections = 64;
inline constexpr int kMaxEventStreams = 32;
inline constexpr int kPageConnections = 8;
inline constexpr int kPageStreams = 4;
inline constexpr std::chrono::seconds kWriteTimeout{5};
inline constexpr std::chrono::seconds kKeepAlive{1};
inline constexpr std::chrono::seconds kRetryAfter{1};

// What the connection tasks hold at one moment (tests and diagnostics).
struct ConnectionLoad {
  int tasks = 0;         // connection tasks running (= the server's threads but the listener)
  int others = 0;        // connections counted against maxConnections
  int otherStreams = 0;  // event streams counted against maxEventStreams
  int pageStreams = 0;   // the page's event streams
  int64_t refused = 0;   // requests answered 503 since Start
};

struct UIServerOptions {
  int port = 0;       // 0: an ephemeral port
  std::string token;  // empty: a fresh random token
  std::span<const Asset> assets;
  core::Duration eventStreamPing = kEventStreamPing;
  int maxConnections = kMaxConnections;
  int maxEventStreams = kMaxEventStreams;  // at most maxConnections
  core::Duration writeTimeout = kWriteTimeout;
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
  ConnectionLoad Load() const;

  class Gate;

 private:
  void routes();

  UIServerOptions opts_;
  const bridge::Registry& registry_;
  EventBus& bus_;
  std::string token_;
  std::string session_;
  std::atomic<int> port_{0};
  std::unique_ptr<Gate> gate_;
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
