#include "agent/instruction_client.h"

#include <fmt/format.h>

#include "http/status.h"

namespace orlank::agent {
namespace {

InstructionResult fromRecord(authclient::RecordResult<Instruction> r, const char* what) {
  InstructionResult out;
  out.resp = std::move(r.resp);
  if (r.err) {
    if (r.err->Is(authclient::kErrRecordMismatch) && out.resp && http::IsSuccess(out.resp->StatusCode)) {
      out.err = core::Wrap(std::string(kErrMalformedInstruction.text), *r.err).Marked(kErrMalformedInstruction);
    } else {
      out.err = std::move(r.err);
    }
    return out;
  }
  const int code = out.resp ? out.resp->StatusCode : 0;
  if (!http::IsSuccess(code)) {
    out.err = http::StatusError(code, fmt::format("unexpected status {} from {}", code, what));
    return out;
  }
  if (code != 204) out.instruction = std::move(r.record);
  return out;
}

}  // namespace

InstructionResult ClientInstructions::GetAgentInstruction(const core::ContextPtr& ctx, const std::string& agentID) {
  return fromRecord(client_->GetAgentInstruction(ctx, agentID), "instruction fetch");
}

InstructionResult ClientInstructions::PatchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                                                 const authclient::PatchAgentRequest& req) {
  return fromRecord(client_->PatchAgent(ctx, agentID, req), "status update");
}

std::shared_ptr<InstructionClient> WrapClient(std::shared_ptr<authclient::Client> c) {
  if (!c) return nullptr;
  return std::make_shared<ClientInstructions>(std::move(c));
}

}  // namespace orlank::agent
