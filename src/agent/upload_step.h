// The one upload step every pipeline uses: ask for a presigned URL, PUT a
// local file to it, retry by the kind's policy; and the one way a pipeline
// reports a failure to the user and the service.
//
// What differs between the kinds of upload is data, side by side here
// (UploadPolicy, kUploadPolicies); the loop that reads it is RunUpload.
// Shared rules of every kind:
//   - a 400 or 403 asks for a new URL for the same file name and kind when the
//     policy renews; a new URL means the next attempt follows at once, without
//     a wait; the renewal uses up the attempt (a 403 on the last attempt ends
//     the loop even when a new URL came);
//   - any other status below 500 (and a 400/403 whose renewal failed) ends
//     the loop at once;
//   - a status of 500 or more is retried after the policy's wait; a failure
//     without a status (network, stall, an answer before the whole body,
//     local file) is retried likewise when the policy says so, else it ends
//     the loop;
//   - a cancelled run ends the loop at once, and the wait (through the
//     caller's SleepFunc) ends with it.
//
// Owner and threads: stateless functions, called on the pipeline's task.
// The step logs a retry line when the policy names one; the final failure is
// the caller's to report (ReportFailure), with the caller's wording.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backoff.h"
#include "agent/events.h"
#include "agent/instruction_client.h"
#include "uploadurls/presign_provider.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"

namespace orlank::agent {

inline constexpr core::Duration kSecond = std::chrono::seconds(1);

// How one kind of upload treats a failed attempt.
struct UploadPolicy {
  std::string_view kind;
  int attempts = 1;
  // Ask for a new URL after a 400 or 403.
  bool renews = false;
  // Retry a failure that carries no status (else it ends the loop).
  bool retriesWithoutStatus = false;
  // The wait after failed attempt n is unit · 2^(n + exponentShift), at most
  // unit · capUnits.
  core::Duration unit = std::chrono::seconds(1);
  int exponentShift = 0;
  int capUnits = 1;
  // Wait after the last attempt too, before giving up.
  bool waitsAfterLast = false;
  // The warning logged before each retry's wait; empty: none.
  std::string_view retryLine;
};

// The kinds side by side. Waits: zip part and cabinet file 2, 4, 8, 16 s
// after attempts 1-4 (their caps differ only beyond that); manifest 1, 2, 4 s,
// the last one before giving up.
// clang-format off
//                                         kind            attempts renews no-status unit    shift  cap   after-last retry line
inline constexpr UploadPolicy kZipPartPolicy{"zip part",        5,  true,  true,  kSecond,  0, 1024, false, "upload attempt failed, retrying"};
inline constexpr UploadPolicy kCabinetFilePolicy{"cabinet file", 5,  true,  true,  kSecond,  0,   16, false, "dms upload attempt failed, retrying"};
inline constexpr UploadPolicy kManifestPolicy{"manifest",       3,  true,  false, kSecond, -1, 1024, true,  ""};
inline constexpr UploadPolicy kLogPolicy{"log",                 1,  false, false, kSecond,  0,    1, false, ""};
// clang-format on

inline const core::Sentinel kErrEmptyPresignedURL{"empty presigned URL"};
inline const core::Sentinel kErrPresignProviderNotInitialized{"presign provider not initialized"};
inline const core::Sentinel kErrNoAttemptMade{"upload: no attempt made"};

// A presigned URL for one PUT of fileName as uploadType from provider:
// missing (the caller's sentinel, which names the provider), the provider's
// failure, or kErrEmptyPresignedURL for an empty URL.
core::Result<std::string> Presign(const core::ContextPtr& ctx, uploadurls::UploadURLProvider* provider,
                                  const core::Sentinel& missing, const std::string& fileName,
                                  std::string_view uploadType);

// One attempt at url: the PUT's outcome (a status failure carries HTTPError).
using PutAttempt = std::function<core::Status(const std::string& url)>;
// A new URL for the same file name and kind.
using Renewal = std::function<core::Result<std::string>()>;

struct UploadRun {
  UploadPolicy policy;
  PutAttempt put;
  Renewal renew;      // used when the policy renews; empty: no renewal
  SleepFunc sleep;    // empty: RealSleep
  // Extra fields of the retry line, after attempt, maxAttempts, backoff, error.
  std::vector<logging::Attr> attrs;
  logging::Logger log;
};

// Runs the attempts from url by run.policy. Returns the URL that took the file
// (a renewed one after a renewal), or the last attempt's failure (the
// context's error when it was cancelled before any attempt).
core::Result<std::string> RunUpload(const core::ContextPtr& ctx, std::string url, const UploadRun& run);

// PATCH through client on ctx; with statistics in the answer, "agent:stats"
// to events.
// No client: nothing sent, no instruction, no error. The client's error is
// passed up unchanged.
core::Result<std::optional<Instruction>> PatchAgentWith(const core::ContextPtr& ctx, const EventSink& events,
                                                        InstructionClient* client, const std::string& agentID,
                                                        const std::string& status, const std::string& message,
                                                        const std::string& uploadKey);

// One failure, reported three ways: an error line (line, attrs, "error"),
// "agent:error" (to events) with prefix + the error's text, and PATCH "error" with that
// text (nothing sent without a client or an agent ID). Returns the PATCH's
// outcome as PatchAgentWith gives it; HandedOver turns it into what comes
// next.
core::Result<std::optional<Instruction>> ReportFailure(const core::ContextPtr& ctx, const EventSink& events,
                                                       InstructionClient* client, const std::string& agentID,
                                                       const logging::Logger& log,
                                                       std::string_view line, std::vector<logging::Attr> attrs,
                                                       std::string_view prefix, const core::Error& err);

// The end of a failure handed to the service: the answer to its PATCH
// "error" is what comes next. When that PATCH fails too, nothing more can be
// told: the failure is logged ("failed to report failure to the service")
// and the run goes on without a next instruction and without an error, so the
// run ends waiting for the next poll. A PATCH that reached the service but
// whose answer is a malformed instruction is passed up as it is (the
// coordinator answers that one).
core::Result<std::optional<Instruction>> HandedOver(core::Result<std::optional<Instruction>> patched);

// The one end of a pipeline's failure: ReportFailure, then HandedOver (the
// service's answer is what comes next; none when the PATCH failed). A run
// cancelled meanwhile ends with the context's error instead.
core::Result<std::optional<Instruction>> HandOverFailure(const core::ContextPtr& ctx, const EventSink& events,
                                                         InstructionClient* client, const std::string& agentID,
                                                         const logging::Logger& log,
                                                         std::string_view line, std::vector<logging::Attr> attrs,
                                                         std::string_view prefix, const core::Error& err);

}  // namespace orlank::agent
