// Instruction fetch, cache, poll replies and status updates.
//
// GetAgentInstruction shares one request among concurrent callers (the
// first becomes the fetcher, later ones wait on a one-slot channel) and
// serves a successful answer from lastInstruction_ for instructionCacheTTL.
// Only the fetcher announces the answer. The poll path never touches that
// cache: it has its own memory, lastEmitted_, so an instruction the poller
// sees again and again is announced as "agent:instruction" once.
//
// instrMu_ is held only to read or change the instruction fields, never
// during a request or an emission, and never together with mu_ (the
// invalidation handling takes them one after the other).

#include "authservice/emit.h"
#include "authservice/service.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "http/answer.h"

namespace orlank::authservice {
namespace {

// The poll path's "new instruction" rule: another action, an extract part
// that appeared or went away, or another extract (id or file count).
bool isNewInstruction(const std::optional<authclient::AgentInstructionResponse>& last,
                      const authclient::AgentInstructionResponse& in) {
  if (!last) return true;
  if (last->Action != in.Action) return true;
  if (last->Extract.has_value() != in.Extract.has_value()) return true;
  if (in.Extract && (last->Extract->ID != in.Extract->ID || last->Extract->Files != in.Extract->Files)) {
    return true;
  }
  return false;
}

}  // namespace

core::Result<authclient::AgentInstructionResponse> Service::GetAgentInstruction(
    const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");

  core::MutexLock lk(instrMu_);
  if (lastInstruction_ && core::Clock::now() - lastInstrAt_ < opts_.instructionCacheTTL) {
    return *lastInstruction_;
  }
  if (instrInFlight_) {
    auto ch = std::make_shared<core::Channel<instrResult>>(1);
    instrWaiters_.push_back(ch);
    lk.unlock();
    // The caller's context bounds its wait; the slot lets the fetcher send
    // without waiting for a caller that gave up.
    auto got = ch->Recv(ctx);
    if (!got) return core::Fail(got.error());
    return std::move(*got);
  }
  instrInFlight_ = true;
  lk.unlock();

  auto r = client_->GetAgentInstruction(ctx, agentID);
  const auto kind = r ? http::Classify(http::RequestKind::Instruction, r->status) : http::AnswerKind::Failed;
  instrResult res = core::Fail(ErrAgentInvalidated);
  if (kind == http::AnswerKind::RegistrationLost) {
    (void)handleAgentInvalidation("get_instruction");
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

  std::vector<instrWaiter> waiters;
  lk.lock();
  instrInFlight_ = false;
  waiters.swap(instrWaiters_);
  if (res) {
    lastInstruction_ = *res;
    lastInstrAt_ = core::Clock::now();
  }
  lk.unlock();
  for (auto& w : waiters) {
    w->TrySend(res);
    w->Close();
  }

  if (!res) return res;
  const authclient::AgentInstructionResponse& in = *res;
  auto ev = eventCtx(ctx);
  emit(ev, kEventInstruction, in.Action);
  if (in.Extract) emit(ev, kEventExtract, core::Json(*in.Extract));
  if (in.Stats) emit(ev, kEventAgentStats, core::Json(*in.Stats));
  if (in.WaitInfo) emit(ev, kEventWaitInfo, core::Json(*in.WaitInfo));
  return in;
}

void Service::handlePolledInstruction(const PollResult& r) {
  const int code = r.StatusCode();
  const http::AnswerKind kind = r.Kind();
  if (kind == http::AnswerKind::RegistrationLost) {
    log().Warn("instruction poll unauthorized", {{"status", code}});
    (void)handleAgentInvalidation("poll");
    return;
  }
  if (!r.reply || r.reply->bodyErr) {
    log().Warn("instruction poll error", {{"error", r.reply ? *r.reply->bodyErr : r.reply.error()}});
    return;
  }
  if (kind != http::AnswerKind::Usable) {
    log().Warn("instruction poll non-2xx", {{"status", code}});
    return;
  }
  const authclient::AgentInstructionResponse& in = r.reply->body;
  auto win = windowCtx();
  if (!win) {
    log().Warn("instruction received without application context; events skipped", {{"action", in.Action}});
    return;
  }
  if (in.Action != authclient::ActionWait) log().Info("instruction received", {{"action", in.Action}});
  emit(win, kEventPayload, core::Json(in));

  bool isNew;
  {
    core::MutexLock lk(instrMu_);
    isNew = isNewInstruction(lastEmitted_, in);
    if (isNew) lastEmitted_ = in;
  }
  if (isNew) {
    emit(win, kEventInstruction, in.Action);
    if (in.Extract) emit(win, kEventExtract, core::Json(*in.Extract));
  }
  if (in.Stats) emit(win, kEventAgentStats, core::Json(*in.Stats));
  if (in.WaitInfo) emit(win, kEventWaitInfo, core::Json(*in.WaitInfo));
}

void Service::EmitCurrentAgentState(const core::ContextPtr& ctx) {
  auto win = windowCtx();
  if (!client_ || !win) return;
  auto signedIn = CheckLoginStatus(ctx);
  if (!signedIn || !*signedIn) return;
  if (auto reg = EnsureRegistered(ctx); !reg) return;
  std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return;

  // Straight to the client: a re-send must neither wait for nor disturb the
  // shared fetch, its cache or the poll path's memory.
  auto r = client_->GetAgentInstruction(ctx, agentID);
  if (!r || r->bodyErr || http::Classify(http::RequestKind::Instruction, r->status) != http::AnswerKind::Usable) {
    return;
  }
  const authclient::AgentInstructionResponse& in = r->body;
  emit(win, kEventPayload, core::Json(in));
  if (in.Stats) emit(win, kEventAgentStats, core::Json(*in.Stats));
  if (in.WaitInfo) emit(win, kEventWaitInfo, core::Json(*in.WaitInfo));
  emit(win, kEventInstruction, in.Action);
  if (in.Extract) emit(win, kEventExtract, core::Json(*in.Extract));
}

core::Result<std::optional<authclient::AgentInstructionResponse>> Service::UpdateAgentStatus(
    const core::ContextPtr& ctx, const authclient::PatchAgentRequest& req) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  if (auto reg = EnsureRegistered(ctx); !reg) return core::Fail(reg.error());
  std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return core::Fail("agent not registered");

  auto r = client_->PatchAgent(ctx, agentID, req);
  if (!r) return core::Fail(r.error());
  const int code = r->status;
  const http::AnswerKind kind = http::Classify(http::RequestKind::StatusUpdate, code);
  if (kind == http::AnswerKind::RegistrationLost) {
    (void)handleAgentInvalidation("update_status");
    return core::Fail(ErrAgentInvalidated);
  }
  if (!http::Succeeded(kind)) {
    logging::Debugf("UpdateAgentStatus: non-2xx status for {} (status={})", core::Quote(req.Status),
                    code);
  }
  if (r->bodyErr) return core::Fail(*r->bodyErr);

  auto ev = eventCtx(ctx);
  // The agent's error happened whether or not the service took the report,
  // so the window hears of it either way.
  if (req.Status == authclient::PatchStatusError) emit(ev, kEventAgentError, req.Message);
  if (!http::Succeeded(kind)) {
    // The service did not take the update: announcing an upload (or the
    // decoded error body as an instruction) would report a failure as success.
    return core::Fail(core::Errorf("unexpected status {} from status update", code));
  }
  if (req.Status == authclient::PatchStatusUploaded) emit(ev, kEventUploaded);
  if (kind == http::AnswerKind::NoContent) return std::optional<authclient::AgentInstructionResponse>();

  const authclient::AgentInstructionResponse& in = r->body;
  emit(ev, kEventInstruction, in.Action);
  if (in.Extract) emit(ev, kEventExtract, core::Json(*in.Extract));
  if (in.Stats) emit(ev, kEventAgentStats, core::Json(*in.Stats));
  if (in.WaitInfo) emit(ev, kEventWaitInfo, core::Json(*in.WaitInfo));
  {
    core::MutexLock lk(instrMu_);
    lastInstruction_.reset();
  }
  return std::optional<authclient::AgentInstructionResponse>(in);
}

void Service::InvalidateInstructionCache(const core::ContextPtr&) {
  core::MutexLock lk(instrMu_);
  lastInstruction_.reset();
}

}  // namespace orlank::authservice
