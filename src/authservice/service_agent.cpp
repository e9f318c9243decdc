// Agent registration: register, verify a remembered agent, forget a lost
// one, unregister, and the getters the other units read.

#include "authservice/emit.h"
#include "authservice/service.h"
#include "core/mutex.h"
#include "http/answer.h"

namespace orlank::authservice {
namespace {

// A missing answer is not a conflict, so r is tested before its status is read. Callers ask this
// before registrationFailure; otherwise a 409 would surface as a plain "unexpected status 409"
// instead of ErrNoWorkload and its event.
bool isConflict(const regResult& r) {
  return r && http::Classify(http::RequestKind::Registration, r->status) == http::AnswerKind::Conflict;
}

// Why a registration outcome (other than 409) cannot be used. An error answer
// with a JSON body decodes into an empty record; storing it would wipe the
// agent and report success.
std::optional<core::Error> registrationFailure(const regResult& r) {
  // The most basic failure wins: no answer, then an unreadable body, then a status that is not
  // usable.
  if (!r) return r.error();
  if (r->bodyErr) return *r->bodyErr;
  if (http::Classify(http::RequestKind::Registration, r->status) != http::AnswerKind::Usable) {
    return core::Errorf("registration failed: unexpected status {}", r->status);
  }
  return std::nullopt;
}

}  // namespace

// ---- one registration request, shared --------------------------------------

regResult Service::registerAgentInternal(const core::ContextPtr& ctx) {
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  return client_->RegisterAgent(ctx);
}

// The first caller sends the request and later ones wait for its result, success or failure alike.
// The request runs under the first caller's ctx; a waiter's ctx bounds only its own wait. Nothing
// is stored here, that is left to the callers.
regResult Service::registerAgentSingleflight(const core::ContextPtr& ctx) {
  core::MutexLock lk(regMu_);
  if (regInFlight_) {
    auto ch = std::make_shared<core::Channel<regResult>>(1);
    // Queued under the same lock that saw regInFlight_ set. With a gap between the two, the sender
    // could collect the list first and this waiter would never be answered.
    regWaiters_.push_back(ch);
    lk.unlock();
    auto got = ch->Recv(ctx);
    if (!got) {
      // The context ended first (the channel keeps its room for the sender).
      return core::Fail(got.error());
    }
    return std::move(*got);
  }
  regInFlight_ = true;
  lk.unlock();

  // Sent without regMu_, so that later callers can get in and queue.
  regResult out = registerAgentInternal(ctx);

  std::vector<regWaiter> waiters;
  lk.lock();
  // Flag and list change in one locked step, so a caller is either in the collected list or finds
  // the flag down and sends its own request. If A sends while B and C queue, A answers two
  // channels, and D arriving afterwards starts anew.
  regInFlight_ = false;
  waiters.swap(regWaiters_);
  lk.unlock();
  for (auto& w : waiters) {
    // Each channel has one free slot, so a waiter that gave up cannot hold up the others.
    w->TrySend(out);
    w->Close();
  }
  return out;
}

// ---- storing and clearing ------------------------------------------------------

void Service::storeRegistrationLocked(const authclient::RegisterAgentResponse& r) {
  // The caller must hold mu_ for writing. A failed save is only logged and the registration goes
  // on.
  auto st = store_->Update([&](config::AppConfig& c) { c.SetAgentID(r.AgentID); });
  // Lifts an earlier invalidation. EnsureRegistered refuses while the flag is set, so
  // RegisterAgent is the way back.
  agentInvalidated_ = false;
  if (!st) {
    logging::Debugf("AuthService: Warning - failed to persist agent ID: {}", st.error());
  } else {
    logging::Debugf("AuthService: Persisted agent ID to config: {}", r.AgentID);
  }
  intermediaryDepth_ = r.IntermediaryDepth;
  source_ = r.Source;
  componentLocation_ = r.ComponentLocation;
  // An empty source leaves the saved one in the config, where acceptVerification can still find
  // it.
  if (!r.Source.empty()) {
    if (auto s = store_->Update([&](config::AppConfig& c) { c.SetSource(r.Source); }); !s) {
      logging::Debugf("AuthService: Warning - failed to persist source: {}", s.error());
    }
  }
}

// The caller must hold mu_ for writing; what only labels the log line of a failed save.
void Service::clearAgentStateLocked(const char* what) {
  auto st = store_->Update([](config::AppConfig& c) { c.ClearAgentState(); });
  if (!st) logging::Debugf("AuthService: {}: {}", what, st.error());
}

// Announces the agent's full instruction, or the registration record if that cannot be fetched or
// read. It asks client_ directly: the service's own GetAgentInstruction goes through
// EnsureRegistered, which locks mu_, and RegisterAgent calls this with mu_ already held.
void Service::emitRegisteredPayload(const core::ContextPtr& ctx, const core::ContextPtr& win,
                                    const authclient::RegisterAgentResponse& r) {
  auto instr = client_->GetAgentInstruction(ctx, r.AgentID);
  if (!instr || instr->bodyErr) {
    emit(win, kEventPayload, core::Json(r));
  } else {
    emit(win, kEventPayload, core::Json(instr->body));
  }
}

// ---- registration --------------------------------------------------------------

core::Result<authclient::RegisterAgentResponse> Service::RegisterAgent(const core::ContextPtr& ctx) {
  regResult r = registerAgentSingleflight(ctx);
  if (isConflict(r)) {
    emit(windowCtx(), kEventNoWorkload);
    return core::Fail(ErrNoWorkload);
  }
  if (auto e = registrationFailure(r)) return core::Fail(*e);
  const authclient::RegisterAgentResponse& reg = r->body;

  auto win = windowCtx();
  // Held to the end: every getter (and so the poller's agent-ID read) waits
  // until the new agent is stored, announced and polled for.
  core::WriterLock lk(mu_);
  storeRegistrationLocked(reg);
  if (win && !reg.Action.empty()) emit(win, kEventInstruction, reg.Action);
  if (win && client_ && !reg.AgentID.empty()) emitRegisteredPayload(ctx, win, reg);
  startInstructionWork(win ? win : ctx);
  return reg;
}

// Turns an instruction answer into a registration record, so a remembered agent carries on without
// registering again. It locks mu_ itself, so callers must have released it.
authclient::RegisterAgentResponse Service::acceptVerification(const std::string& agentID,
                                                             const authclient::AgentInstructionResponse& in) {
  std::string source;
  {
    core::WriterLock lk(mu_);
    intermediaryDepth_ = in.IntermediaryDepth;
    componentLocation_ = in.ComponentLocation;
    // The source is not taken from the answer. When memory has none, the saved one fills in.
    if (source_.empty()) source_ = store_->Get().Source;
    source = source_;
  }
  authclient::RegisterAgentResponse out;
  out.AgentID = agentID;
  out.Source = source;
  out.Action = in.Action;
  out.ComponentLocation = in.ComponentLocation;
  out.Extract = in.Extract;
  out.Stats = in.Stats;
  out.IntermediaryDepth = in.IntermediaryDepth;
  auto win = windowCtx();
  // Without a window or an action the record is still returned, but nothing is announced and no
  // work starts.
  if (win && !in.Action.empty()) {
    emit(win, kEventInstruction, in.Action);
    emit(win, kEventPayload, core::Json(in));
    startInstructionWork(win);
  }
  return out;
}

core::Status Service::acceptPolledRegistration(const PolledInstruction& polled) {
  std::string agentID;
  {
    core::ReaderLock lk(mu_);
    // Flag and ID are read under one lock, so both describe the same moment.
    if (agentInvalidated_) return core::Fail(ErrAgentInvalidated);
    agentID = store_->Get().AgentID;
  }
  if (agentID.empty()) return core::Fail("agent not registered");
  if (agentID != polled.agentID) {
    // Registered anew since the poll: the instruction was another agent's work.
    return core::Fail(core::Errorf("instruction was polled for agent {}, not the registered agent {}",
                                   polled.agentID, agentID));
  }
  (void)acceptVerification(agentID, polled.instruction);
  return core::Ok();
}

core::Result<authclient::RegisterAgentResponse> Service::EnsureRegistered(const core::ContextPtr& ctx) {
  bool invalidated;
  std::string agentID;
  {
    core::ReaderLock lk(mu_);
    invalidated = agentInvalidated_;
    agentID = store_->Get().AgentID;
  }
  // An invalidated agent is not silently replaced; an explicit RegisterAgent has to come first.
  if (invalidated) return core::Fail(ErrAgentInvalidated);

  auto win = windowCtx();
  if (!agentID.empty() && client_) {
    auto v = client_->GetAgentInstruction(ctx, agentID);
    const auto kind =
        v ? http::Classify(http::RequestKind::RegistrationCheck, v->status) : http::AnswerKind::Failed;
    if (kind == http::AnswerKind::Usable && !v->bodyErr) return acceptVerification(agentID, v->body);
    // Only a lost registration clears the saved ID and falls through to a new registration. Any
    // other failure, such as no answer at all, returns an error and keeps the ID, so a passing
    // outage does not cost the agent its identity.
    if (kind == http::AnswerKind::RegistrationLost) {
      core::WriterLock lk(mu_);
      clearAgentStateLocked("failed to clear stale agent ID");
    } else {
      core::Error cause = !v           ? v.error()
                          : v->bodyErr ? *v->bodyErr
                                       : core::Errorf("unexpected status {}", v->status);
      return core::Fail(core::Wrap(fmt::format("failed to verify agent {}", agentID), cause));
    }
  }

  regResult r = registerAgentSingleflight(ctx);
  if (isConflict(r)) {
    emit(win, kEventNoWorkload);
    return core::Fail(ErrNoWorkload);
  }
  if (auto e = registrationFailure(r)) return core::Fail(*e);
  const authclient::RegisterAgentResponse& reg = r->body;
  {
    // Held for the store alone; the events and the payload request below run unlocked.
    core::WriterLock lk(mu_);
    storeRegistrationLocked(reg);
  }
  startInstructionWork(win ? win : ctx);
  if (win && !reg.Action.empty()) {
    emit(win, kEventInstruction, reg.Action);
    if (client_ && !reg.AgentID.empty()) emitRegisteredPayload(ctx, win, reg);
  }
  return reg;
}

// ---- invalidation --------------------------------------------------------------

bool Service::handleAgentInvalidation(const std::string& reason) {
  {
    core::WriterLock lk(mu_);
    // The first report wins. If a poll and a status update both find the registration lost, the
    // second returns here, and the window hears of it once.
    if (agentInvalidated_) return false;
    clearAgentStateLocked("failed to persist agent invalidation");
    agentInvalidated_ = true;
  }

  std::vector<instrWaiter> waiters;
  {
    // Taken only after mu_ is released, as the two are never held together.
    core::MutexLock lk(instrMu_);
    // The old agent's instruction must not be served from the cache, and with lastEmitted_ empty
    // the next polled instruction counts as new.
    lastInstruction_.reset();
    lastInstrAt_ = {};
    lastEmitted_.reset();
    instrInFlight_ = false;
    // Waiters are failed here at once. A fetcher that triggered the invalidation finds this list
    // already emptied when it collects its waiters.
    waiters.swap(instrWaiters_);
  }
  for (auto& w : waiters) {
    w->TrySend(instrResult(core::Fail(ErrAgentInvalidated)));
    w->Close();
  }

  stopOrchestratorForInvalidation();
  poller_->Stop();
  supervisor_->Stop();

  if (reason.empty()) {
    logging::Debugf("AuthService: agent session invalidated");
  } else {
    logging::Debugf("AuthService: agent session invalidated ({})", reason);
  }
  emit(windowCtx(), kEventSessionInvalidated);
  return true;
}

void Service::ForceAgentInvalidation(const core::ContextPtr&, const std::string& reason) {
  (void)handleAgentInvalidation(reason.empty() ? "frontend" : reason);
}

// ---- unregistration ------------------------------------------------------------

core::Status Service::UnregisterAgent(const core::ContextPtr& ctx) {
  std::string agentID = GetCurrentAgentID();
  if (agentID.empty()) return core::Ok();
  if (!client_) return core::Fail(kErrServiceNotInitialized);

  // The outcome is kept for the return value, but local state is cleared either way: a failed
  // request still leaves no agent ID here, and the caller gets the error.
  auto st = client_->UnregisterAgent(ctx, agentID);
  {
    core::WriterLock lk(mu_);
    auto saved = store_->Update([](config::AppConfig& c) { c.ClearAgentState(); });
    if (!saved) {
      logging::Debugf("AuthService: Warning - failed to persist agent ID clear: {}", saved.error());
    } else {
      logging::Debugf("AuthService: Cleared persisted agent ID from config");
    }
  }
  poller_->Stop();
  if (!st) {
    logging::Debugf("AuthService: Unregister DELETE failed: {} (local state cleared anyway)", st.error());
  } else {
    logging::Debugf("AuthService: Unregistered agent and cleared agentID");
  }
  return st;
}

core::Status Service::UnregisterAgentByID(const core::ContextPtr& ctx, const std::string& agentID) {
  if (agentID.empty()) return core::Ok();
  if (!client_) return core::Fail(kErrServiceNotInitialized);
  auto st = client_->UnregisterAgent(ctx, agentID);
  {
    core::WriterLock lk(mu_);
    // Compared after the request and under the writer lock, since another agent may have
    // registered meanwhile. Unregistering a1 while a2 is current leaves the config and the poller
    // alone.
    if (agentID == store_->Get().AgentID) {
      auto saved = store_->Update([](config::AppConfig& c) { c.ClearAgentState(); });
      if (!saved) {
        logging::Debugf(
            "AuthService: Warning - failed to persist agent ID clear after unregister by id: {}",
            saved.error());
      }
      poller_->Stop();
    }
  }
  return st;
}

// ---- getters -------------------------------------------------------------------

std::string Service::GetCurrentAgentID() {
  // The ID is read from the config, not from a field. Callers must not hold mu_.
  core::ReaderLock lk(mu_);
  return store_->Get().AgentID;
}

int Service::GetIntermediaryDepth() {
  core::ReaderLock lk(mu_);
  return static_cast<int>(intermediaryDepth_);
}

std::string Service::GetSource() {
  core::ReaderLock lk(mu_);
  return source_;
}

std::optional<std::string> Service::GetComponentLocation() {
  core::ReaderLock lk(mu_);
  return componentLocation_;
}

std::optional<authclient::RegisterAgentResponse> Service::GetCurrentAgent(const core::ContextPtr&) {
  // Built locally without a request, so Action is a fixed ActionWait and not the agent's real
  // instruction.
  std::string id = GetCurrentAgentID();
  if (id.empty()) return std::nullopt;
  authclient::RegisterAgentResponse r;
  r.AgentID = id;
  r.Action = std::string(authclient::ActionWait);
  return r;
}

}  // namespace orlank::authservice
