// PollResult: one answer to an instruction request, as the poller hands it to
// its result handler and the supervisor queues it (its instructionEnvelope):
// the agent it was asked for and the client's reply (a failure when no answer
// arrived; an answer whose body did not decode carries bodyErr).
// PolledInstruction: a usable answer's instruction with the agent it was
// polled for, as the supervisor hands it down to start the work it asks for.
//
// Plain values, safe to copy between threads.
#pragma once

#include <string>

#include "serviceapi/client.h"
#include "serviceapi/records.h"
#include "core/error.h"
#include "http/answer.h"

namespace orlank::hub {

struct PollResult {
  // The agent the request was made for (set by the poller).
  std::string agentID;
  serviceapi::Reply<serviceapi::AgentInstructionResponse> reply;

  // The HTTP status; 0 when no answer arrived.
  int StatusCode() const { return reply ? reply->status : 0; }
  // What the answer means to an instruction request; Failed without one.
  http::AnswerKind Kind() const {
    return reply ? http::Classify(http::RequestKind::Instruction, *reply) : http::AnswerKind::Failed;
  }
  // A decoded instruction in a usable answer: the only result worth acting on.
  bool Usable() const { return reply && !reply->bodyErr && Kind() == http::AnswerKind::Usable; }
};

// The instruction a run starts with when the poller brought it: the run does
// not ask for it again, so the work the supervisor checked for duplicates is
// the work that runs. The 2xx answer that carried it is the run's proof that
// agentID was registered.
struct PolledInstruction {
  std::string agentID;
  serviceapi::AgentInstructionResponse instruction;
};

}  // namespace orlank::hub
