/*
 * Drives a run from one instruction to the next until none is left or an error ends it. Start
 * obtains the first instruction and loops over handleInstruction, which fires the matching trigger
 * on the state machine and, for a manifest or extract, runs the pipeline whose result is the next
 * instruction. Unreadable or unknown instructions from any of these places meet in
 * answerMalformed, which reports them and continues with the service's reply. An empty optional
 * ends the loop without an error; a failed result ends it with one.
 */
#include "agent/coordinator.h"

#include <fmt/format.h>

#include "agent/events.h"
#include "agent/upload_step.h"
#include "logging/manager.h"
#include "shellutil/events.h"

namespace orlank::agent {

namespace st = runstate;

// The logger is built from agentID_ and tenantID_, not from the parameters, which are already
// moved from by then. This relies on both members being declared before logger_. A null context
// becomes the background context, so later code can use ctx_ unchecked.
AgentCoordinator::AgentCoordinator(core::ContextPtr ctx, std::string agentID, std::string tenantID,
                                   std::string sourcePath, std::shared_ptr<InstructionClient> client,
                                   std::shared_ptr<ManifestRunner> manifest, std::shared_ptr<ExtractPipeline> extractor,
                                   CoordinatorOptions opts)
    : ctx_(ctx ? std::move(ctx) : core::Background()),
      agentID_(std::move(agentID)),
      tenantID_(std::move(tenantID)),
      sourcePath_(std::move(sourcePath)),
      client_(std::move(client)),
      manifest_(std::move(manifest)),
      extractor_(std::move(extractor)),
      logger_((opts.logger ? opts.logger : logging::ManagerLogger())
                  .With({{"agent", agentID_}, {"tenant", tenantID_}})),
      events_(std::move(opts.events)),
      extractBackoff_(opts.backoffMax, opts.backoffUnit, std::move(opts.sleep)) {}

std::unique_ptr<AgentCoordinator> NewCoordinator(core::ContextPtr ctx, std::string agentID, std::string tenantID,
                                                 std::string sourcePath, std::shared_ptr<InstructionClient> client,
                                                 std::shared_ptr<ManifestRunner> manifest,
                                                 std::shared_ptr<ExtractPipeline> extractor, CoordinatorOptions opts) {
  return std::make_unique<AgentCoordinator>(std::move(ctx), std::move(agentID), std::move(tenantID),
                                            std::move(sourcePath), std::move(client), std::move(manifest),
                                            std::move(extractor), std::move(opts));
}

std::string AgentCoordinator::State() const {
  return machine_ ? std::string(st::Name(machine_->CurrentState())) : std::string();
}

void AgentCoordinator::setupMachine() { machine_ = std::make_unique<st::Machine>(); }

core::Status AgentCoordinator::Start(std::optional<Instruction> first) {
  if (!client_) return core::Fail("coordinator: client is nil");
  if (agentID_.empty()) return core::Fail("coordinator: agentID is required");
  if (tenantID_.empty()) return core::Fail("coordinator: tenantID is required");
  if (!manifest_ || !extractor_) return core::Fail("coordinator: pipelines not initialized");

  // Must come before the first instruction is obtained: a failed fetch already fires a trigger on
  // the machine.
  setupMachine();
  auto in = initialInstruction(std::move(first));
  if (!in) return core::Fail(in.error());
  std::optional<Instruction> next = std::move(*in);
  while (next) {
    // Stored in the member because runExtractInternal passes current_ to the extract pipeline. The
    // handler holds a reference to it, so it is replaced only after the handler has returned.
    current_ = std::move(*next);
    auto r = handleInstruction(current_);
    if (!r) return core::Fail(r.error());
    next = std::move(*r);
  }
  return core::Ok();
}

// The depth is taken from the run's first instruction only. Instructions that arrive later as
// answers do not change it, and a manifest started by one of them still uses this value.
NextInstruction AgentCoordinator::initialInstruction(std::optional<Instruction> first) {
  if (!first) return fetchInitialInstruction();
  intermediaryDepth_ = first->intermediaryDepth;
  if (onActivity_) onActivity_();
  return first;
}

// Four outcomes: an instruction is passed on, a malformed one is answered, any other error ends
// the run with that error, and an empty reply moves the machine to its error trigger but returns
// no error, so Start succeeds.
NextInstruction AgentCoordinator::fetchInitialInstruction() {
  auto r = client_->GetAgentInstruction(ctx_, agentID_);
  if (r && *r) {
    intermediaryDepth_ = (*r)->intermediaryDepth;
    if (onActivity_) onActivity_();
    return std::move(*r);
  }
  if (!r && r.error().Is(kErrMalformedInstruction)) return answerMalformed(r.error());
  if (!r) {
    logger_.Error("failed to fetch initial instruction", {{"error", r.error()}});
    events_.Emit(ctx_, shellutil::kEventAgentError, {"instruction error: " + r.error().Message()});
    (void)machine_->Fire(st::Trigger::kError);
    return core::Fail(r.error());
  }
  if (auto f = machine_->Fire(st::Trigger::kError); !f) return core::Fail(f.error());
  return std::optional<Instruction>();
}

void AgentCoordinator::logTransition(st::State from, st::Trigger trigger) {
  if (!machine_) return;
  logger_.Info("[FSM] transition",
               {{"from", st::Name(from)}, {"trigger", st::Name(trigger)}, {"to", st::Name(machine_->CurrentState())}});
}

NextInstruction AgentCoordinator::handleInstruction(const Instruction& in) {
  // Taken before the trigger fires, because logTransition reads the machine's state afterwards as
  // the target of the transition.
  const st::State from = machine_->CurrentState();
  auto fire = [&](st::Trigger trigger) -> core::Status {
    if (auto f = machine_->Fire(trigger); !f) return f;
    logTransition(from, trigger);
    return core::Ok();
  };
  const std::string& action = in.action;
  // Checked before any trigger is fired, so an unknown action leaves the machine where it was and
  // the service's answer can still be handled from that state.
  if (action != serviceapi::ActionWait && action != serviceapi::ActionExtract &&
      action != serviceapi::ActionComplete && action != serviceapi::ActionManifest &&
      action != serviceapi::ActionUnregister) {
    const std::string what = action.empty() ? std::string("no action (key action)")
                                            : fmt::format("unknown action \"{}\" (key action)", action);
    // The mark lets Is(kErrMalformedInstruction) recognise this error although its text has the
    // offending action appended.
    return answerMalformed(core::Error(std::string(kErrMalformedInstruction.text) + ": " + what)
                               .Marked(kErrMalformedInstruction));
  }
  // A known action clears the count, so only malformed instructions directly after one another end
  // the run.
  malformedInARow_ = 0;

  if (action == serviceapi::ActionWait) {
    if (auto f = fire(st::Trigger::kInstrWait); !f) return core::Fail(f.error());
    return std::optional<Instruction>();
  }
  if (action == serviceapi::ActionExtract) {
    if (auto f = fire(st::Trigger::kInstrExtract); !f) return core::Fail(f.error());
    const std::string key = in.extract ? in.extract->id : std::string();
    // The extract ID is the back-off key; an instruction without an extract record uses the empty
    // key. The warning below is written after the wait, with the time it took.
    core::Duration waited = extractBackoff_.Wait(ctx_, key);
    if (waited > core::Duration::zero()) {
      logger_.Warn("backing off before retry", {{"extract", key}, {"delay", waited}});
    }
    // A cancelled wait returns early, so without this check the pipeline would be started on a
    // context that has already ended.
    if (auto err = ctx_->Err()) return core::Fail(*err);
    return runExtractInternal();
  }
  if (action == serviceapi::ActionComplete) {
    if (auto f = fire(st::Trigger::kInstrComplete); !f) return core::Fail(f.error());
    return std::optional<Instruction>();
  }
  if (action == serviceapi::ActionManifest) {
    // didManifest_ is set only once runManifestInternal has succeeded, which includes a finished
    // manifest whose malformed answer was reported and replaced by a new one.
    if (didManifest_) {
      if (auto f = fire(st::Trigger::kError); !f) return core::Fail(f.error());
      return core::Fail(kErrDuplicateManifest);
    }
    if (auto f = fire(st::Trigger::kInstrManifest); !f) return core::Fail(f.error());
    auto r = runManifestInternal();
    if (!r) return r;
    didManifest_ = true;
    return r;
  }
  // "unregister" ends the run.
  if (auto f = fire(st::Trigger::kInstrUnreg); !f) return core::Fail(f.error());
  return std::optional<Instruction>();
}

NextInstruction AgentCoordinator::answerMalformed(const core::Error& err) {
  logger_.Error("malformed instruction", {{"error", err}});
  events_.Emit(ctx_, shellutil::kEventAgentError, {err.Message()});
  // The first malformed instruction raises the count to 1 and is reported to the service. If the
  // reply has an unknown action, handleInstruction comes back here, the count becomes 2 and the
  // run ends with that error.
  if (++malformedInARow_ > 1) {
    (void)machine_->Fire(st::Trigger::kError);
    return core::Fail(err);
  }
  auto r = HandedOver(PatchAgentWith(ctx_, events_, client_.get(), agentID_, std::string(serviceapi::PatchStatusError),
                                     err.Message(), ""));
  // The count is already 1 here, so this call takes the branch above and returns; the recursion
  // goes no deeper than one level.
  if (!r) return answerMalformed(r.error());
  return r;
}

NextInstruction AgentCoordinator::runManifestInternal() {
  auto r = manifest_->Run(ctx_, agentID_, tenantID_, sourcePath_, intermediaryDepth_);
  // Must be tested before the general failure below, which would fire the error trigger and end
  // the run although the work itself succeeded.
  if (!r && r.error().Is(kErrMalformedInstruction)) {
    // The manifest is done; only the service's answer could not be read.
    if (auto f = machine_->Fire(st::Trigger::kManifestFinished); !f) return core::Fail(f.error());
    return answerMalformed(r.error());
  }
  if (!r) {
    (void)machine_->Fire(st::Trigger::kError);
    return r;
  }
  // Fired before the next instruction is returned, so that its trigger meets the machine in the
  // state after the manifest. If the machine refuses, its error replaces the pipeline's result and
  // the chain stops.
  if (auto f = machine_->Fire(st::Trigger::kManifestFinished); !f) return core::Fail(f.error());
  return r;
}

NextInstruction AgentCoordinator::runExtractInternal() {
  auto r = extractor_->Run(ctx_, agentID_, sourcePath_, current_);
  // Follows the same order as runManifestInternal: finish the state first, then answer, since
  // answerMalformed may fire the error trigger itself.
  if (!r && r.error().Is(kErrMalformedInstruction)) {
    // The folder is done; only the service's answer could not be read.
    if (auto f = machine_->Fire(st::Trigger::kExtractFinished); !f) return core::Fail(f.error());
    return answerMalformed(r.error());
  }
  if (!r) {
    (void)machine_->Fire(st::Trigger::kError);
    return r;
  }
  if (auto f = machine_->Fire(st::Trigger::kExtractFinished); !f) return core::Fail(f.error());
  return r;
}

}  // namespace orlank::agent
