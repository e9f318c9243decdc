/*
 * Brings the agent's current instruction to the window by two routes and reports the agent's
 * status back. StartPolling runs a poller whose results go to the Supervisor, which holds
 * HandlePolled as its callback; GetAgentInstruction serves callers on demand from a short-lived
 * cache or a fetch they share. A 401 or 404 answer on either route invalidates the registration.
 * mu_ guards the cache, the waiters and the last polled instruction, and is not held during a
 * request or an announcement.
 */
#include "authservice/instruction_feed.h"

#include <utility>

#include "authservice/events.h"
#include "core/strings.h"
#include "http/status.h"

namespace orlank::authservice {
namespace {

using Part = Window::Part;

bool lostRegistration(int code) { return code == 401 || code == 404; }

// The poll path's "new instruction" rule: another action, an extract part
// that appeared or went away, or another extract (id or file count).
bool isNewInstruction(const std::optional<authclient::AgentInstructionResponse>& last,
                      const authclient::AgentInstructionResponse& in) {
  if (!last) return true;
  if (last->Action != in.Action) return true;
  if (last->Extract.has_value() != in.Extract.has_value()) return true;
  // Reading last->Extract is valid because the check above found both sides alike. The same id
  // with 10 files, then 12, counts as new.
  if (in.Extract && (last->Extract->ID != in.Extract->ID || last->Extract->Files != in.Extract->Files)) {
    return true;
  }
  return false;
}

}  // namespace

InstructionFeed::InstructionFeed(const ServiceOptions& opts, const Window* window, Deps deps)
    : opts_(opts), client_(opts.client), window_(window), deps_(std::move(deps)) {
  InstructionPoller::Options po;
  po.interval = opts_.pollInterval;
  po.emit = opts_.emit;
  poller_ = std::make_unique<InstructionPoller>(std::move(po));

  Supervisor::Options so;
  so.handlePolled = [this](const PollResult& r) { HandlePolled(r); };
  so.getSource = [reg = deps_.registration] { return reg->GetSource(); };
  // Looks poller_ up at call time instead of capturing the pointer, so the Supervisor is not left
  // with a stale one after a reset.
  so.poller = [this] { return poller_.get(); };
  so.startFn = deps_.startRun;
  so.emit = opts_.emit;
  so.loggerFn = deps_.log;
  supervisor_ = std::make_unique<Supervisor>(std::move(so));
}

// The poller goes first because its callback holds a bare Supervisor pointer.
InstructionFeed::~InstructionFeed() {
  poller_.reset();
  supervisor_.reset();
}

// ---- polling -------------------------------------------------------------------

void InstructionFeed::StartPolling(const core::ContextPtr& ctx) {
  // Started before the poller, so the first polled result finds the Supervisor running.
  supervisor_->Start(ctx);
  Supervisor* sup = supervisor_.get();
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
  // Signalled after the provider is in place, so a path lookup that follows uses the new one.
  supervisor_->PathAvailable();
}

// ---- the shared fetch ----------------------------------------------------------

core::Result<std::string> InstructionFeed::registeredAgent(const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = deps_.registration->EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  std::string agentID = deps_.registration->GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");
  return agentID;
}

core::Result<authclient::AgentInstructionResponse> InstructionFeed::GetAgentInstruction(
    const core::ContextPtr& ctx) {
  auto agentID = registeredAgent(ctx);
  if (!agentID) return core::Fail(agentID.error());

  core::MutexLock lk(mu_);
  // An instruction exactly as old as the TTL is fetched again. Failures are not cached, so the
  // next call after one makes a new request.
  if (cached_ && core::Clock::now() - cachedAt_ < opts_.instructionCacheTTL) return *cached_;
  if (inFlight_) {
    // Another caller is fetching. The channel is queued under the same lock that saw inFlight_, or
    // the fetcher could empty waiters_ first and this caller would get no answer.
    auto ch = std::make_shared<core::Channel<instrResult>>(1);
    waiters_.push_back(ch);
    lk.unlock();
    // The caller's context bounds its wait; the slot lets the fetcher send
    // without waiting for a caller that gave up.
    auto got = ch->Recv(ctx);
    if (!got) return core::Fail(got.error());
    if (got->err) return core::Fail(*got->err);
    if (!got->out) return core::Fail("instruction fetch gave no instruction");
    return std::move(*got->out);
  }
  inFlight_ = true;
  lk.unlock();

  auto r = client_->GetAgentInstruction(ctx, *agentID);
  const int code = r.StatusCode();
  instrResult res;
  if (r.resp && lostRegistration(code)) {
    (void)deps_.registration->Invalidate("get_instruction");
    res.err = core::Error(ErrAgentInvalidated);
  } else if (r.err) {
    res.err = *r.err;
  } else if (!r.resp || !http::IsSuccess(code)) {
    // A service failure decodes into an empty instruction; handing that
    // out as the current instruction would hide the failure.
    res.err = core::Errorf("unexpected status {} from instruction fetch", code);
  } else {
    res.out = std::move(r.record);
  }

  std::vector<instrWaiter> waiters;
  // Clearing inFlight_, taking the waiters and filling the cache form one locked step: the next
  // caller finds either the fresh cache or, after a failure, the way free to fetch.
  lk.lock();
  inFlight_ = false;
  waiters.swap(waiters_);
  if (res.out) {
    cached_ = res.out;
    cachedAt_ = core::Clock::now();
  }
  lk.unlock();
  for (auto& w : waiters) {
    // Waiters get the fetcher's result as it is, an error included.
    w->TrySend(res);
    w->Close();
  }

  if (res.err) return core::Fail(*res.err);
  // Announced once by the fetcher; waiters and cache hits return without events.
  window_->Announce(window_->EventCtx(ctx), *res.out, {Part::kAction, Part::kExtract, Part::kStats, Part::kWaitInfo});
  return std::move(*res.out);
}

void InstructionFeed::InvalidateInstructionCache() {
  core::MutexLock lk(mu_);
  cached_.reset();
}

// Drops what is tied to the old agent, lastPolled_ too, so that the next polled instruction counts
// as new. Queued callers are answered with ErrAgentInvalidated after the lock is released, rather
// than left waiting on a fetch for that agent.
void InstructionFeed::Forget() {
  std::vector<instrWaiter> waiters;
  {
    core::MutexLock lk(mu_);
    cached_.reset();
    cachedAt_ = {};
    lastPolled_.reset();
    inFlight_ = false;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    w->TrySend(instrResult{std::nullopt, core::Error(ErrAgentInvalidated)});
    w->Close();
  }
}

// ---- the poll path -------------------------------------------------------------

void InstructionFeed::HandlePolled(const PollResult& r) {
  const int code = r.StatusCode();
  auto log = deps_.log();
  // Tested before r.err, so a 401 or 404 that also carries an error still invalidates the
  // registration.
  if (r.resp && lostRegistration(code)) {
    log.Warn("instruction poll unauthorized", {{"status", code}});
    (void)deps_.registration->Invalidate("poll");
    return;
  }
  if (r.err) {
    log.Warn("instruction poll error", {{"error", *r.err}});
    return;
  }
  if (!http::IsSuccess(code)) {
    log.Warn("instruction poll non-2xx", {{"status", code}});
    return;
  }
  if (!r.out) return;
  auto win = window_->Ctx();
  // Returning before lastPolled_ changes matters: the same instruction still counts as new at the
  // first poll that finds a window.
  if (!win) {
    log.Warn("instruction received without application context; events skipped", {{"action", r.out->Action}});
    return;
  }
  const authclient::AgentInstructionResponse& in = *r.out;
  if (in.Action != authclient::ActionWait) log.Info("instruction received", {{"action", in.Action}});
  window_->Announce(win, in, {Part::kPayload});

  bool isNew;
  {
    core::MutexLock lk(mu_);
    isNew = isNewInstruction(lastPolled_, in);
    if (isNew) lastPolled_ = in;
  }
  // A repeated instruction sends no action or extract part, while payload, stats and wait info go
  // out on each poll that gets this far.
  if (isNew) window_->Announce(win, in, {Part::kAction, Part::kExtract});
  window_->Announce(win, in, {Part::kStats, Part::kWaitInfo});
}

// ---- the re-send and status reports --------------------------------------------

void InstructionFeed::EmitCurrentAgentState(const core::ContextPtr& ctx) {
  auto win = window_->Ctx();
  if (!client_ || !win) return;
  auto signedIn = deps_.session->CheckLoginStatus(ctx);
  // A failed check and a signed-out user both end the re-send quietly, as do the failures below.
  if (!signedIn || !*signedIn) return;
  if (auto reg = deps_.registration->EnsureRegistered(ctx); !reg) return;
  std::string agentID = deps_.registration->GetCurrentAgentID();
  if (agentID.empty()) return;

  // Straight to the client: a re-send must neither wait for nor disturb the
  // shared fetch, its cache or the poll path's memory.
  auto r = client_->GetAgentInstruction(ctx, agentID);
  if (r.err || !r.resp || !http::IsSuccess(r.StatusCode())) return;
  window_->Announce(win, r.record, {Part::kPayload, Part::kStats, Part::kWaitInfo, Part::kAction, Part::kExtract});
}

core::Result<std::optional<authclient::AgentInstructionResponse>> InstructionFeed::UpdateAgentStatus(
    const core::ContextPtr& ctx, const authclient::PatchAgentRequest& req) {
  auto agentID = registeredAgent(ctx);
  if (!agentID) return core::Fail(agentID.error());

  auto r = client_->PatchAgent(ctx, *agentID, req);
  const int code = r.StatusCode();
  if (r.resp && lostRegistration(code)) {
    (void)deps_.registration->Invalidate("update_status");
    return core::Fail(ErrAgentInvalidated);
  }
  if (r.resp && !http::IsSuccess(code)) {
    logging::Debugf("UpdateAgentStatus: non-2xx status for {} (status={})", core::Quote(req.Status), code);
  }
  if (r.err) return core::Fail(*r.err);

  auto ev = window_->EventCtx(ctx);
  // The agent's error happened whether or not the service took the report,
  // so the window hears of it either way.
  if (req.Status == authclient::PatchStatusError) window_->Emit(ev, kEventAgentError, req.Message);
  if (!http::IsSuccess(code)) {
    // The service did not take the update: announcing an upload (or the
    // decoded error body as an instruction) would report a failure as success.
    return core::Fail(core::Errorf("unexpected status {} from status update", code));
  }
  if (req.Status == authclient::PatchStatusUploaded) window_->Emit(ev, kEventUploaded);
  // 204 is a success without an instruction: the caller gets an empty optional and no instruction
  // is announced.
  if (code == 204) return std::optional<authclient::AgentInstructionResponse>();

  window_->Announce(ev, r.record, {Part::kAction, Part::kExtract, Part::kStats, Part::kWaitInfo});
  // The reply may differ from what GetAgentInstruction has cached, so its next call must fetch
  // afresh.
  InvalidateInstructionCache();
  return std::optional<authclient::AgentInstructionResponse>(std::move(r.record));
}

}  // namespace orlank::authservice
