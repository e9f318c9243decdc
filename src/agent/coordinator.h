// AgentCoordinator: one migration run's chain of instructions.
//
// Start takes the instruction the run was started for (a run the poller
// started is handed the polled one; a run started from the page fetches the
// agent's current one), turns its action into a trigger of the run's state
// machine (runstate::Machine), runs the
// pipeline the instruction asks for and goes on with the instruction the
// pipeline hands back (the service's answer to its completion or error
// PATCH), until an instruction needs no work ("wait", "complete",
// "unregister", or any action it does not know), a pipeline hands back
// nothing, or something fails. It never polls: when the chain ends the run
// ends.
//
//   action       trigger         then
//   "wait"       instr_wait      end
//   "extract"    instr_extract   back-off for a repeated extract, extract pipeline
//   "complete"   instr_complete  end
//   "manifest"   instr_manifest  manifest pipeline (a second one in the run: "error",
//                                "duplicate manifest not allowed")
//   "unregister" and anything else: instr_unreg, end
// A trigger the machine refuses ends the run with the machine's error before
// any pipeline runs; a pipeline error fires "error" and ends the run with it.
// Each trigger fired for an instruction is logged as "[FSM] transition".
//
// Ownership and threads: the orchestrator builds one per run and runs Start on
// its run task. The coordinator has no lock: it, its machine and its back-off
// are used only by that task. Cancellation comes in through the context: a
// back-off wait then ends at once and the run ends with the context's error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/backoff.h"
#include "agent/events.h"
#include "agent/instruction_client.h"
#include "agent/pipeline.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "runstate/state.h"

namespace orlank::agent {

inline const core::Sentinel kErrDuplicateManifest{"duplicate manifest not allowed"};

struct CoordinatorOptions {
  // Back-off of an extract handed out again in a row.
  core::Duration backoffMax = kBackoffMax;
  core::Duration backoffUnit = kBackoffUnit;
  SleepFunc sleep;  // empty: RealSleep()
  // Empty: the log manager's logger (or the process default). The lines
  // carry "agent" and "tenant" either way.
  logging::Logger logger;
  // Where the coordinator's own events ("agent:error", "agent:stats") go.
  EventSink events;
};

class AgentCoordinator {
 public:
  // Any of client, manifest and extractor may be null; Start then refuses.
  AgentCoordinator(core::ContextPtr ctx, std::string agentID, std::string tenantID, std::string sourcePath,
                   std::shared_ptr<InstructionClient> client, std::shared_ptr<ManifestRunner> manifest,
                   std::shared_ptr<ExtractPipeline> extractor, CoordinatorOptions opts = {});

  void SetOnActivity(std::function<void()> fn) { onActivity_ = std::move(fn); }

  // Runs the whole chain on the calling task, beginning with first when given
  // (the instruction the poller brought: no request) or else with the agent's
  // current instruction, fetched. Refusals, in order:
  // "coordinator: client is nil", "coordinator: agentID is required",
  // "coordinator: tenantID is required", "coordinator: pipelines not initialized".
  // A fetch that gives neither instruction nor error ends with no error,
  // the machine standing in "error".
  //
  // A malformed instruction (kErrMalformedInstruction: from the first fetch,
  // as the answer to a pipeline's PATCH, or an action this agent does not
  // know, the empty one included) is not acted on: ERROR "malformed
  // instruction", "agent:error" with its text, and PATCH "error" with that
  // text, which names the field; the run goes on with the service's answer.
  // A malformed answer to that PATCH ends the run in "error" with it, so a
  // service that keeps answering so cannot hold the agent in a loop.
  core::Status Start(std::optional<Instruction> first = std::nullopt);

  // The machine's state; "" before Start built it.
  std::string State() const;

 private:
  void setupMachine();
  // first when given, else the fetched one; the depth and onActivity either way.
  NextInstruction initialInstruction(std::optional<Instruction> first);
  NextInstruction fetchInitialInstruction();
  NextInstruction handleInstruction(const Instruction& in);
  NextInstruction runManifestInternal();
  NextInstruction runExtractInternal();
  NextInstruction answerMalformed(const core::Error& err);
  void logTransition(runstate::State from, runstate::Trigger trigger);

  core::ContextPtr ctx_;
  std::string agentID_;
  std::string tenantID_;
  std::string sourcePath_;
  std::function<void()> onActivity_;
  std::shared_ptr<InstructionClient> client_;
  std::shared_ptr<ManifestRunner> manifest_;
  std::shared_ptr<ExtractPipeline> extractor_;
  std::unique_ptr<runstate::Machine> machine_;
  Instruction current_;
  bool didManifest_ = false;
  int64_t intermediaryDepth_ = 0;
  logging::Logger logger_;
  EventSink events_;
  ConsecutiveBackoff extractBackoff_;
  int malformedInARow_ = 0;
};

std::unique_ptr<AgentCoordinator> NewCoordinator(core::ContextPtr ctx, std::string agentID, std::string tenantID,
                                                 std::string sourcePath, std::shared_ptr<InstructionClient> client,
                                                 std::shared_ptr<ManifestRunner> manifest,
                                                 std::shared_ptr<ExtractPipeline> extractor,
                                                 CoordinatorOptions opts = {});

}  // namespace orlank::agent
