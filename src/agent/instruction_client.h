// What the work runner needs from the service: the current instruction and
// status updates. The service client (serviceapi::Client) serves both through
// ClientInstructions; tests hand in fakes.
//
// Answers are judged as http::Classify judges a WorkInstruction or a
// StatusUpdate: a usable answer gives its instruction, a 204 gives none. Any
// other answer (401 and 404 included: the work runner does not renew the
// registration, the account service does) is a failure worded "unexpected
// status <n> from <what>" and carrying the status as http::HTTPError detail:
// the decoded error body of a failed request is not an instruction.
// Transport failures come back as the client gives them. A 2xx answer whose
// record does not fit is a kErrMalformedInstruction failure.
//
// Thread-safe as the wrapped client is (serviceapi::Client: any thread).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "serviceapi/client.h"
#include "serviceapi/records.h"
#include "core/context.h"
#include "core/error.h"

namespace orlank::agent {

using Instruction = serviceapi::AgentInstructionResponse;

// A 2xx answer whose instruction cannot be read (serviceapi::kErrRecordMismatch:
// a field of the wrong type, a count that is not a whole number or out of
// range), or an action this agent does not know. The text names the field:
// "malformed instruction: json: cannot decode answer: ... (key extract.id)".
inline const core::Sentinel kErrMalformedInstruction{"malformed instruction"};

// The next instruction, none (the service had nothing to hand back), or why
// the request failed.
using InstructionResult = core::Result<std::optional<Instruction>>;

class InstructionClient {
 public:
  virtual ~InstructionClient() = default;
  virtual InstructionResult GetAgentInstruction(const core::ContextPtr& ctx, const std::string& agentID) = 0;
  virtual InstructionResult PatchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                                       const serviceapi::PatchAgentRequest& req) = 0;
};

class ClientInstructions : public InstructionClient {
 public:
  explicit ClientInstructions(std::shared_ptr<serviceapi::Client> c) : client_(std::move(c)) {}
  InstructionResult GetAgentInstruction(const core::ContextPtr& ctx, const std::string& agentID) override;
  InstructionResult PatchAgent(const core::ContextPtr& ctx, const std::string& agentID,
                               const serviceapi::PatchAgentRequest& req) override;

 private:
  std::shared_ptr<serviceapi::Client> client_;
};

// nullptr for a null client.
std::shared_ptr<InstructionClient> WrapClient(std::shared_ptr<serviceapi::Client> c);

}  // namespace orlank::agent
