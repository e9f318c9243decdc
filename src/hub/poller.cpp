/*
 * Repeats a request with a one-shot timer: onTimeout fetches, hands the result on and arms the
 * timer again unless a stop or pause came meanwhile. Flags, configuration and due time are shared
 * under mu_, while the agent-ID getter, the request and the handler work on a copy of the
 * configuration with the lock free. Start has to come first, because arming needs a complete
 * configuration.
 */
#include "hub/poller.h"

#include <utility>

#include "hub/events.h"
#include "core/mutex.h"

namespace orlank::hub {

InstructionPoller::InstructionPoller(Options opts)
    : interval_(opts.interval), emit_(std::move(opts.emit)), timer_([this] { onTimeout(); }) {}

InstructionPoller::~InstructionPoller() {
  core::MutexLock lk(mu_);
  stopped_ = true;
  // lk is released at the end of this body, before timer_ is destroyed, so a callback waiting for
  // mu_ can still get it, see stopped_ and return.
  timer_.Stop();
}

void InstructionPoller::Start(core::ContextPtr ctx, InstructionFetchFn fetch, AgentIDFn getAgentID,
                              PollResultHandler onResult) {
  core::MutexLock lk(mu_);
  cfg_ = Config{std::move(ctx), std::move(fetch), std::move(getAgentID), std::move(onResult)};
  stopped_ = false;
  paused_ = false;
  armTimerLocked();
}

void InstructionPoller::Start(core::ContextPtr ctx, std::shared_ptr<serviceapi::Client> client,
                              AgentIDFn getAgentID, PollResultHandler onResult) {
  InstructionFetchFn fetch;
  // A null client leaves fetch empty, so Configured() is false and arming is skipped.
  if (client) {
    fetch = [client = std::move(client)](const core::ContextPtr& c, const std::string& agentID) {
      PollResult r;
      r.reply = client->GetAgentInstruction(c, agentID);
      return r;
    };
  }
  Start(std::move(ctx), std::move(fetch), std::move(getAgentID), std::move(onResult));
}

void InstructionPoller::Stop() {
  core::MutexLock lk(mu_);
  stopped_ = true;
  timer_.Stop();
  nextFire_ = {};
  if (cfg_.ctx) emitLocked(kEventPollStopped);
}

void InstructionPoller::Pause() {
  core::MutexLock lk(mu_);
  paused_ = true;
  timer_.Stop();
  nextFire_ = {};
  if (cfg_.ctx) emitLocked(kEventPollPaused);
}

void InstructionPoller::Resume() {
  core::MutexLock lk(mu_);
  stopped_ = false;
  paused_ = false;
  if (cfg_.ctx) emitLocked(kEventPollResumed);
  armTimerLocked();
}

void InstructionPoller::EmitCurrentSchedule() {
  core::MutexLock lk(mu_);
  if (cfg_.ctx && nextFire_ != core::WallTime{}) {
    emitLocked(kEventPollScheduled, {core::UnixMillis(nextFire_)});
  }
}

void InstructionPoller::FetchNow() {
  Config c;
  {
    core::MutexLock lk(mu_);
    c = cfg_;
  }
  if (!c.Configured()) return;
  std::string agentID = c.getAgentID();
  if (agentID.empty()) return;
  poll(c, agentID);
}

core::WallTime InstructionPoller::NextFire() const {
  core::MutexLock lk(mu_);
  return nextFire_;
}

void InstructionPoller::armTimerLocked() {
  if (!cfg_.Configured() || stopped_ || paused_) return;
  // Requests are spaced by the interval plus the time the last one took: with 15 s and a request
  // of 2 s, a firing at 0 s arms at 2 s and fires again at 17 s.
  nextFire_ = core::WallNow() + std::chrono::duration_cast<core::WallTime::duration>(interval_);
  emitLocked(kEventPollScheduled, {core::UnixMillis(nextFire_)});
  timer_.Reset(interval_);
}

void InstructionPoller::onTimeout() {
  Config c;
  {
    core::MutexLock lk(mu_);
    // Re-armed between the firing and now (Start or Resume): that arming
    // owns the next request, this firing is stale.
    if (timer_.Pending()) return;
    if (!cfg_.Configured() || stopped_ || paused_) return;
    c = cfg_;
  }
  std::string agentID = c.getAgentID();
  // Without an agent the request is skipped but the timer is armed again, so polling picks up an
  // agent registered later.
  if (agentID.empty()) {
    core::MutexLock lk(mu_);
    armTimerLocked();
    return;
  }
  poll(c, agentID);
  core::MutexLock lk(mu_);
  // The flags are read again because Stop or Pause may have come during the request, when mu_ was
  // free.
  if (stopped_ || paused_) {
    nextFire_ = {};
  } else {
    armTimerLocked();
  }
}

void InstructionPoller::poll(const Config& c, const std::string& agentID) {
  PollResult r = c.fetch(c.ctx, agentID);
  // Travels with the answer, so the run it may start is checked against the
  // agent it was asked for.
  r.agentID = agentID;
  shellutil::SafeEmitWith(c.ctx, emit_, kEventPollSent, {r.StatusCode()});
  c.onResult(r);
}

void InstructionPoller::emitLocked(const std::string& name, const shellutil::EventArgs& args) {
  shellutil::SafeEmitWith(cfg_.ctx, emit_, name, args);
}

}  // namespace orlank::hub
