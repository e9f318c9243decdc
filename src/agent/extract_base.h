// What the two extract pipelines (a folder of client folders, a document
// cabinet) share: the parts they are built with, and the two ways they talk
// back to the service with them.
//
// ExtractPipelineBase holds the instruction client, the upload-URL provider,
// the tenant ID, the extract options and the event sink; the options' PUT
// reports its progress to that sink. Both pipelines derive from it, so a
// change to how a pipeline reports a failure or a PATCH is made once.
//
// Ownership and threads: owned by the pipeline table's run (pipeline_table.h);
// the coordinator calls Run on the run task, one call at a time. The helpers
// keep no state of their own.
//
// Errors: those of PatchAgentWith and HandOverFailure (upload_step.h),
// unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backoff.h"
#include "agent/events.h"
#include "agent/file_stream.h"
#include "agent/instruction_client.h"
#include "agent/pipeline.h"
#include "agent/presigned_put.h"
#include "agent/upload_step.h"
#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "uploadurls/presign_provider.h"

namespace orlank::agent {

inline constexpr int kPartUploadAttempts = 5;

// How an extract runs. The cabinet's uses maxAttempts, retryUnit, sleep
// (upload retries and the wait for the drawer) and put.
struct ExtractOptions {
  int64_t partBudget = kPartByteBudget;
  int maxAttempts = kPartUploadAttempts;
  // The wait after failed attempt n is retryUnit × 2^n (2, 4, 8, 16 s).
  core::Duration retryUnit = std::chrono::seconds(1);
  // Every wait of the flow (upload retries, folder access); empty: RealSleep,
  // which ends at once when the run is cancelled.
  SleepFunc sleep;
  std::string tempDir;  // where part files go; "" for the system's
  PutOptions put;
  // Opens the client folder's part stream; empty: StreamingChunkBuilder::Open.
  std::function<core::Result<std::unique_ptr<StreamingChunkBuilder>>(const std::string& sourcePath,
                                                                     const std::string& extractID)>
      openBuilder;
};

class ExtractPipelineBase : public ExtractPipeline {
 protected:
  // client and provider may be null (no client: nothing is sent and no
  // instruction comes back).
  ExtractPipelineBase(std::shared_ptr<InstructionClient> client,
                      std::shared_ptr<uploadurls::UploadURLProvider> provider, std::string tenantID,
                      ExtractOptions opts, EventSink events);

  // PatchAgentWith on ctx with this pipeline's client and sink.
  core::Result<std::optional<Instruction>> patchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                                                      std::string_view status, const std::string& message = "",
                                                      const std::string& uploadKey = "") const;
  // HandOverFailure on ctx with this pipeline's client and sink.
  NextInstruction handOverFailure(const core::ContextPtr& ctx, const std::string& agentID,
                                  const logging::Logger& log, std::string_view line,
                                  std::vector<logging::Attr> attrs, std::string_view prefix,
                                  const core::Error& err) const;

  const std::shared_ptr<InstructionClient> client_;
  const std::shared_ptr<uploadurls::UploadURLProvider> provider_;
  const std::string tenantID_;
  ExtractOptions opts_;
  const EventSink events_;
};

}  // namespace orlank::agent
