/*
 * Turns service replies into an instruction, none or an error: both client calls go through
 * fromReply and differ only in the request kind, by which http::Classify judges the status, and in
 * the error wording.
 */
#include "agent/instruction_client.h"

#include <fmt/format.h>

#include "http/answer.h"
#include "http/status.h"

namespace orlank::agent {
namespace {

InstructionResult fromReply(serviceapi::Reply<Instruction> r, http::RequestKind kind, const char* what) {
  if (!r) return core::Fail(r.error());
  const http::AnswerKind verdict = http::Classify(kind, r->status);
  if (r->bodyErr) {
    // A record mismatch gets the kErrMalformedInstruction mark only when the status is a success,
    // with the cause kept inside; other body errors pass on unchanged.
    if (r->bodyErr->Is(serviceapi::kErrRecordMismatch) && http::Succeeded(verdict)) {
      return core::Fail(
          core::Wrap(std::string(kErrMalformedInstruction.text), *r->bodyErr).Marked(kErrMalformedInstruction));
    }
    return core::Fail(*r->bodyErr);
  }
  if (!http::Succeeded(verdict)) {
    return core::Fail(http::StatusError(r->status, fmt::format("unexpected status {} from {}", r->status, what)));
  }
  // A 204 counts as a success without a record, so the result holds an empty optional, which
  // callers must tell apart from a failed result.
  if (verdict == http::AnswerKind::NoContent) return std::optional<Instruction>();
  return std::optional<Instruction>(std::move(r->body));
}

}  // namespace

InstructionResult ClientInstructions::GetAgentInstruction(const core::ContextPtr& ctx, const std::string& agentID) {
  return fromReply(client_->GetAgentInstruction(ctx, agentID), http::RequestKind::WorkInstruction,
                   "instruction fetch");
}

InstructionResult ClientInstructions::PatchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                                                 const serviceapi::PatchAgentRequest& req) {
  return fromReply(client_->PatchAgent(ctx, agentID, req), http::RequestKind::StatusUpdate, "status update");
}

std::shared_ptr<InstructionClient> WrapClient(std::shared_ptr<serviceapi::Client> c) {
  if (!c) return nullptr;
  return std::make_shared<ClientInstructions>(std::move(c));
}

}  // namespace orlank::agent
