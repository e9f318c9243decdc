// InstructionPoller: asks the service for the agent's current instruction on a
// fixed schedule and hands every answer to a result handler.
//
// The first step of a polled instruction's one-way road to the service's
// PATCH (supervisor.h tells the whole road): the answer, with the agent ID it
// was asked for, goes to the result handler and nobody fetches it again.
//
// Owned by the account service (one per Service), which starts, stops, pauses
// and resumes it; in this system the result handler is the supervisor's
// HandleInstruction. It tells the window when the next request is due
// ("gi:scheduled", Unix milliseconds), when a request came back ("gi:sent",
// the HTTP status or 0), and when polling stops, pauses or resumes
// ("gi:stopped", "gi:paused", "gi:resumed").
//
// Threads: every method may be called from any thread. One lock (mu_) guards
// all fields. Start, Stop, Pause, Resume, EmitCurrentSchedule and arming emit
// their events while holding it, so an emitter must never call back into the
// poller (the window shell's listeners run on sequences of their own). The request
// and the result handler never run under mu_: the timer's callback runs them
// on the timer's task, FetchNow on the caller's. The agent-ID getter is called
// outside mu_ too, so a caller may hold the service's `mu` while calling Stop
// (lock order: service mu, then poller mu) and the getter may take that lock.
//
// A timer that fired just before Stop or Pause finds the flag set and does
// nothing; one superseded by a newer arming (Start during the firing) does
// nothing either. Nothing here fails: transport errors travel to the result
// handler inside the PollResult.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "hub/poll_result.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/timer.h"
#include "core/timeutil.h"
#include "shellutil/emit.h"

namespace orlank::hub {

// Time from arming the timer to the request.
inline constexpr core::Duration kInstructionPollInterval = std::chrono::seconds(15);

// Requests the instruction of one agent through the service client
// (GET /api/cme/agents/<id>); never throws.
using InstructionFetchFn =
    std::function<PollResult(const core::ContextPtr& ctx, const std::string& agentID)>;
// The current agent ID, empty while none is registered.
using AgentIDFn = std::function<std::string()>;
// Receives every poll result (agentID set), on the task that made the request.
using PollResultHandler = std::function<void(const PollResult&)>;

class InstructionPoller {
 public:
  struct Options {
    core::Duration interval = kInstructionPollInterval;
    // The window shell's emitter; every event goes through SafeEmitWith.
    shellutil::Emitter emit = shellutil::ShellEmitter();
  };

  explicit InstructionPoller(Options opts);
  InstructionPoller() : InstructionPoller(Options{}) {}
  // Disarms the timer and waits for a callback that is running; the owner
  // cancels the context first so that a request in flight ends promptly.
  ~InstructionPoller();
  InstructionPoller(const InstructionPoller&) = delete;
  InstructionPoller& operator=(const InstructionPoller&) = delete;

  // Stores the configuration, clears stopped and paused and arms the timer.
  // Starting a started poller re-arms it: the next request is an interval from now.
  void Start(core::ContextPtr ctx, InstructionFetchFn fetch, AgentIDFn getAgentID,
             PollResultHandler onResult);
  // The same, requesting through the service client (no client: unconfigured).
  void Start(core::ContextPtr ctx, std::shared_ptr<serviceapi::Client> client,
             AgentIDFn getAgentID, PollResultHandler onResult);
  // Stop and Pause disarm the timer; a request in flight still hands its
  // result on, but nothing is scheduled after it. Resume clears both flags.
  void Stop();
  void Pause();
  void Resume();
  // Sends "gi:scheduled" again when a request is scheduled; nothing otherwise.
  void EmitCurrentSchedule();
  // One request now, on the caller's task, whatever the flags; the schedule
  // is left as it is. Nothing happens before the first Start or without an agent ID.
  void FetchNow();

  // When the armed timer fires; the zero time while nothing is scheduled.
  core::WallTime NextFire() const;

 private:
  struct Config {
    core::ContextPtr ctx;
    InstructionFetchFn fetch;
    AgentIDFn getAgentID;
    PollResultHandler onResult;
    bool Configured() const { return ctx && fetch && getAgentID && onResult; }
  };

  void armTimerLocked() REQUIRES(mu_);
  void onTimeout();
  // One request and its hand-over, without mu_.
  void poll(const Config& c, const std::string& agentID);
  void emitLocked(const std::string& name, const shellutil::EventArgs& args = {}) REQUIRES(mu_);

  const core::Duration interval_;
  const shellutil::Emitter emit_;

  mutable core::Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  core::WallTime nextFire_ GUARDED_BY(mu_) {};
  bool stopped_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;

  // Last member: destroyed first, so a running callback finishes while the
  // fields it uses still exist. Re-armed under mu_; never destroyed under it.
  core::Timer timer_;
};

}  // namespace orlank::hub
