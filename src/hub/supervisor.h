// Supervisor: turns polled instructions into work.
//
// The poller hands it every poll result (HandleInstruction). The supervisor
// queues the result (room for kSupervisorQueueCapacity; overflow is dropped),
// and its loop task passes each one to the service's reply handling and then
// acts on the action: "manifest" and "extract" start the work runner through
// startFn with the stored source folder and the instruction itself, which the
// run carries out without asking for it again; "complete" and "unregister"
// stop the poller, anything else ("wait") does nothing more.
//
// The road of a polled instruction, one way from the poll to its PATCH (an
// extract ID, say "Acme", followed top-down):
//   hub/poller.cpp        onTimeout (or FetchNow) -> poll: GET
//                                 /api/cme/agents/<id>; the PollResult (the
//                                 instruction, {"id": "Acme", "files": n}, and
//                                 the agent ID asked for) goes to the handler.
//   hub/supervisor.cpp    HandleInstruction queues it; the loop's
//                                 process runs the reply handling
//                                 (InstructionFeed::HandlePolled: the window's
//                                 events), then handleWork: WorkKey
//                                 "extract:Acme:n" claimed in lastKey, startWork
//                                 hands the PolledInstruction to startFn.
//   hub/run_control.cpp   StartPolledOrchestrator: the poll's
//                                 2xx answer is the registration check
//                                 (Registration::AcceptPolled),
//                                 then the tenant, the log file and the folder
//                                 check; Orchestrator::Start with the instruction.
//   agent/orchestrator.cpp        Start -> run on the run task: the pipelines
//                                 for the source kind (PipelinesFor,
//                                 agent/pipeline_table.cpp), NewCoordinator,
//                                 AgentCoordinator::Start(instruction).
//   agent/coordinator.cpp         Start -> initialInstruction (the handed one:
//                                 no request) -> handleInstruction: "extract",
//                                 back-off key "Acme", runExtractInternal ->
//                                 the extract pipeline with that instruction.
//   agent/extract_upload.cpp      FolderExtractPipeline::Run (a cabinet:
//                                 CabinetExtractPipeline::Run in agent/cabinet_extract.cpp)
//                                 packs and uploads the folder "Acme"; PATCH
//                                 "uploaded" per part, PATCH "completed" at the
//                                 end, through PatchAgentWith (agent/upload_step.cpp)
//                                 and agent/instruction_client.cpp to
//                                 PATCH /api/cme/agents/<id>. The answer is the
//                                 next instruction, handled by the coordinator.
// A run started from the page (StartOrchestrator) has no instruction to hand
// down: it checks the registration with EnsureRegistered and the coordinator
// fetches the agent's current instruction.
//
// Work it already acted on is not started twice: the work key
// (action:extractID:files) of the last instruction acted on is remembered in
// lastKey until the supervisor starts again, the work runner's run ends
// (ClearLastKey), or the start fails (the old key comes back, so the next
// poll of the same instruction tries again). An instruction that arrives
// while no source folder is known is parked and acted on as soon as one is
// (PathAvailable, or the next poll that brought no instruction once the
// provider gives a folder). The next decoded instruction the loop processes
// replaces it: the same work comes back in it, and anything else ("wait",
// "complete", other work) means the service took the parked work back.
//
// Ownership: one per Service, made and owned by its InstructionFeed. What it
// needs from the service's units is handed in as function objects (Options),
// so the service wires it with no change here: the feed's reply handling, the
// registration's source kind, the poller, RunControl's
// StartPolledOrchestrator, the emitter and the logger.
//
// Threads: every method may be called from any thread. mu_ guards running,
// ctx, cancel, lastKey, blocked and pathFn, and is held only to read or update
// them: never while calling pathFn, startFn, the emitter, the reply handling
// or the poller. The duplicate check and the update of lastKey happen in one
// holding of mu_, so two tasks handling the same instruction at once (the loop
// and a caller acting on the parked instruction) start the work runner at most
// once. The service may hold its own `mu` while calling Start or Stop (lock
// order: service mu, then this mu_); nothing here takes a service lock while
// holding mu_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "serviceapi/records.h"
#include "hub/poll_result.h"
#include "hub/poller.h"
#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/task_group.h"
#include "logging/logger.h"
#include "shellutil/emit.h"

