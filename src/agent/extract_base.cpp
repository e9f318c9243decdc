/*
 * Binds the shared service calls of the extract pipelines to the client and event sink given at
 * construction. The constructor stores these parts, and patchAgent and handOverFailure pass them
 * to the free functions that do the work, so derived pipelines supply only what differs from call
 * to call.
 */
#include "agent/extract_base.h"

#include <utility>

namespace orlank::agent {

ExtractPipelineBase::ExtractPipelineBase(std::shared_ptr<InstructionClient> client,
                                         std::shared_ptr<uploadurls::UploadURLProvider> provider,
                                         std::string tenantID, ExtractOptions opts, EventSink events)
    : client_(std::move(client)),
      provider_(std::move(provider)),
      tenantID_(std::move(tenantID)),
      opts_(std::move(opts)),
      events_(std::move(events)) {
  // Overwrites whatever sink the caller left in the PUT options, so upload progress and the
  // pipeline's other events go to the same place.
  opts_.put.events = events_;
}

core::Result<std::optional<Instruction>> ExtractPipelineBase::patchAgent(const core::ContextPtr& ctx,
                                                                         const std::string& agentID,
                                                                         std::string_view status,
                                                                         const std::string& message,
                                                                         const std::string& uploadKey) const {
  // The client is lent as a raw pointer, null when there is none; client_ keeps ownership during
  // the call.
  return PatchAgentWith(ctx, events_, client_.get(), agentID, std::string(status), message, uploadKey);
}

NextInstruction ExtractPipelineBase::handOverFailure(const core::ContextPtr& ctx, const std::string& agentID,
                                                     const logging::Logger& log, std::string_view line,
                                                     std::vector<logging::Attr> attrs, std::string_view prefix,
                                                     const core::Error& err) const {
  return HandOverFailure(ctx, events_, client_.get(), agentID, log, line, std::move(attrs), prefix, err);
}

}  // namespace orlank::agent
