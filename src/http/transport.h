// The one HTTP layer under everything that talks HTTP: the service API client
// and the presigned uploads. libcurl underneath.
//
// What it does: absolute http/https URLs only (other schemes are refused by
// libcurl), redirects never followed (a 3xx comes back as the response),
// proxies from the environment (http_proxy, https_proxy, no_proxy), TLS peers
// always verified. libcurl's own "Expect: 100-continue" and empty
// "Content-Type" defaults are suppressed, so a peer sees only the headers
// the caller set.
//
// Bodies: a request body is either small and held whole (Request::body) or
// streamed from a BodySource (a file) in libcurl's buffer-sized pieces, so the
// memory of a transfer does not grow with the body. Response bodies are read
// whole into Response::body, or handed piece by piece to Request::onBody.
// Every response is read to its end, so the connection can be reused.
//
// Answer size: a response body longer than Request::maxAnswerBytes (8 MiB
// unless the caller says otherwise) ends the request with kErrAnswerTooLarge,
// whether it is collected in Response::body or handed to onBody: the API's
// answers and the update manifest are small, and a broken or hostile peer
// must not fill the memory. A caller that streams a large answer to a file
// sets the size it expects, or 0 for no limit.
//
// Upload speed limit: a streamed body is drawn from the process-wide
// RateLimiter (rate_limit.h) piece by piece; while the limiter holds a
// transfer back, libcurl pauses its sending and the wait does not count
// towards Request::stallTimeout.
//
// Limits: Request::timeout bounds the whole request (0: none, as uploads
// need); Request::stallTimeout fails a transfer that moves no byte in either
// direction for that long (a dead connection would otherwise hang forever).
// The Context ends a request at once: a request waits in curl_multi_poll and
// the Context's done callback wakes it.
//
// Connection reuse: each pooled slot pairs an easy handle with a multi handle
// whose connection cache persists between requests; a request borrows a free
// slot (or makes one) and returns it afterwards. DNS answers, TLS sessions
// and (with Options::cookies) the in-memory cookie jar live in one share
// handle per Transport. (libcurl's shared connection cache is not safe for
// concurrent threads, hence the slots.)
//
// Thread-safe: Do may run on many threads at once. A request's callbacks
// (BodySource, onSent, onBody) run on the thread that called Do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "http/answer.h"
#include "http/rate_limit.h"

namespace orlank::http {

// A transfer that moved no byte for Request::stallTimeout. The error reads
// "no progress for <duration>".
inline const core::Sentinel kErrStalled{"transfer stalled"};
// A success status that arrived before the last byte of the request body was
// written: the peer cannot have taken the body (a proxy or a broken endpoint
// answering early). The error reads "answered <status> after <n> of <size>
// body bytes" and carries no status, so callers treat the attempt like a
// dropped connection.
inline const core::Sentinel kErrEarlyAnswer{"answered before the whole body was sent"};

// A response body longer than Request::maxAnswerBytes. The error reads
// "answer from <url without query> exceeds <limit>" ("8 MiB"); it is not
// prefixed with the method and URL like the other failures (the URL is in it
// already) and never carries the query.
inline const core::Sentinel kErrAnswerTooLarge{"answer too large"};
// The answer limit of a request that does not set its own.
inline constexpr int64_t kDefaultMaxAnswerBytes = int64_t{8} << 20;

// A request body read piece by piece while it is sent.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, sent as Content-Length; -1 when unknown
  // (sent chunked).
  virtual int64_t Size() const = 0;
  // Fills buf with up to n bytes from the current position; 0 only at the
  // end. An error aborts the transfer and is returned by Do.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // Back to the first byte: libcurl sends a body again when a reused
  // connection turns out to be closed.
  virtual core::Status Rewind() = 0;
};

// The first size bytes of an open file (all of it when size < 0), read with
// pread (the descriptor is not owned and its offset is left alone). Read
// errors name path.
class FileBody : public BodySource {
 public:
  FileBody(int fd, int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  int64_t Size() const override { return size_; }
  core::Result<size_t> Read(char* buf, size_t n) override;
  core::Status Rewind() override {
    offset_ = 0;
    return core::Ok();
  }

 private:
  int fd_;
  int64_t size_;
  std::string path_;
  int64_t offset_ = 0;
};

// Receives each request-body byte once, in order, as libcurl takes it for
// sending (bytes sent again after a rewind are not reported twice).
using SentSink = std::function<void(std::string_view bytes)>;
// Receives the response body piece by piece; false aborts the transfer.
using BodySink = std::function<bool(std::string_view bytes)>;

struct Request {
  std::string method;  // "GET", "PUT", ...
  std::string url;     // absolute, already encoded
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  // A body held whole; POST, PUT and PATCH without one send Content-Length: 0.
  std::optional<std::string> body;
  // Or a streamed body (not owned; must outlive Do). Takes precedence over body.
  BodySource* stream = nullptr;
  SentSink onSent;  // for a streamed body; may be empty
  // The speed limit a streamed body obeys; null: ProcessUploadLimiter().
  RateLimiter* limiter = nullptr;
  BodySink onBody;  // when set, Response::body stays empty
  // The whole request, connection to last byte; 0 is no limit.
  std::chrono::milliseconds timeout{0};
  // No byte sent or received for this long fails the request; 0 is no check.
  std::chrono::milliseconds stallTimeout{0};
  // Error texts name the URL without its query (a presigned URL's signature).
  bool redactQuery = false;
  // The longest response body taken, in bytes; 0 is no limit.
  int64_t maxAnswerBytes = kDefaultMaxAnswerBytes;
};

// The raw answer: the body as received (empty when Request::onBody took it).
// bodyErr is never set here.
using Response = Answer<std::string>;

class Transport {
 public:
  struct Options {
    // An in-memory cookie jar shared by all requests of this transport.
    bool cookies = true;
  };
  Transport();
  explicit Transport(Options opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // An answer of any status is a response. Failures without an answer come
  // back as errors worded `Get "https://h/p": <reason>` (query left out with
  // redactQuery):
  //   - a cancelled or expired ctx keeps its sentinel (Is(core::kCanceled) /
  //     Is(core::kDeadlineExceeded));
  //   - Request::timeout passing: "<curl's reason> (Client.Timeout exceeded)",
  //     Is(core::kDeadlineExceeded);
  //   - a stall: "no progress for <d>", Is(kErrStalled);
  //   - a 2xx answer before the whole body of known length went out:
  //     Is(kErrEarlyAnswer); the transfer is ended at once;
  //   - a response body over Request::maxAnswerBytes: Is(kErrAnswerTooLarge),
  //     worded as that sentinel says (not wrapped); the transfer is ended;
  //   - a BodySource read failure: that error, wrapped;
  //   - otherwise libcurl's reason ("Failed to connect to ...").
  core::Result<Response> Do(const core::ContextPtr& ctx, const Request& req);

 private:
  struct Slot;
  struct Share;
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> slot);

  Options opts_;
  std::unique_ptr<Share> share_;
  core::Mutex poolMu_;
  std::vector<std::unique_ptr<Slot>> idle_ GUARDED_BY(poolMu_);
};

// The URL without its query and fragment, for log lines and error texts.
std::string WithoutQuery(std::string_view url);

// The kErrAnswerTooLarge error for an answer from url over limit bytes (both
// transports word it alike).
core::Error AnswerTooLargeError(std::string_view url, int64_t limit);

}  // namespace orlank::http
