/*
 * Keeps the agent's registration in step between the service, the settings store and a small
 * runtime view. RegisterAgent and EnsureRegistered share one request through registerShared, let
 * judge turn the answer into a record or an error, and store it; a remembered agent or a polled
 * instruction goes through acceptVerification instead, without registering. State changes happen
 * in short sections under mu_, and requests, events and hooks run between them, so the stored
 * agent can change while a request is out. After Invalidate, EnsureRegistered and AcceptPolled
 * refuse until RegisterAgent succeeds.
 */
#include "hub/registration.h"

#include <utility>

#include "hub/events.h"
#include "http/answer.h"
#include "logging/logger.h"

namespace orlank::hub {

// ---- one registration request, shared --------------------------------------

Registration::RegResult Registration::registerOnce(const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  return client_->RegisterAgent(ctx);
}

// The first caller makes the request and the ones arriving meanwhile wait on a channel of their
// own. The request runs on the first caller's context, so a failure there is also what the waiters
// receive. A waiter whose own context ends leaves alone, without disturbing the request.
Registration::RegResult Registration::registerShared(const core::ContextPtr& ctx) {
  core::MutexLock lk(mu_);
  if (inFlight_) {
    // Room for one result lets TrySend succeed even when the waiter has already given up.
    auto ch = std::make_shared<core::Channel<RegResult>>(1);
    waiters_.push_back(ch);
    lk.unlock();
    auto got = ch->Recv(ctx);
    if (!got) {
      // The context ended first (the channel keeps its room for the sender).
      return core::Fail(got.error());
    }
    return std::move(*got);
  }
  inFlight_ = true;
  lk.unlock();

  RegResult out = registerOnce(ctx);

  std::vector<RegWaiter> waiters;
  lk.lock();
  // Clearing the flag and taking the list belong in one locked section: a caller is either in the
  // list served below or starts a new request, and cannot be left waiting with no sender.
  inFlight_ = false;
  waiters.swap(waiters_);
  lk.unlock();
  for (auto& w : waiters) {
    w->TrySend(out);
    w->Close();
  }
  return out;
}

core::Result<serviceapi::RegisterAgentResponse> Registration::judge(const RegResult& r,
                                                                   const core::ContextPtr& win) {
  if (!r) return core::Fail(r.error());
  const auto kind = http::Classify(http::RequestKind::Registration, r->status);
  // Tested before bodyErr, so a conflict is reported as no workload even if its body does not
  // decode. Callers sharing one answer each judge it, so each emits the event.
  if (kind == http::AnswerKind::Conflict) {
    window_->Emit(win, kEventNoWorkload);
    return core::Fail(ErrNoWorkload);
  }
  // An error answer with a JSON body decodes into an empty record; storing
  // it would wipe the agent and report success.
  if (r->bodyErr) return core::Fail(*r->bodyErr);
  if (kind != http::AnswerKind::Usable) return core::Failf("registration failed: unexpected status {}", r->status);
  return r->body;
}

// ---- storing and clearing ------------------------------------------------------

void Registration::storeRegistrationLocked(const serviceapi::RegisterAgentResponse& r) {
  auto st = store_->Update([&](config::AppConfig& c) { c.SetAgentID(r.agentID); });
  // Cleared even when saving fails: the service has accepted the registration, and the failure is
  // just logged.
  invalidated_ = false;
  if (!st) {
    logging::Debugf("AuthService: Warning - failed to persist agent ID: {}", st.error());
  } else {
    logging::Debugf("AuthService: Persisted agent ID to config: {}", r.agentID);
  }
  intermediaryDepth_ = r.intermediaryDepth;
  source_ = r.source;
  componentLocation_ = r.componentLocation;
  // An empty source leaves the one in the settings alone; acceptVerification falls back to it when
  // source_ is empty.
  if (!r.source.empty()) {
    if (auto s = store_->Update([&](config::AppConfig& c) { c.SetSource(r.source); }); !s) {
      logging::Debugf("AuthService: Warning - failed to persist source: {}", s.error());
    }
  }
}

void Registration::clearAgentStateLocked(const char* what) {
  auto st = store_->Update([](config::AppConfig& c) { c.ClearAgentState(); });
  if (!st) logging::Debugf("AuthService: {}: {}", what, st.error());
}

void Registration::emitRegisteredPayload(const core::ContextPtr& ctx, const core::ContextPtr& win,
                                         const serviceapi::RegisterAgentResponse& r) {
  auto instr = client_->GetAgentInstruction(ctx, r.agentID);
  if (!instr || instr->bodyErr) {
    window_->Emit(win, kEventPayload, core::Json(r));
  } else {
    window_->Announce(win, instr->body, {Window::Part::kPayload});
  }
}

// ---- registration --------------------------------------------------------------

core::Result<serviceapi::RegisterAgentResponse> Registration::RegisterAgent(const core::ContextPtr& ctx) {
  auto win = window_->Ctx();
  auto r = judge(registerShared(ctx), win);
  if (!r) return r;
  {
    core::MutexLock lk(mu_);
    storeRegistrationLocked(*r);
    // A count rather than a flag, because callers sharing one registration announce it at the same
    // time: with two of them it goes to 2, and PolledAgentID stays empty until the second has
    // finished too.
    ++announcing_;
  }
  // The announcement's request runs without the lock: the getters answer
  // with the new agent meanwhile, and the poller holds off (PolledAgentID).
  if (win && !r->action.empty()) window_->Emit(win, kEventInstruction, r->action);
  if (win && client_ && !r->agentID.empty()) emitRegisteredPayload(ctx, win, *r);
  {
    core::MutexLock lk(mu_);
    --announcing_;
  }
  // Runs after the count has dropped, so this call's announcement no longer holds back the poller
  // it starts.
  hooks_.startWork(win ? win : ctx);
  return r;
}

serviceapi::RegisterAgentResponse Registration::acceptVerification(const std::string& agentID,
                                                                  const serviceapi::AgentInstructionResponse& in) {
  std::string source;
  {
    core::MutexLock lk(mu_);
    intermediaryDepth_ = in.intermediaryDepth;
    componentLocation_ = in.componentLocation;
    // source_ is empty until a registration or verification has filled it, so a remembered agent
    // takes its source from the settings.
    if (source_.empty()) source_ = store_->Get().source;
    source = source_;
  }
  serviceapi::RegisterAgentResponse out;
  out.agentID = agentID;
  out.source = source;
  out.action = in.action;
  out.componentLocation = in.componentLocation;
  out.extract = in.extract;
  out.stats = in.stats;
  out.intermediaryDepth = in.intermediaryDepth;
  auto win = window_->Ctx();
  // Without a window context or an action the runtime view is still updated, but nothing is
  // announced or started.
  if (win && !in.action.empty()) {
    window_->Announce(win, in, {Window::Part::kAction, Window::Part::kPayload});
    hooks_.startWork(win);
  }
  return out;
}

core::Status Registration::AcceptPolled(const PolledInstruction& polled) {
  std::string agentID;
  {
    core::MutexLock lk(mu_);
    if (invalidated_) return core::Fail(ErrAgentInvalidated);
    agentID = store_->Get().agentID;
  }
  if (agentID.empty()) return core::Fail("agent not registered");
  // For example, an instruction polled for a1 is refused once a2 is stored.
  if (agentID != polled.agentID) {
    // Registered anew since the poll: the instruction was another agent's work.
    return core::Fail(core::Errorf("instruction was polled for agent {}, not the registered agent {}",
                                   polled.agentID, agentID));
  }
  (void)acceptVerification(agentID, polled.instruction);
  return core::Ok();
}

core::Result<serviceapi::RegisterAgentResponse> Registration::EnsureRegistered(const core::ContextPtr& ctx) {
  bool invalidated;
  std::string agentID;
  {
    core::MutexLock lk(mu_);
    invalidated = invalidated_;
    agentID = store_->Get().agentID;
  }
  if (invalidated) return core::Fail(ErrAgentInvalidated);

  auto win = window_->Ctx();
  // Without a client this check is skipped and registerShared below reports the missing service.
  if (!agentID.empty() && client_) {
    auto v = client_->GetAgentInstruction(ctx, agentID);
    const auto kind =
        v ? http::Classify(http::RequestKind::RegistrationCheck, *v) : http::AnswerKind::Failed;
    if (kind == http::AnswerKind::Usable && !v->bodyErr) return acceptVerification(agentID, v->body);
    if (kind == http::AnswerKind::SignInLost) {
      window_->AnnounceSignInLost("verify_agent");
      return core::Fail(core::Wrap(fmt::format("failed to verify agent {}", agentID), core::Error(ErrSignInLost)));
    }
    // The service no longer knows this agent, so its stored state is cleared and control falls
    // through to a new registration.
    if (kind == http::AnswerKind::RegistrationLost) {
      core::MutexLock lk(mu_);
      clearAgentStateLocked("failed to clear stale agent ID");
    } else {
      // Other failures, such as no answer or a body that does not decode, keep the stored agent,
      // so a passing fault does not replace it. The cause is the transport error, else the
      // decoding error, else the status.
      core::Error cause = !v           ? v.error()
                          : v->bodyErr ? *v->bodyErr
                                       : core::Errorf("unexpected status {}", v->status);
      return core::Fail(core::Wrap(fmt::format("failed to verify agent {}", agentID), cause));
    }
  }

  auto r = judge(registerShared(ctx), win);
  if (!r) return r;
  {
    core::MutexLock lk(mu_);
    storeRegistrationLocked(*r);
  }
  // Unlike RegisterAgent, this path starts the work before the events and sends the payload only
  // along with an action.
  hooks_.startWork(win ? win : ctx);
  if (win && !r->action.empty()) {
    window_->Emit(win, kEventInstruction, r->action);
    if (client_ && !r->agentID.empty()) emitRegisteredPayload(ctx, win, *r);
  }
  return r;
}

// ---- invalidation --------------------------------------------------------------

bool Registration::Invalidate(const std::string& reason) {
  {
    core::MutexLock lk(mu_);
    // Test and set share one lock, so of several callers reporting the same loss one runs the hook
    // and emits the event.
    if (invalidated_) return false;
    clearAgentStateLocked("failed to persist agent invalidation");
    invalidated_ = true;
  }
  // The flag is already set, so EnsureRegistered and AcceptPolled calls that begin during the
  // teardown are refused.
  hooks_.lost();
  if (reason.empty()) {
    logging::Debugf("AuthService: agent session invalidated");
  } else {
    logging::Debugf("AuthService: agent session invalidated ({})", reason);
  }
  window_->Emit(window_->Ctx(), kEventSessionInvalidated);
  return true;
}

// ---- unregistration ------------------------------------------------------------

core::Status Registration::UnregisterAgent(const core::ContextPtr& ctx) {
  std::string agentID = GetCurrentAgentID();
  // Having no agent counts as success, even without a client.
  if (agentID.empty()) return core::Ok();
  if (!client_) return core::Fail(kErrServiceNotInitialized);

  auto st = client_->UnregisterAgent(ctx, agentID);
  {
    core::MutexLock lk(mu_);
    auto saved = store_->Update([](config::AppConfig& c) { c.ClearAgentState(); });
    if (!saved) {
      logging::Debugf("AuthService: Warning - failed to persist agent ID clear: {}", saved.error());
    } else {
      logging::Debugf("AuthService: Cleared persisted agent ID from config");
    }
  }
  // The stored ID is cleared first, so a poll coming due before the poller stops finds no agent to
  // ask for. invalidated_ is left alone, so EnsureRegistered may register again afterwards.
  hooks_.stopPoller();
  if (!st) {
    logging::Debugf("AuthService: Unregister DELETE failed: {} (local state cleared anyway)", st.error());
  } else {
    logging::Debugf("AuthService: Unregistered agent and cleared agentID");
  }
  return st;
}

core::Status Registration::UnregisterAgentByID(const core::ContextPtr& ctx, const std::string& agentID) {
  if (agentID.empty()) return core::Ok();
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  auto st = client_->UnregisterAgent(ctx, agentID);
  bool ours = false;
  {
    core::MutexLock lk(mu_);
    // Compared after the request, with the agent stored by then: if a1 was deleted while a2 took
    // its place, a2 and its poller are kept.
    if (agentID == store_->Get().agentID) {
      ours = true;
      auto saved = store_->Update([](config::AppConfig& c) { c.ClearAgentState(); });
      if (!saved) {
        logging::Debugf("AuthService: Warning - failed to persist agent ID clear after unregister by id: {}",
                        saved.error());
      }
    }
  }
  if (ours) hooks_.stopPoller();
  return st;
}

// ---- getters -------------------------------------------------------------------

std::string Registration::GetCurrentAgentID() const {
  core::MutexLock lk(mu_);
  return store_->Get().agentID;
}

std::string Registration::PolledAgentID() const {
  core::MutexLock lk(mu_);
  if (announcing_ > 0) return "";
  return store_->Get().agentID;
}

int Registration::GetIntermediaryDepth() const {
  core::MutexLock lk(mu_);
  return static_cast<int>(intermediaryDepth_);
}

std::string Registration::GetSource() const {
  core::MutexLock lk(mu_);
  return source_;
}

std::optional<std::string> Registration::GetComponentLocation() const {
  core::MutexLock lk(mu_);
  return componentLocation_;
}

std::optional<serviceapi::RegisterAgentResponse> Registration::GetCurrentAgent() const {
  std::string id = GetCurrentAgentID();
  if (id.empty()) return std::nullopt;
  serviceapi::RegisterAgentResponse r;
  r.agentID = id;
  // The last action is not kept here, so callers get a neutral one with the ID; the other fields
  // keep their defaults.
  r.action = std::string(serviceapi::ActionWait);
  return r;
}

}  // namespace orlank::hub
