// Registration: this computer's agent with the service. Registers (one
// request shared by concurrent callers), verifies a remembered agent,
// forgets a lost one (invalidation), unregisters, and answers what the other
// units read of the registered agent (ID, source kind, cabinet folder,
// folder depth).
//
// Owner: Service. It reads the client and the settings store of the
// service's options; the agent ID and source kind live in the store (shared
// with the App), the rest of the agent's runtime view here.
//
// Hooks (set once by Service before any call): startWork starts the
// supervisor and the poller on a context; stopPoller stops the poller;
// lost tears down what served the lost registration (instruction waiters,
// the running work, poller and supervisor) before "agent:session_invalidated".
//
// Threads: any thread. One lock, mu_, guards the invalidation flag, the
// runtime view, the announcement in progress, the sharing of the
// registration request, and the order of
// this unit's changes to the settings store (the store's own lock is taken
// inside it). It is never held across a request, an emission or a hook.
//
// Errors: ErrAgentInvalidated while the registration is invalidated (no
// request); ErrNoWorkload (and "agent:no_workload") for a 409; "registration
// failed: unexpected status <n>" for another non-2xx answer; "failed to
// verify agent <id>: <cause>" when a remembered agent cannot be checked;
// "auth service not initialized" without a client.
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
#include "hub/window.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace orlank::hub {

class Registration {
 public:
  struct Hooks {
    std::function<void(const core::ContextPtr&)> startWork;
    std::function<void()> stopPoller;
    std::function<void()> lost;
  };

  Registration(const ServiceOptions& opts, const Window* window, Hooks hooks)
      : client_(opts.client), store_(opts.store), window_(window), hooks_(std::move(hooks)) {}

  // Registers (shared with concurrent callers), stores the agent, announces
  // the instruction and starts supervisor and poller. 409: "agent:no_workload"
  // and ErrNoWorkload.
  core::Result<serviceapi::RegisterAgentResponse> RegisterAgent(const core::ContextPtr& ctx);
  // Verifies a remembered agent (re-registering when the service answers 404
  // or 410) or registers a new one. ErrAgentInvalidated at once, without a
  // request, while the registration is invalidated.
  core::Result<serviceapi::RegisterAgentResponse> EnsureRegistered(const core::ContextPtr& ctx);
  // A poll's 2xx answer for polled.agentID taken as the registration check
  // (no request): the verified registration's events, state and poller
  // re-arm as EnsureRegistered gives them. Refused with ErrAgentInvalidated,
  // "agent not registered", or "instruction was polled for agent <a>, not
  // the registered agent <b>" when the agent was registered anew since.
  core::Status AcceptPolled(const PolledInstruction& polled);
  // DELETE of this agent; the local agent state is cleared whatever the answer.
  core::Status UnregisterAgent(const core::ContextPtr& ctx);
  // DELETE of any agent of the tenant; clears the local state only when it is this one.
  core::Status UnregisterAgentByID(const core::ContextPtr& ctx, const std::string& agentID);

  // Forgets the registration (at most once until the next registration):
  // clears the stored agent, runs the lost hook and emits
  // "agent:session_invalidated". True when this call did it. Reasons:
  // "poll", "get_instruction", "update_status", "presign", or the page's
  // ("frontend" when it names none).
  bool Invalidate(const std::string& reason);

  std::string GetCurrentAgentID() const;
  // The agent the poller asks for: GetCurrentAgentID, except "" (no request)
  // while RegisterAgent announces a new agent, so the window hears of the
  // registration before any poll of it.
  std::string PolledAgentID() const;
  int GetIntermediaryDepth() const;
  std::string GetSource() const;
  std::optional<std::string> GetComponentLocation() const;
  // The stored agent with the action "wait"; none without one. No request.
  std::optional<serviceapi::RegisterAgentResponse> GetCurrentAgent() const;

 private:
  // What a caller waiting for the shared registration request receives: the
  // answer of any status, or the failure that left none.
  using RegResult = serviceapi::Reply<serviceapi::RegisterAgentResponse>;
  // Each waiter channel has room for its one result and is closed after it.
  using RegWaiter = std::shared_ptr<core::Channel<RegResult>>;

  RegResult registerShared(const core::ContextPtr& ctx);
  RegResult registerOnce(const core::ContextPtr& ctx);
  // Stores a registration answer: agent ID and source in the settings, the
  // runtime view, the invalidation cleared.
  void storeRegistrationLocked(const serviceapi::RegisterAgentResponse& r) REQUIRES(mu_);
  // The settings' agent state cleared and saved; what names the failure line.
  void clearAgentStateLocked(const char* what) REQUIRES(mu_);
  // A verified registration: the runtime view taken from the agent's
  // instruction; with a window context and an action, "agent:instruction",
  // "gi:payload" and supervisor and poller (re)started.
  serviceapi::RegisterAgentResponse acceptVerification(const std::string& agentID,
                                                       const serviceapi::AgentInstructionResponse& in);
  // Announces the instruction for a freshly registered agent: "gi:payload"
  // with the fetched instruction, or with the registration when the fetch
  // fails or gives nothing.
  void emitRegisteredPayload(const core::ContextPtr& ctx, const core::ContextPtr& win,
                             const serviceapi::RegisterAgentResponse& r);
  // A 409 (ErrNoWorkload), another unusable answer (its error), or the record.
  core::Result<serviceapi::RegisterAgentResponse> judge(const RegResult& r, const core::ContextPtr& win);

  const std::shared_ptr<serviceapi::Client> client_;
  const std::shared_ptr<config::Store> store_;
  const Window* const window_;
  const Hooks hooks_;

  mutable core::Mutex mu_;
  bool invalidated_ GUARDED_BY(mu_) = false;
  int64_t intermediaryDepth_ GUARDED_BY(mu_) = 0;
  std::string source_ GUARDED_BY(mu_);
  std::optional<std::string> componentLocation_ GUARDED_BY(mu_);
  // RegisterAgent calls between storing an agent and announcing it.
  int announcing_ GUARDED_BY(mu_) = 0;
  bool inFlight_ GUARDED_BY(mu_) = false;
  std::vector<RegWaiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace orlank::hub
