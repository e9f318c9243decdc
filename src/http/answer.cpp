/*
 * Translates an HTTP status into what it means for the kind of request that was sent, so callers
 * can act on an AnswerKind instead of comparing numbers. The same status can mean different
 * things: a 404 is a lost registration for an instruction, an empty list for the agent list and a
 * plain failure for a sign-in request. The functions hold no state and depend only on their
 * arguments.
 */
#include "http/answer.h"

#include "core/strings.h"
#include "http/status.h"

namespace orlank::http {

// Names match in any ASCII letter case and the first match wins when a header is repeated. A
// missing header and one with an empty value both give "".
std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

AnswerKind Classify(RequestKind kind, int status) {
  using enum AnswerKind;
  const bool ok = IsSuccess(status);
  switch (kind) {
    case RequestKind::Instruction:
    case RequestKind::UploadURL:
      if (status == 401 || status == 404) return RegistrationLost;
      return ok ? Usable : Failed;
    case RequestKind::WorkInstruction:
    case RequestKind::StatusUpdate:
      if (status == 401 || status == 404) return RegistrationLost;
      // Tested ahead of the general success check, so that a 204 is told apart from an answer with
      // a body to read.
      if (status == 204) return NoContent;
      return ok ? Usable : Failed;
    case RequestKind::AgentList:
      // A service without the list answers 404: an empty list, not a failure.
      if (status == 404) return NoContent;
      return ok ? Usable : Failed;
    case RequestKind::Registration:
      if (status == 409) return Conflict;
      return ok ? Usable : Failed;
    case RequestKind::RegistrationCheck:
      // 401 here is a sign-in the refresh could not renew, which says nothing
      // about the agent.
      if (status == 404 || status == 410) return RegistrationLost;
      return ok ? Usable : Failed;
    case RequestKind::Unregistration:
      // Narrower than the general success check: a 202, for example, counts as Failed.
      return status == 200 || status == 204 ? Usable : Failed;
    case RequestKind::TokenRefresh:
      if (status == 400 || status == 401) return SignInLost;
      return ok ? Usable : Failed;
    case RequestKind::CodeExchange:
      return ok ? Usable : Failed;
    case RequestKind::CurrentUser:
      if (status == 401) return SignInLost;
      return ok ? Usable : Failed;
    case RequestKind::FilePut:
      // Object stores answer a finished PUT with exactly these; any other
      // 2xx did not store the object.
      if (status == 200 || status == 201 || status == 204) return Usable;
      // An expired or refused signature: a new URL may get through.
      if (status == 400 || status == 403) return Refused;
      // Comes after the exact codes, so a 503 gives Retry, while a 404 or an unlisted 2xx such as
      // 202 falls through to Failed.
      if (status >= 500) return Retry;
      return Failed;
    case RequestKind::UpdateManifest:
      return status == 200 ? Usable : Failed;
  }
  // Reached only by a value outside the listed kinds, which is treated as a failure.
  return Failed;
}

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enum gives an empty view.
std::string_view NameOf(RequestKind kind) {
  switch (kind) {
    case RequestKind::Instruction: return "Instruction";
    case RequestKind::WorkInstruction: return "WorkInstruction";
    case RequestKind::StatusUpdate: return "StatusUpdate";
    case RequestKind::UploadURL: return "UploadURL";
    case RequestKind::AgentList: return "AgentList";
    case RequestKind::Registration: return "Registration";
    case RequestKind::RegistrationCheck: return "RegistrationCheck";
    case RequestKind::Unregistration: return "Unregistration";
    case RequestKind::TokenRefresh: return "TokenRefresh";
    case RequestKind::CodeExchange: return "CodeExchange";
    case RequestKind::CurrentUser: return "CurrentUser";
    case RequestKind::FilePut: return "FilePut";
    case RequestKind::UpdateManifest: return "UpdateManifest";
  }
  return "";
}

std::string_view NameOf(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::Usable: return "Usable";
    case AnswerKind::NoContent: return "NoContent";
    case AnswerKind::Conflict: return "Conflict";
    case AnswerKind::RegistrationLost: return "RegistrationLost";
    case AnswerKind::SignInLost: return "SignInLost";
    case AnswerKind::Refused: return "Refused";
    case AnswerKind::Retry: return "Retry";
    case AnswerKind::Failed: return "Failed";
  }
  return "";
}

}  // namespace orlank::http
