// What an HTTP status code means, decided in one place, and the typed detail
// that carries a status inside a core::Error.
//
// Callers never compare status ranges by hand (`>= 200 && < 300`): they ask
// ClassOf / IsSuccess. A failure caused by an answer's status is an Error
// with HTTPError detail; callers branch on StatusOf(err) (or
// err.As<HTTPError>()), never on the error's text.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orlank::http {

enum class StatusClass {
  Invalid,        // outside 100..599
  Informational,  // 1xx
  Success,        // 2xx
  Redirection,    // 3xx
  ClientError,    // 4xx
  ServerError,    // 5xx
};

StatusClass ClassOf(int status);
// Any 2xx. Operations with a narrower success set (an upload accepts only
// 200, 201 and 204) say so themselves.
inline bool IsSuccess(int status) { return ClassOf(status) == StatusClass::Success; }
inline bool IsRedirect(int status) { return ClassOf(status) == StatusClass::Redirection; }
// 400 and above: the peer refused or failed (nonstandard codes above 599,
// which a peer may send, included).
inline bool IsRefusal(int status) { return status >= 400; }
// 4xx or 5xx.
inline bool IsError(int status) {
  StatusClass c = ClassOf(status);
  return c == StatusClass::ClientError || c == StatusClass::ServerError;
}

// The standard reason phrase of a status code ("Not Found"), "" when unknown.
std::string_view StatusText(int code);

// Typed detail of a failure caused by an answer's status. Msg is the error's
// own text (what Error::Text() gives at the level that carries it).
struct HTTPError {
  int status = 0;
  std::string msg;
};

// An error whose text is msg, carrying HTTPError{status, msg}.
core::Error StatusError(int status, std::string msg);
// The status carried anywhere along err's chain; nullopt when the failure was
// not caused by an answer (network, file, cancellation).
std::optional<int> StatusOf(const core::Error& err);

}  // namespace orlank::http