namespace orlank::hub {

inline constexpr size_t kSupervisorQueueCapacity = 8;

// Starts the work runner for the source folder with the polled instruction as
// the run's first (the service's StartPolledOrchestrator).
using StartOrchestratorFn = std::function<core::Status(
    const core::ContextPtr& ctx, const std::string& sourcePath, const PolledInstruction& first)>;
// Returns the stored source folder; "" when none.
using SourcePathFn = std::function<std::string()>;
using LoggerFn = std::function<logging::Logger()>;

// "action:extractID:files"; "" for no instruction. Identifies one piece of work.
std::string WorkKey(const serviceapi::AgentInstructionResponse* in);

class Supervisor {
 public:
  struct Options {
    // The feed's HandlePolled. Unset means "no service": the
    // loop then takes results off the queue and does nothing with them.
    std::function<void(const PollResult&)> handlePolled;
    // The service's source kind (GetSource).
    std::function<std::string()> getSource;
    // The service's poller; null (or unset) when it has none.
    std::function<InstructionPoller*()> poller;
    // The service's StartPolledOrchestrator. Unset fails every start with
    // "work runner not available".
    StartOrchestratorFn startFn;
    // The window shell's emitter; every event goes through SafeEmitWith on ctx.
    shellutil::Emitter emit = shellutil::ShellEmitter();
    // The service's current logger; unset gives the process default.
    LoggerFn loggerFn;
    size_t queueCapacity = kSupervisorQueueCapacity;
  };

  explicit Supervisor(Options opts);
  // Stops the loop and joins it (a start in progress ends with its context).
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts the loop on a task of its own with a context derived from ctx and
  // forgets lastKey. Starting a running supervisor does nothing.
  void Start(const core::ContextPtr& ctx);
  // Ends the loop by cancelling its context. The queue and the parked
  // instruction stay; a later Start processes what is queued.
  void Stop();
  // The poller's result handler; never blocks on the queue. Dropped when not
  // running. Acts on the parked instruction first (on this task) when a
  // folder is now known.
  void HandleInstruction(const PollResult& r);
  // Acts on the parked instruction now, on the calling task.
  void PathAvailable();
  void SetSourcePathProvider(SourcePathFn fn);
  // Called when a run of the work runner ends, so that the instruction that
  // started it can start a new one.
  void ClearLastKey();

  bool Running() const;

 private:
  void loop(core::ContextPtr ctx);
  void process(const PollResult& r);
  // The context and source folder a piece of work needs; nullopt when the
  // supervisor has no context or no folder is known yet (then it is parked
  // and "agent:blocked" sent). `handler` names the caller in the log lines.
  struct Ready {
    core::ContextPtr ctx;
    std::string path;
  };
  std::optional<Ready> readyFor(const PolledInstruction& polled, const char* handler,
                                bool logExtractID);
  void handleManifest(const PolledInstruction& polled);
  void handleWork(const PolledInstruction& polled);
  // Duplicate check and lastKey update in one holding of mu_. False when the
  // key was already acted on; otherwise *old gets the former lastKey.
  bool claimKey(const std::string& key, std::string* old);
  void restoreKey(const std::string& key, const std::string& old);
  void park(const PolledInstruction& polled);
  // Start the work runner and report; shared by manifest and work handling.
  void startWork(const core::ContextPtr& ctx, const PolledInstruction& polled,
                 const std::string& key, const std::string& oldKey, const std::string& path,
                 bool manifest);
  logging::Logger logger() const;
  void emit(const core::ContextPtr& ctx, const std::string& name, core::Json payload);

  const Options opts_;
  core::Channel<PollResult> instrCh_;

  mutable core::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  core::ContextPtr ctx_ GUARDED_BY(mu_);
  core::CancelFunc cancel_ GUARDED_BY(mu_);
  std::string lastKey_ GUARDED_BY(mu_);
  std::optional<PolledInstruction> blocked_ GUARDED_BY(mu_);
  SourcePathFn pathFn_ GUARDED_BY(mu_);
  // One loop takes results at a time: a loop started right after a stop
  // waits until the stopped one has finished the result it may still hold,
  // so results are acted on in the order they were queued.
  bool loopActive_ GUARDED_BY(mu_) = false;
  std::condition_variable_any loopEnded_;

  // Last member: joined first on destruction, while everything above exists.
  core::TaskGroup tasks_;
};

}  // namespace orlank::hub
