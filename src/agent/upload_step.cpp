/*
 * Obtains a presigned URL, runs the upload attempts against it and carries a final failure to the
 * user and the service. In RunUpload the policy decides whether a failed attempt ends the loop,
 * swaps the URL or waits, and the last failure goes back to the caller. HandOverFailure chains
 * ReportFailure, PatchAgentWith and HandedOver, so that the service's answer becomes the
 * pipeline's next instruction. An empty optional in a successful result means that there is no
 * instruction.
 */
#include "agent/upload_step.h"

#include "agent/events.h"
#include "http/answer.h"
#include "http/status.h"
#include "logging/manager.h"
#include "shellutil/events.h"

namespace orlank::agent {

core::Result<std::string> Presign(const core::ContextPtr& ctx, uploadurls::UploadURLProvider* provider,
                                  const core::Sentinel& missing, const std::string& fileName,
                                  std::string_view uploadType) {
  if (provider == nullptr) return core::Fail(missing);
  auto u = provider->GetURL(ctx, fileName, std::string(uploadType));
  if (!u) return u;
  if (u->empty()) return core::Fail(kErrEmptyPresignedURL);
  return u;
}

core::Result<std::string> RunUpload(const core::ContextPtr& ctx, std::string url, const UploadRun& run) {
  const UploadPolicy& p = run.policy;
  // A null context counts as one that is never cancelled.
  auto cancelled = [&] { return ctx && ctx->Done(); };
  std::optional<core::Error> failure;
  for (int n = 1; n <= p.attempts; ++n) {
    auto st = run.put(url);
    if (st) return url;
    failure = st.error();
    if (cancelled()) break;
    const auto status = http::StatusOf(st.error());
    if (!status && !p.retriesWithoutStatus) break;
    // A failure without a status gets this far only when the policy retries it, so it is classed
    // as Retry.
    const auto kind = status ? http::Classify(http::RequestKind::FilePut, *status) : http::AnswerKind::Retry;
    if (kind == http::AnswerKind::Refused && p.renews && run.renew) {
      // When the renewal fails, its error is dropped: kind is still Refused, the loop ends below,
      // and the caller gets the PUT's own failure.
      if (auto renewed = run.renew()) {
        url = std::move(*renewed);
        continue;
      }
    }
    if (kind != http::AnswerKind::Retry) break;
    if (n == p.attempts && !p.waitsAfterLast) break;
    // The exponent shift sets the first wait: a zip part (shift 0) waits 2 s after attempt 1 and 8
    // s after attempt 3, a manifest (shift -1) waits 1 s after attempt 1.
    const auto wait = CappedDoubling(p.unit, n + p.exponentShift, p.unit * p.capUnits);
    // A wait after the last attempt is not logged, as no retry follows it.
    if (!p.retryLine.empty() && n < p.attempts) {
      std::vector<logging::Attr> attrs{
          {"attempt", n}, {"maxAttempts", p.attempts}, {"backoff", wait}, {"error", *failure}};
      attrs.insert(attrs.end(), run.attrs.begin(), run.attrs.end());
      run.log.Warn(std::string(p.retryLine), std::move(attrs));
    }
    (void)SleepWith(run.sleep, ctx, wait);
    // The wait's own result is ignored, so this test is what keeps a cancelled run from starting
    // another PUT.
    if (cancelled()) break;
  }
  // Reached without a failure only when the policy allows fewer than one attempt, since each pass
  // either returns or records one.
  if (!failure) {
    if (cancelled()) return core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)));
    return core::Fail(kErrNoAttemptMade);
  }
  return core::Fail(*failure);
}

core::Result<std::optional<Instruction>> PatchAgentWith(const core::ContextPtr& ctx, const EventSink& events,
                                                        InstructionClient* client, const std::string& agentID,
                                                        const std::string& status, const std::string& message,
                                                        const std::string& uploadKey) {
  if (client == nullptr) return std::optional<Instruction>();
  auto r = client->PatchAgent(ctx, agentID, serviceapi::PatchAgentRequest{status, message, uploadKey});
  if (!r) return r;
  // Three layers are opened here: the call's result, the optional instruction and its optional
  // statistics.
  if (*r && (*r)->stats) events.Emit(ctx, shellutil::kEventAgentStats, {core::Json(*(*r)->stats)});
  return r;
}

core::Result<std::optional<Instruction>> HandedOver(core::Result<std::optional<Instruction>> patched) {
  if (patched || patched.error().Is(kErrMalformedInstruction)) return patched;
  logging::ManagerLogger()
      .Error("failed to report failure to the service", {{"error", patched.error()}});
  return std::optional<Instruction>();
}

core::Result<std::optional<Instruction>> ReportFailure(const core::ContextPtr& ctx, const EventSink& events,
                                                       InstructionClient* client, const std::string& agentID,
                                                       const logging::Logger& log,
                                                       std::string_view line, std::vector<logging::Attr> attrs,
                                                       std::string_view prefix, const core::Error& err) {
  // The error is added last, so the caller's fields come before it in the line.
  attrs.emplace_back("error", err);
  log.Error(std::string(line), std::move(attrs));
  events.Emit(ctx, shellutil::kEventAgentError, {std::string(prefix) + err.Message()});
  // The log line and the event are already out, so the user learns of the failure even when there
  // is no agent to report for.
  if (agentID.empty()) return std::optional<Instruction>();
  return PatchAgentWith(ctx, events, client, agentID, std::string(serviceapi::PatchStatusError), err.Message(), "");
}

core::Result<std::optional<Instruction>> HandOverFailure(const core::ContextPtr& ctx, const EventSink& events,
                                                         InstructionClient* client, const std::string& agentID,
                                                         const logging::Logger& log,
                                                         std::string_view line, std::vector<logging::Attr> attrs,
                                                         std::string_view prefix, const core::Error& err) {
  auto patched = ReportFailure(ctx, events, client, agentID, log, line, std::move(attrs), prefix, err);
  // Tested before HandedOver, which would otherwise log a PATCH that failed through the
  // cancellation and end the run without an error.
  if (ctx && ctx->Done()) return core::Fail(ctx->Err().value_or(err));
  return HandedOver(std::move(patched));
}

}  // namespace orlank::agent
