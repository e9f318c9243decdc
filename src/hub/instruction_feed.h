// InstructionFeed: what the service tells this agent to do. The shared,
// briefly cached instruction fetch, the poller and the supervisor that
// drives runs from its replies, the handling of each poll reply, status
// reports, and the re-send of the current state to the window.
//
// GetAgentInstruction shares one request among concurrent callers (the
// first becomes the fetcher, later ones wait on a one-slot channel) and
// serves a successful answer for instructionCacheTTL. Only the fetcher
// announces the answer. The poll path never touches that cache: it has its
// own memory, so an instruction the poller sees again and again is
// announced as "agent:instruction" once.
//
// Owner: Service. It reads the client, emit, pollInterval and
// instructionCacheTTL of the service's options; Deps are the units it asks
// (set once, outliving the feed) and the run start the supervisor calls.
//
// Threads: any thread; HandlePolled runs on the supervisor's loop. One lock,
// mu_, guards the fetch sharing, the cache and the poll path's memory; it is
// a leaf, never held across a request, an emission or a call into another
// unit. The poller and the supervisor keep their own locks.
//
// Errors: "auth service not initialized"; the registration check's error;
// "agent not registered"; ErrAgentInvalidated when the service answers 401
// or 404 (the registration is then invalidated with "get_instruction" or
// "update_status"); ErrSignInLost for a 401 the refresh could not renew (the
// registration stays; the window hears "auth:signin_lost"); "unexpected status <n> from instruction fetch" and
// "unexpected status <n> from status update" for other failing answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serviceapi/client.h"
#include "serviceapi/records.h"
#include "hub/options.h"
#include "hub/poll_result.h"
#include "hub/poller.h"
#include "hub/registration.h"
#include "hub/session.h"
#include "hub/supervisor.h"
#include "hub/window.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/timeutil.h"
#include "logging/logger.h"

namespace orlank::hub {

class InstructionFeed {
 public:
  struct Deps {
    Session* session = nullptr;
    Registration* registration = nullptr;
    LoggerFn log;
    // The supervisor's start of a run for a polled instruction.
    StartOrchestratorFn startRun;
  };

  InstructionFeed(const ServiceOptions& opts, const Window* window, Deps deps);
  // Destroys the poller before the supervisor, without the "gi:stopped" a
  // Stop would send (the owner's shutdown has stopped everything that calls in).
  ~InstructionFeed();
  InstructionFeed(const InstructionFeed&) = delete;
  InstructionFeed& operator=(const InstructionFeed&) = delete;

  // The current instruction: shared among concurrent callers, cached for
  // instructionCacheTTL, announced to the window by the fetching caller.
  core::Result<serviceapi::AgentInstructionResponse> GetAgentInstruction(const core::ContextPtr& ctx);
  // One poll result, handed on by the supervisor's loop.
  void HandlePolled(const PollResult& r);
  // Sends the current state to the window again (after a sign-in, on the page's request).
  void EmitCurrentAgentState(const core::ContextPtr& ctx);
  // PATCH of a status; the answer's instruction, or none for a 204.
  core::Result<std::optional<serviceapi::AgentInstructionResponse>> UpdateAgentStatus(
      const core::ContextPtr& ctx, const serviceapi::PatchAgentRequest& req);
  void InvalidateInstructionCache();
  // The registration is gone: the cache and the poll path's memory are
  // dropped and every waiting fetch fails with ErrAgentInvalidated.
  void Forget();

  // Starts the supervisor and the poller on ctx (supervisor first).
  void StartPolling(const core::ContextPtr& ctx);
  // Stops the supervisor, then the poller.
  void StopPolling();
  // Gives the supervisor the stored-source-folder function and lets a
  // parked instruction proceed.
  void SetSourcePathProvider(SourcePathFn provider);

  InstructionPoller* Poller() const { return poller_.get(); }
  hub::Supervisor* Supervisor() const { return supervisor_.get(); }

 private:
  // What a caller waiting for the shared fetch receives.
  using InstrResult = core::Result<serviceapi::AgentInstructionResponse>;
  // Each waiter channel has room for its one result and is closed after it.
  using InstrWaiter = std::shared_ptr<core::Channel<InstrResult>>;

  // The registration check and the agent ID every request of the feed needs.
  core::Result<std::string> registeredAgent(const core::ContextPtr& ctx);

  const ServiceOptions& opts_;
  const std::shared_ptr<serviceapi::Client> client_;
  const Window* const window_;
  const Deps deps_;

  core::Mutex mu_;
  bool inFlight_ GUARDED_BY(mu_) = false;
  std::vector<InstrWaiter> waiters_ GUARDED_BY(mu_);
  std::optional<serviceapi::AgentInstructionResponse> cached_ GUARDED_BY(mu_);
  core::TimePoint cachedAt_ GUARDED_BY(mu_){};
  // The last polled instruction announced with "agent:instruction".
  std::optional<serviceapi::AgentInstructionResponse> lastPolled_ GUARDED_BY(mu_);

  // Destroyed poller first: its timer hands results to the supervisor,
  // whose loop calls back into the feed.
  std::unique_ptr<hub::Supervisor> supervisor_;
  std::unique_ptr<InstructionPoller> poller_;
};

}  // namespace orlank::hub
