// PollResult: one answer to an instruction request, as the poller hands it to
// its result handler and the supervisor queues it (its instructionEnvelope).
// PolledInstruction: a usable answer's instruction with the agent it was
// polled for, as the supervisor hands it down to start the work it asks for.
//
// Any of the three parts may be missing: a transport failure has an error and
// neither response nor instruction; an answer whose body did not decode has
// the response and the error; a decoded answer of any status has the response
// and the instruction. Plain value, safe to copy between threads.
#pragma once

#include <optional>
#include <string>

#include "authclient/client.h"
#include "authclient/records.h"
#include "core/error.h"
#include "http/status.h"

namespace orlank::authservice {

struct PollResult {
  std::optional<authclient::AgentInstructionResponse> out;
  std::optional<authclient::Response> resp;
  std::optional<core::Error> err;
  // The agent the request was made for (set by the poller).
  std::string agentID;

  // The client's answer to GET /api/cme/agents/<id> in this shape: the
  // decoded record counts as an instruction whenever a response arrived.
  static PollResult From(authclient::RecordResult<authclient::AgentInstructionResponse> r) {
    PollResult p;
    if (r.resp) p.out = std::move(r.record);
    p.resp = std::move(r.resp);
    p.err = std::move(r.err);
    return p;
  }

  // The HTTP status; 0 when no response arrived.
  int StatusCode() const { return resp ? resp->StatusCode : 0; }
  // An instruction, no error and a 2xx answer: the only result worth acting on.
  bool Usable() const {
    return out && !err && resp && http::IsSuccess(resp->StatusCode);
  }
};

// The instruction a run starts with when the poller brought it: the run does
// not ask for it again, so the work the supervisor checked for duplicates is
// the work that runs. The 2xx answer that carried it is the run's proof that
// agentID was registered.
struct PolledInstruction {
  std::string agentID;
  authclient::AgentInstructionResponse instruction;
};

}  // namespace orlank::authservice
