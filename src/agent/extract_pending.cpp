// The extract flow's place in the orchestrator until the flow itself lands:
// an "extract" instruction is reported as a failing pipeline (error line,
// "agent:error", PATCH "error") and the run ends in "error".
#include "agent/coordinator.h"
#include "agent/events.h"
#include "agent/orchestrator.h"
#include "shellutil/events.h"

namespace orlank::agent {

NextInstruction Orchestrator::runExtractFlow(const std::string& agentID, const std::string&, const std::string&,
                                             const Instruction& instruction) {
  core::Error err(kErrExtractFlowUnavailable);
  const std::string id = instruction.Extract ? instruction.Extract->ID : std::string();
  packageLogger().Error("extract flow not available", {{"extract", id}});
  emitEvent(ctx_, shellutil::kEventAgentError, {"extract error: " + err.Message()});
  (void)patchAgent(agentID, std::string(authclient::PatchStatusError), err.Message(), "");
  return core::Fail(err);
}

}  // namespace orlank::agent
