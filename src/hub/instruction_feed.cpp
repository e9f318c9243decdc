/*
 * Turns the service's answers about this agent into window events, run starts and a short-lived
 * cache. A polled result travels from the poller to the supervisor's loop and from there back into
 * HandlePolled, while direct calls go to the client themselves. The fetch and poll paths judge an
 * answer in the same order: lost registration, lost sign-in, failed request or body, other bad
 * status, and then the usable instruction. The fetch cache and the poll memory are separate, so
 * filling one does not affect what the other path announces.
 */
#include "hub/instruction_feed.h"

#include <utility>

#include "hub/events.h"
#include "core/strings.h"
#include "http/answer.h"

namespace orlank::hub {
namespace {

using Part = Window::Part;

// The poll path's "new instruction" rule: another action, an extract part
// that appeared or went away, or another extract (id or file count).
bool isNewInstruction(const std::optional<serviceapi::AgentInstructionResponse>& last,
                      const serviceapi::AgentInstructionResponse& in) {
  // Nothing is remembered before the first usable poll or after Forget, so the next instruction
  // counts as new.
  if (!last) return true;
  if (last->action != in.action) return true;
  if (last->extract.has_value() != in.extract.has_value()) return true;
  // The same extract ID with 3 files before and 4 now is new; the same ID and count is a repeat,
  // even if other fields such as the stats differ.
  if (in.extract && (last->extract->id != in.extract->id || last->extract->files != in.extract->files)) {
    return true;
  }
  return false;
}

}  // namespace

// opts is kept by reference, so it must outlive the feed. The poll interval and emitter are handed
// over here once, while instructionCacheTTL is read again on each fetch.
InstructionFeed::InstructionFeed(const ServiceOptions& opts, const Window* window, Deps deps)
    : opts_(opts), client_(opts.client), window_(window), deps_(std::move(deps)) {
  InstructionPoller::Options po;
  po.interval = opts_.pollInterval;
  po.emit = opts_.emit;
  poller_ = std::make_unique<InstructionPoller>(std::move(po));

  Supervisor::Options so;
  so.handlePolled = [this](const PollResult& r) { HandlePolled(r); };
  so.getSource = [reg = deps_.registration] { return reg->GetSource(); };
  // Looks the poller up when called instead of capturing the pointer.
  so.poller = [this] { return poller_.get(); };
  so.startFn = deps_.startRun;
  so.emit = opts_.emit;
  so.loggerFn = deps_.log;
  supervisor_ = std::make_unique<hub::Supervisor>(std::move(so));
}

InstructionFeed::~InstructionFeed() {
  poller_.reset();
  supervisor_.reset();
}

// ---- polling -------------------------------------------------------------------

void InstructionFeed::StartPolling(const core::ContextPtr& ctx) {
  // With the supervisor started first, the poller's earliest result already finds its receiver
  // running.
  supervisor_->Start(ctx);
  hub::Supervisor* sup = supervisor_.get();
  // The agent ID is passed as a function, so it is not fixed at start. The raw supervisor pointer
  // stays valid because the poller is destroyed first.
  poller_->Start(
      ctx, client_, [reg = deps_.registration] { return reg->PolledAgentID(); },
      [sup](const PollResult& r) { sup->HandleInstruction(r); });
}

void InstructionFeed::StopPolling() {
  supervisor_->Stop();
  poller_->Stop();
}

void InstructionFeed::SetSourcePathProvider(SourcePathFn provider) {
  supervisor_->SetSourcePathProvider(std::move(provider));
  // Comes after the provider is set, so an instruction released by this call can already ask the
  // new function.
  supervisor_->PathAvailable();
}

// ---- the shared fetch ----------------------------------------------------------

core::Result<std::string> InstructionFeed::registeredAgent(const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = deps_.registration->EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  std::string agentID = deps_.registration->GetCurrentAgentID();
  // The ID is read separately from the check, so it can be empty if the registration was dropped
  // in between.
  if (agentID.empty()) return core::Fail("agent not registered");
  return agentID;
}

// The registration check runs before the cache is consulted, so a caller whose check fails gets
// that error even while a cached answer is fresh.
core::Result<serviceapi::AgentInstructionResponse> InstructionFeed::GetAgentInstruction(
    const core::ContextPtr& ctx) {
  auto agentID = registeredAgent(ctx);
  if (!agentID) return core::Fail(agentID.error());

  core::MutexLock lk(mu_);
  // Age counts from the arrival of the answer. With a TTL of 2 s, a call after 1.9 s gets the copy
  // and a call after exactly 2 s asks again.
  if (cached_ && core::Clock::now() - cachedAt_ < opts_.instructionCacheTTL) return *cached_;
  if (inFlight_) {
    auto ch = std::make_shared<core::Channel<InstrResult>>(1);
    // Joined under the same lock that showed a fetch in flight, so the fetcher's swap of the list
    // cannot miss this waiter.
    waiters_.push_back(ch);
    lk.unlock();
    // The caller's context bounds its wait; the slot lets the fetcher send
    // without waiting for a caller that gave up.
    auto got = ch->Recv(ctx);
    // got tells whether the wait itself succeeded; the value inside is the fetcher's result, which
    // can be a failure too.
    if (!got) return core::Fail(got.error());
    return std::move(*got);
  }
  // From here on every outcome must reach the locked block below. An early return would leave the
  // flag set and later callers waiting for an answer nobody sends.
  inFlight_ = true;
  lk.unlock();

  auto r = client_->GetAgentInstruction(ctx, *agentID);
  const auto kind = r ? http::Classify(http::RequestKind::Instruction, *r) : http::AnswerKind::Failed;
  // The starting value is the result for a lost registration; every other branch replaces it.
  InstrResult res = core::Fail(ErrAgentInvalidated);
  if (kind == http::AnswerKind::RegistrationLost) {
    (void)deps_.registration->Invalidate("get_instruction");
  } else if (kind == http::AnswerKind::SignInLost) {
    window_->AnnounceSignInLost("get_instruction");
    res = core::Fail(ErrSignInLost);
  } else if (!r) {
    res = core::Fail(r.error());
  } else if (r->bodyErr) {
    res = core::Fail(*r->bodyErr);
  } else if (kind != http::AnswerKind::Usable) {
    // A service failure decodes into an empty instruction; handing that
    // out as the current instruction would hide the failure.
    res = core::Fail(core::Errorf("unexpected status {} from instruction fetch", r->status));
  } else {
    res = std::move(r->body);
  }

  std::vector<InstrWaiter> waiters;
  lk.lock();
  inFlight_ = false;
  // Taken in the same locked step that clears the flag, so a later caller uses the cache or
  // fetches for itself and does not join a list already served.
  waiters.swap(waiters_);
  // Failures are not cached: the next caller sends a new request.
  if (res) {
    cached_ = *res;
    cachedAt_ = core::Clock::now();
  }
  lk.unlock();
  // Waiters are answered before the window is told, so emitting does not delay them.
  for (auto& w : waiters) {
    w->TrySend(res);
    w->Close();
  }

  if (!res) return res;
  window_->Announce(window_->EventCtx(ctx), *res, {Part::kAction, Part::kExtract, Part::kStats, Part::kWaitInfo});
  return res;
}

void InstructionFeed::InvalidateInstructionCache() {
  core::MutexLock lk(mu_);
  // An empty cached_ is enough to force a new request; cachedAt_ is not looked at without it.
  cached_.reset();
}

void InstructionFeed::Forget() {
  std::vector<InstrWaiter> waiters;
  {
    core::MutexLock lk(mu_);
    cached_.reset();
    cachedAt_ = {};
    // If this were kept, a new registration given the same instruction would be treated as a
    // repeat and not announced.
    lastPolled_.reset();
    inFlight_ = false;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    w->TrySend(core::Fail(ErrAgentInvalidated));
    w->Close();
  }
}

// ---- the poll path -------------------------------------------------------------

void InstructionFeed::HandlePolled(const PollResult& r) {
  const int code = r.StatusCode();
  const http::AnswerKind kind = r.Kind();
  auto log = deps_.log();
  if (kind == http::AnswerKind::RegistrationLost) {
    log.Warn("instruction poll unauthorized", {{"status", code}});
    (void)deps_.registration->Invalidate("poll");
    return;
  }
  if (kind == http::AnswerKind::SignInLost) {
    window_->AnnounceSignInLost("poll");
    return;
  }
  // Past this check the reply exists and its body was decoded, which the reference to the body
  // below relies on.
  if (!r.reply || r.reply->bodyErr) {
    log.Warn("instruction poll error", {{"error", r.reply ? *r.reply->bodyErr : r.reply.error()}});
    return;
  }
  if (kind != http::AnswerKind::Usable) {
    log.Warn("instruction poll non-2xx", {{"status", code}});
    return;
  }
  const serviceapi::AgentInstructionResponse& in = r.reply->body;
  auto win = window_->Ctx();
  // Returning before lastPolled_ is updated matters: the instruction still counts as new at the
  // next poll that finds a window.
  if (!win) {
    log.Warn("instruction received without application context; events skipped", {{"action", in.action}});
    return;
  }
  if (in.action != serviceapi::ActionWait) log.Info("instruction received", {{"action", in.action}});
  window_->Announce(win, in, {Part::kPayload});

  bool isNew;
  {
    // Comparing and storing share one lock, and the result is kept in isNew so that announcing
    // happens after release.
    core::MutexLock lk(mu_);
    isNew = isNewInstruction(lastPolled_, in);
    if (isNew) lastPolled_ = in;
  }
  // Two polls with the same action and extract announce these parts once, but the payload, stats
  // and wait info both times.
  if (isNew) window_->Announce(win, in, {Part::kAction, Part::kExtract});
  window_->Announce(win, in, {Part::kStats, Part::kWaitInfo});
}

// ---- the re-send and status reports --------------------------------------------

void InstructionFeed::EmitCurrentAgentState(const core::ContextPtr& ctx) {
  // Without a window there is nobody to tell, so no request is made. Failures further down end the
  // re-send without an error, an event or an invalidation.
  auto win = window_->Ctx();
  if (!client_ || !win) return;
  auto signedIn = deps_.session->CheckLoginStatus(ctx);
  if (!signedIn || !*signedIn) return;
  if (auto reg = deps_.registration->EnsureRegistered(ctx); !reg) return;
  std::string agentID = deps_.registration->GetCurrentAgentID();
  if (agentID.empty()) return;

  // Straight to the client: a re-send must neither wait for nor disturb the
  // shared fetch, its cache or the poll path's memory.
  auto r = client_->GetAgentInstruction(ctx, agentID);
  if (!r || r->bodyErr || http::Classify(http::RequestKind::Instruction, r->status) != http::AnswerKind::Usable) {
    return;
  }
  window_->Announce(win, r->body, {Part::kPayload, Part::kStats, Part::kWaitInfo, Part::kAction, Part::kExtract});
}

core::Result<std::optional<serviceapi::AgentInstructionResponse>> InstructionFeed::UpdateAgentStatus(
    const core::ContextPtr& ctx, const serviceapi::PatchAgentRequest& req) {
  auto agentID = registeredAgent(ctx);
  if (!agentID) return core::Fail(agentID.error());

  auto r = client_->PatchAgent(ctx, *agentID, req);
  if (!r) return core::Fail(r.error());
  const int code = r->status;
  const http::AnswerKind kind = http::Classify(http::RequestKind::StatusUpdate, *r);
  if (kind == http::AnswerKind::RegistrationLost) {
    (void)deps_.registration->Invalidate("update_status");
    return core::Fail(ErrAgentInvalidated);
  }
  if (kind == http::AnswerKind::SignInLost) {
    window_->AnnounceSignInLost("update_status");
    return core::Fail(ErrSignInLost);
  }
  if (!http::Succeeded(kind)) {
    // Logged ahead of the body check, so the status is on record even when the body could not be
    // decoded.
    logging::Debugf("UpdateAgentStatus: non-2xx status for {} (status={})", core::Quote(req.status), code);
  }
  if (r->bodyErr) return core::Fail(*r->bodyErr);

  auto ev = window_->EventCtx(ctx);
  // The agent's error happened whether or not the service took the report,
  // so the window hears of it either way.
  if (req.status == serviceapi::PatchStatusError) window_->Emit(ev, kEventAgentError, req.message);
  if (!http::Succeeded(kind)) {
    // The service did not take the update: announcing an upload (or the
    // decoded error body as an instruction) would report a failure as success.
    return core::Fail(core::Errorf("unexpected status {} from status update", code));
  }
  if (req.status == serviceapi::PatchStatusUploaded) window_->Emit(ev, kEventUploaded);
  // A 204 is a success without an instruction, so there is nothing to announce and the caller gets
  // an empty optional.
  if (kind == http::AnswerKind::NoContent) return std::optional<serviceapi::AgentInstructionResponse>();

  window_->Announce(ev, r->body, {Part::kAction, Part::kExtract, Part::kStats, Part::kWaitInfo});
  // This answer is newer than the cached one, which would otherwise be served until its TTL ran
  // out. The body is moved out last, after the announcement has used it.
  InvalidateInstructionCache();
  return std::optional<serviceapi::AgentInstructionResponse>(std::move(r->body));
}

}  // namespace orlank::hub
