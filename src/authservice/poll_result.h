// PollResult: one answer to an instruction request, as the poller hands it to
// its result handler and the supervisor queues it (its instructionEnvelope).
//
// Any of the three parts may be missing: a transport failure has an error and
// neither response nor instruction; an answer whose body did not decode has
// the response and the error; a decoded answer of any status has the response
// and the instruction. Plain value, safe to copy between threads.
#pragma once

#include <optional>

#include "authclient/client.h"
#include "authclient/records.h"
#include "core/error.h"
#include "http/status.h"

namespace orlank::authservice {

struct PollResult {
  std::optional<authclient::AgentInstructionResponse> out;
  std::optional<authclient::Response> resp;
  std::optional<core::Error> err;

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

}  // namespace orlank::authservice
