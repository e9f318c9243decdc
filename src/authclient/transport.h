// The HTTP transport under Client: libcurl with a per-client cookie jar,
// reused connections, no redirects, a per-request limit and cancellation by
// Context. Internal to the authclient package.
//
// Connection reuse: each pooled slot pairs an easy handle with a multi handle
// whose connection cache persists between requests; a request borrows a free
// slot (or makes one) and returns it afterwards. Cookies, DNS answers and TLS
// sessions live in one share handle for the whole client. (libcurl's shared
// connection cache is not safe for concurrent threads, hence the slots.)
//
// Cancellation: a request waits in curl_multi_poll; the Context's done
// callback wakes it, so a cancelled request ends at once, not at the next
// progress tick.
//
// Thread-safe: Do may run on many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orlank::authclient::internal {

struct WireRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute, already encoded
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30'000};
};

struct WireResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the whole body: every response is read to its end
};

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Transport failures (no connection, time limit, cancelled ctx) come back as
  // errors worded `Get "https://h/p": <reason>`; a cancelled or expired ctx
  // keeps its sentinel (Is(core::kCanceled) / Is(core::kDeadlineExceeded)).
  core::Result<WireResponse> Do(const core::ContextPtr& ctx, const WireRequest& req);

 private:
  struct Slot;
  struct Share;
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> slot);

  std::unique_ptr<Share> share_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by poolMu_
};

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int code);

}  // namespace orlank::authclient::internal
