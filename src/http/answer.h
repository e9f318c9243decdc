// Answer: what a peer answered to one request (status, headers, body), and
// Classify: what that answer means to the request that got it.
//
// Every HTTP answer in the agent has this one shape: the transport's raw
// answer is an Answer<std::string>; the service client decodes the body into
// its record (Answer<AgentInstructionResponse>, ...). A request that brought
// no answer at all (network, time-out, cancellation) is a failed
// core::Result<Answer<...>>, never an Answer with status 0.
//
// Classify is the one table of which statuses each kind of request takes as
// usable, as "no content", as a conflict, as proof that the agent's
// registration or the user's sign-in is lost, or as a failure. Callers branch
// on the AnswerKind, never on status ranges of their own; the table is the
// only place that spells those rules out (answer.cpp, and its test).
//
// Plain values and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace orlank::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (name compared case-insensitively), or "".
std::string HeaderValue(const HeaderList& headers, std::string_view name);

template <class Body>
struct Answer {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  HeaderList headers;      // of the final answer, in order
  // The body, decoded; its default value when the answer had no body or the
  // body did not decode (see bodyErr).
  Body body{};
  // Why a body that arrived did not decode into Body. The answer still
  // counts for its status (a 409 with a broken body is still a conflict).
  std::optional<core::Error> bodyErr;
  // A 401 the client could not renew: the refresh with the stored refresh
  // token did not go through (refused, none stored, or no answer). Such an
  // answer speaks of the user's sign-in, never of the agent it asked about.
  bool unrenewed = false;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// The answer's status, headers, decoding error and marks, with a body of
// another type still to be filled (the client decoding its JSON into a record).
template <class To, class From>
Answer<To> WithoutBody(Answer<From>&& from) {
  Answer<To> to;
  to.status = from.status;
  to.statusText = std::move(from.statusText);
  to.headers = std::move(from.headers);
  to.bodyErr = std::move(from.bodyErr);
  to.unrenewed = from.unrenewed;
  return to;
}

// The kinds of request whose answers the agent judges.
enum class RequestKind {
  Instruction,        // GET /api/cme/agents/<id>: fetch and poll
  WorkInstruction,    // the same GET made by the work runner
  StatusUpdate,       // PATCH /api/cme/agents/<id>
  UploadURL,          // GET /api/cme/agents/<id>/url
  AgentList,          // GET /api/cme/agents
  Registration,       // POST /api/cme/agents
  RegistrationCheck,  // GET /api/cme/agents/<id> for a remembered agent
  Unregistration,     // DELETE /api/cme/agents/<id>
  TokenRefresh,       // POST /wg/token, refresh_token grant
  CodeExchange,       // POST /wg/token, authorization_code grant
  CurrentUser,        // GET /wg/users/0
  FilePut,            // PUT of a file to a presigned URL
  UpdateManifest,     // GET of the update site's release list
};

enum class AnswerKind {
  Usable,            // the answer is what was asked for
  NoContent,         // taken, with nothing to hand back (no instruction)
  Conflict,          // registration: the tenant has no workload for an agent yet
  RegistrationLost,  // the service no longer knows this agent
  SignInLost,        // the service no longer accepts the user's tokens
  Refused,           // file PUT: the URL was refused, a new one may be taken
  Retry,             // file PUT: the peer failed; the same request may succeed later
  Failed,            // any other answer: the request did not get through
};

AnswerKind Classify(RequestKind kind, int status);
// The same for a whole answer: a 401 the client could not renew is
// SignInLost for every kind of request, whatever the table says of a 401.
template <class Body>
AnswerKind Classify(RequestKind kind, const Answer<Body>& answer) {
  if (answer.status == 401 && answer.unrenewed) return AnswerKind::SignInLost;
  return Classify(kind, answer.status);
}

// The request got through: Usable or NoContent.
inline bool Succeeded(AnswerKind k) { return k == AnswerKind::Usable || k == AnswerKind::NoContent; }

// Names for log lines and test output ("Usable", "RegistrationLost").
std::string_view NameOf(RequestKind kind);
std::string_view NameOf(AnswerKind kind);

}  // namespace orlank::http
