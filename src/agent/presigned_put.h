// The PUT of one part file (or cabinet file) to a presigned URL, with upload
// progress and a log line per PUT; and the object key a presigned URL names.
//
// PutFileToPresignedURL sends the file through the one file PUT of the agent
// (upload::Put): no overall time limit, a stall limit, the caller's context
// ends the transfer at once. Success is exactly 200, 201 or 204; any other
// status is an http::HTTPError with the text "upload failed: status <n>",
// which the upload step (upload_step.h) reads. File and transport failures
// come back as they are (no status). No retries here.
//
// A "file://" URL copies the file to the local path instead, as upload::Put
// does for every upload (only while ORLANK_ALLOW_FILE_URLS=1; otherwise
// upload::kErrFileURLsDisabled and nothing is written).
//
// Logging: INFO "upload put" with host, path (escaped, first 80 bytes then
// "..."), status, part, parts; for a status of 400 or more also WARN
// "upload error body" with the first 200 bytes of the answer. The URL's query
// (its signature) never reaches a log line, an event or an error text.
//
// Progress: for a file of more than 0 bytes, a ProgressCounter sees every body
// byte as it is handed to the connection and sends throttled "agent:progress"
// events (stage "upload", bytes of total) on the caller's context, through
// the sink in PutOptions.
//
// Thread-safe: calls are independent. The counter runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "core/context.h"
#include "core/error.h"
#include "upload/upload.h"

namespace orlank::agent {

// Counts the bytes of one upload and reports them as "agent:progress": the
// first bytes, then at most every kProgressEvery once kProgressBytes more have
// gone, and the last byte. Never fails the upload. One counter per request.
class ProgressCounter {
 public:
  static constexpr core::Duration kProgressEvery = std::chrono::milliseconds(100);
  static constexpr int64_t kProgressBytes = 2 * 1024 * 1024;

  ProgressCounter(core::ContextPtr ctx, int64_t total, int part, int partTotal, std::string extractID,
                  EventSink events = {})
      : ctx_(std::move(ctx)),
        total_(total),
        part_(part),
        partTotal_(partTotal),
        extractID_(std::move(extractID)),
        events_(std::move(events)) {}

  size_t Write(std::string_view bytes);
  int64_t Count() const { return n_; }

 private:
  core::ContextPtr ctx_;
  int64_t total_;
  int64_t n_ = 0;
  core::TimePoint lastEmitAt_{};
  int64_t lastEmitN_ = 0;
  bool emitted_ = false;
  int part_;
  int partTotal_;
  std::string extractID_;
  EventSink events_;
};

struct PutOptions {
  std::chrono::milliseconds stallTimeout = upload::kStallTimeout;
  EventSink events;  // where the upload progress goes
};

// A seam for tests of an agent killed in the middle of an upload, called on
// the uploading thread: HalfSent once per PUT with a body, when half of it
// has been handed to the connection; Stored when a part's PUT has succeeded
// and its PATCH "uploaded" is still to be sent (extract_upload.cpp). Nothing
// in the agent sets it; only a test build of the binary links code that
// does, so no outside input reaches it.
enum class UploadPoint { HalfSent, Stored };
using UploadHook = void (*)(UploadPoint point);
void SetUploadHook(UploadHook hook);
// Calls the hook, when one is set.
void ReachUploadPoint(UploadPoint point);

core::Status PutFileToPresignedURL(const core::ContextPtr& ctx, const std::string& url, const std::string& filePath,
                                   std::string_view contentType, int part, int partTotal, const std::string& extractID,
                                   const PutOptions& opts = {});

// The object key a presigned URL names: its decoded path without the leading
// "/"; for path-style addressing (host "s3.amazonaws.com" or beginning with
// "s3.", port ignored) without the first element, the bucket. "" when the URL
// does not parse or has no path.
std::string ParseUploadKeyFromPresignURL(std::string_view url);

// The escaped path of a URL as written (without query and fragment).
std::string EscapedPath(std::string_view url);

}  // namespace orlank::agent
