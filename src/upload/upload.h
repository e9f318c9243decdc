// The plain PUT of one local file to a presigned storage URL, on the shared
// HTTP layer (src/http).
//
// PutFile streams the file from disk in fixed-size pieces: memory does not
// grow with the file. There is no overall time limit (a 1 GiB part takes as
// long as the line needs), but a transfer that moves no byte for
// Options::stallTimeout fails the attempt, and the caller's Context ends it at
// once. Each call uses a transport of its own: no cookies, no retries, no
// headers beyond Content-Type and Content-Length. Proxies come from the
// environment.
//
// Success is exactly 200, 201 or 204 (http::Classify of a FilePut), and only when it came after the last
// body byte was written (an earlier one is http::kErrEarlyAnswer: the storage
// cannot have taken the body); any other status (202 and 299 included) is a
// failure carrying HTTPError, which the callers' retry loops read (StatusOf /
// As<HTTPError>); any other failure (file, network, stall, early answer,
// cancellation) carries none.
//
// The query of a presigned URL is its signature: it never appears in an
// error text (errors name the URL without it) and this package logs nothing.
// RedactURL gives the form to use in log lines and events.
//
// Local rehearsals: a URL "file://<path>" copies the file to <path> instead
// of sending it, but only while ORLANK_ALLOW_FILE_URLS=1 is set; otherwise it
// fails with kErrFileURLsDisabled and nothing is written.
//
// Thread-safe: calls are independent and may run on any thread. Options'
// sink runs on the calling thread while the body is being sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/status.h"
#include "http/transport.h"

namespace orlank::upload {

// An upload failure caused by the answer's status: Status and Msg (the
// error's text). The same type as every HTTP status failure of the agent.
using HTTPError = http::HTTPError;

inline constexpr char kAllowFileURLsEnv[] = "ORLANK_ALLOW_FILE_URLS";
inline constexpr std::string_view kFileURLPrefix = "file://";
// At most this much of a failed answer's body is quoted in the error.
inline constexpr size_t kMaxQuotedBody = 2048;
// No byte moved for this long fails an upload attempt.
inline constexpr std::chrono::milliseconds kStallTimeout{120'000};

inline const core::Sentinel kErrFileURLsDisabled{"file:// upload URLs are disabled"};

// Receives each body byte once, in order, as it is handed to the connection
// (progress counting). Not called for a file:// copy.
using ByteSink = std::function<void(std::string_view bytes)>;

struct Options {
  std::chrono::milliseconds stallTimeout = kStallTimeout;  // 0: no check
  ByteSink onSent;
};

// The URL for log lines, events and error texts: without query and fragment.
std::string RedactURL(std::string_view url);

// True when url begins with "file://".
bool IsFileURL(std::string_view url);
// True when ORLANK_ALLOW_FILE_URLS is exactly "1".
bool FileURLsAllowed();
// The local path of a file:// URL (the rest after "file://");
// kErrFileURLsDisabled unless FileURLsAllowed().
core::Result<std::string> LocalDestination(std::string_view url);

// What the storage answered to one PUT: its status, headers and the first
// bytes of its body (see Send; the rest is read and dropped).
using Answer = http::Response;

// One PUT of the first size bytes of the open file fd (path names it in read
// errors; the descriptor stays the caller's) to an http(s) URL. size < 0
// sends without a length (chunked). Content-Type is set when contentType is
// not empty. Any status is an Answer; transport failures come back as
// `Put "<url without query>": <reason>` (Is(http::kErrStalled) for a stall,
// the Context's sentinel when cancelled). keepBody bounds Answer::body.
core::Result<Answer> Send(const core::ContextPtr& ctx, std::string_view url, int fd, int64_t size,
                          std::string_view path, std::string_view contentType, const Options& opts = {},
                          size_t keepBody = kMaxQuotedBody);

// The one PUT of a local file: filePath to url, or a copy of it for a
// file:// URL (status 200, no headers, nothing sent). Every status comes
// back as an Answer (the caller judges it); failures:
//   "open file: <cause>", "stat file: <cause>" for the source;
//   transport failures as Send gives them;
//   file:// URLs: kErrFileURLsDisabled, or "copy to local path: <cause>".
// The source file is never changed.
core::Result<Answer> Put(const core::ContextPtr& ctx, std::string_view url, const std::string& filePath,
                         std::string_view contentType, const Options& opts = {}, size_t keepBody = kMaxQuotedBody);

// Put, with a status outside 200/201/204 as an HTTPError with the text
//   "upload failed: status <n>; server=<q> via=<q> body=<q>" (body: the
//   first 2,048 bytes of the answer, each value quoted with escapes).
core::Status PutFile(const core::ContextPtr& ctx, std::string_view url, const std::string& filePath,
                     std::string_view contentType, const Options& opts = {});

// Copies src to dst (created or truncated, mode 0666 before the umask); a
// failure to close dst is a failure too. Errors name the path: "open <p>: ...".
core::Status CopyFile(const std::string& src, const std::string& dst);

}  // namespace orlank::upload
