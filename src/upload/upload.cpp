#include "upload/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/sysio.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "http/transport.h"

namespace orlank::upload {
namespace {

// The block size of a local copy.
constexpr size_t kCopyBlock = 1 << 20;

// Parent directories come first, because the open in CopyFile creates the file but not the
// directories above it.
core::Status copyToLocal(const std::string& dst, const std::string& src) {
  if (auto st = core::MkdirAll(core::DirName(dst), 0755); !st) return st;
  return CopyFile(src, dst);
}

}  // namespace

std::string RedactURL(std::string_view url) { return http::WithoutQuery(url); }

bool IsFileURL(std::string_view url) { return core::HasPrefix(url, kFileURLPrefix); }

bool FileURLsAllowed() {
  const char* v = std::getenv(kAllowFileURLsEnv);
  return v != nullptr && std::string_view(v) == "1";
}

core::Result<std::string> LocalDestination(std::string_view url) {
  if (!FileURLsAllowed()) return core::Fail(kErrFileURLsDisabled);
  return std::string(url.substr(kFileURLPrefix.size()));
}

core::Result<Answer> Send(const core::ContextPtr& ctx, std::string_view url, int fd, int64_t size,
                          std::string_view path, std::string_view contentType, const Options& opts,
                          size_t keepBody) {
  // The request refers to body by pointer and to ans by reference, so both must outlive the Do
  // call below.
  http::FileBody body(fd, size, std::string(path));
  Answer ans;
  http::Request req;
  req.method = "PUT";
  req.url = std::string(url);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  req.stream = &body;
  req.onSent = opts.onSent;
  // The answer is read to its end, but only its first bytes are kept.
  req.onBody = [&ans, keepBody](std::string_view bytes) {
    // With keepBody 2048 and 2000 bytes held, a chunk of 100 adds only 48. The size test also
    // keeps the unsigned subtraction from wrapping.
    if (ans.body.size() < keepBody) ans.body.append(bytes.substr(0, keepBody - ans.body.size()));
    return true;
  };
  req.stallTimeout = opts.stallTimeout;
  req.redactQuery = true;
  // A transport of its own per call: nothing is shared between uploads.
  http::Transport transport(http::Transport::Options{.cookies = false});
  auto got = transport.Do(ctx, req);
  if (!got) return core::Fail(got.error());
  // ans.body was already filled by onBody during Do, so only the other parts are taken over here.
  ans.status = got->status;
  ans.statusText = std::move(got->statusText);
  ans.headers = std::move(got->headers);
  return ans;
}

core::Result<Answer> Put(const core::ContextPtr& ctx, std::string_view url, const std::string& filePath,
                         std::string_view contentType, const Options& opts, size_t keepBody) {
  if (IsFileURL(url)) {
    auto dst = LocalDestination(url);
    if (!dst) return core::Fail(dst.error());
    if (auto st = copyToLocal(*dst, filePath); !st) return core::Fail(core::Wrap("copy to local path", st.error()));
    Answer copied;
    copied.status = 200;
    return copied;
  }
  core::ScopedFd f(core::sys::Open(filePath, O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return core::Fail(core::Wrap("open file", core::PathError("open", filePath, errno)));
  int64_t size = 0;
  bool regular = false;
  if (core::sys::Fstat(f.Get(), &size, &regular) != 0) {
    return core::Fail(core::Wrap("stat file", core::PathError("stat", filePath, errno)));
  }
  // f closes the descriptor when Put returns, so Send must be finished with it by then.
  return Send(ctx, url, f.Get(), size, filePath, contentType, opts, keepBody);
}

core::Status PutFile(const core::ContextPtr& ctx, std::string_view url, const std::string& filePath,
                     std::string_view contentType, const Options& opts) {
  auto ans = Put(ctx, url, filePath, contentType, opts);
  if (!ans) return core::Fail(ans.error());
  if (http::Classify(http::RequestKind::FilePut, ans->status) == http::AnswerKind::Usable) return core::Ok();
  return core::Fail(http::StatusError(
      ans->status, fmt::format("upload failed: status {}; server={} via={} body={}", ans->status,
                               core::Quote(ans->Header("Server")), core::Quote(ans->Header("Via")),
                               core::Quote(ans->body))));
}

core::Status CopyFile(const std::string& src, const std::string& dst) {
  core::ScopedFd in(core::sys::Open(src, O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return core::Fail(core::PathError("open", src, errno));
  // O_TRUNC empties dst at once. As src is opened first, a missing source leaves an existing dst
  // untouched, but a later read or write failure leaves a partial file.
  core::ScopedFd out(core::sys::Open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.Valid()) return core::Fail(core::PathError("open", dst, errno));
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    ssize_t n = core::sys::Read(in.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::PathError("read", src, errno));
    if (n == 0) break;
    // One write may take less than asked: of 1,048,576 bytes read, 1,000,000 may go out, and the
    // next round sends the remaining 48,576 from that offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = core::sys::Write(out.Get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return core::Fail(core::PathError("write", dst, errno));
      off += w;
    }
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (out.Close() != 0) return core::Fail(core::PathError("close", dst, errno));
  return core::Ok();
}

}  // namespace orlank::upload
