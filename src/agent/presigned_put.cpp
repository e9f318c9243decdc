/*
 * Sends one file to a presigned URL while turning the bytes sent into throttled progress events,
 * and takes object keys and escaped paths out of such URLs. PutFileToPresignedURL sizes the file,
 * lets upload::Put feed the sent bytes to a ProgressCounter on its own stack, then logs the answer
 * and maps its status to success or an error. The state shared between calls is one atomic hook,
 * null until set, which the counter reaches halfway through a body.
 */
#include "agent/presigned_put.h"

#include <fmt/format.h>

#include <atomic>

#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/url.h"
#include "http/answer.h"
#include "http/status.h"
#include "logging/manager.h"
#include "progress/payload.h"

namespace orlank::agent {
namespace {

constexpr std::string_view kS3GlobalHost = "s3.amazonaws.com";
constexpr size_t kLoggedPathBytes = 80;
constexpr size_t kLoggedBodyBytes = 200;
constexpr size_t kKeptBodyBytes = 2048;

// n counts the bytes kept from s; the three dots come on top, so a path cut at 80 gives 83 bytes.
std::string cut(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "...";
}

std::atomic<UploadHook> uploadHook{nullptr};

}  // namespace

void SetUploadHook(UploadHook hook) { uploadHook.store(hook); }

void ReachUploadPoint(UploadPoint point) {
  if (UploadHook hook = uploadHook.load()) hook(point);
}

size_t ProgressCounter::Write(std::string_view bytes) {
  const int64_t before = n_;
  n_ += static_cast<int64_t>(bytes.size());
  if (total_ <= 0) return bytes.size();
  // Comparing doubled values avoids rounding an odd total. With a total of 10, a write taking the
  // count from 4 to 5 passes (8 < 10, 10 >= 10); no later write does, because before only grows.
  if (before * 2 < total_ && n_ * 2 >= total_) ReachUploadPoint(UploadPoint::HalfSent);
  const auto now = core::Clock::now();
  // The middle case needs both the time and the byte step, so neither a fast link nor tiny writes
  // flood the sink. The last case reports the end regardless of both, and the lastEmitN_ test
  // keeps an empty write after it from repeating the event.
  bool send = !emitted_ || (now - lastEmitAt_ >= kProgressEvery && n_ - lastEmitN_ >= kProgressBytes) ||
              (n_ == total_ && n_ != lastEmitN_);
  if (send) {
    progress::Payload p;
    p.stage = progress::kStageUpload;
    p.part = part_;
    p.partTotal = partTotal_;
    p.extractID = extractID_;
    p.bytes = n_;
    p.total = total_;
    events_.Progress(ctx_, p);
    emitted_ = true;
    lastEmitAt_ = now;
    lastEmitN_ = n_;
  }
  return bytes.size();
}

std::string EscapedPath(std::string_view url) {
  size_t start = 0;
  if (auto s = url.find("://"); s != std::string_view::npos) {
    start = url.find('/', s + 3);
    if (start == std::string_view::npos) return "";
  }
  size_t end = url.find_first_of("?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.size() - start : end - start));
}

core::Status PutFileToPresignedURL(const core::ContextPtr& ctx, const std::string& url, const std::string& filePath,
                                   std::string_view contentType, int part, int partTotal, const std::string& extractID,
                                   const PutOptions& opts) {
  // The size for the progress events; the PUT states its own length.
  int64_t size = -1;
  // A failed Stat leaves -1, which only turns progress off; the PUT is still tried and gives the
  // outcome.
  if (auto info = core::Stat(filePath)) size = info->size;
  ProgressCounter counter(ctx, size, part, partTotal, extractID, opts.events);
  upload::Options uo;
  uo.stallTimeout = opts.stallTimeout;
  // The callback holds a reference to the local counter, so it must not be called once Put has
  // returned.
  if (size > 0) uo.onSent = [&counter](std::string_view b) { (void)counter.Write(b); };
  auto ans = upload::Put(ctx, url, filePath, contentType, uo, kKeptBodyBytes);
  if (!ans) return core::Fail(ans.error());
  if (upload::IsFileURL(url)) return core::Ok();  // a local copy: nothing was sent

  std::string host;
  if (auto u = core::ParseURL(url)) host = u->host;
  auto log = logging::ManagerLogger();
  log.Info("upload put", {{"host", host},
                          {"path", cut(EscapedPath(url), kLoggedPathBytes)},
                          {"status", ans->status},
                          {"part", part},
                          {"parts", partTotal}});
  const http::AnswerKind kind = http::Classify(http::RequestKind::FilePut, ans->status);
  if (http::IsRefusal(ans->status)) {
    log.Warn("upload error body", {{"status", ans->status}, {"body", cut(ans->body, kLoggedBodyBytes)}});
  }
  if (kind == http::AnswerKind::Usable) return core::Ok();
  return core::Fail(http::StatusError(ans->status, fmt::format("upload failed: status {}", ans->status)));
}

std::string ParseUploadKeyFromPresignURL(std::string_view raw) {
  auto u = core::ParseURL(raw);
  if (!u) return "";
  std::string path = u->path;
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return "";
  const std::string host = u->Hostname();
  // Path-style "s3.amazonaws.com/bucket/a/b.zip" gives "a/b.zip", while
  // "bucket.s3.amazonaws.com/a/b.zip" begins with the bucket and keeps its whole path.
  if (host == kS3GlobalHost || core::HasPrefix(host, "s3.")) {
    auto slash = path.find('/');
    if (slash == std::string::npos) return path;
    return path.substr(slash + 1);
  }
  return path;
}

}  // namespace orlank::agent
