// What a pipeline is to the coordinator: the manifest runner and the extract
// pipeline of one source kind (pipeline_table.h picks them), each answering one
// instruction with the next one.
//
// A pipeline reports its own failures (log line, "agent:error", PATCH "error"
// through upload_step.h) and hands back the service's answer; an error it
// returns ends the run. The coordinator calls Run on the run task, one call at
// a time; ctx is the run's context, cancelled when the run is stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/instruction_client.h"
#include "core/context.h"
#include "core/error.h"

namespace orlank::agent {

// The next instruction a pipeline hands back (none ends the chain), or its failure.
using NextInstruction = core::Result<std::optional<Instruction>>;

class ManifestRunner {
 public:
  virtual ~ManifestRunner() = default;
  virtual NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& tenantID,
                              const std::string& sourcePath, int64_t intermediaryDepth) = 0;
};

class ExtractPipeline {
 public:
  virtual ~ExtractPipeline() = default;
  // instruction: the "extract" instruction being handled.
  virtual NextInstruction Run(const core::ContextPtr& ctx, const std::string& agentID, const std::string& sourcePath,
                              const Instruction& instruction) = 0;
};

}  // namespace orlank::agent
