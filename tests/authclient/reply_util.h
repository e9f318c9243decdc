// Small checks on a client Reply for the authclient tests.
#pragma once

#include <optional>
#include <string>

#include "authclient/client.h"

namespace orlank::authclient::testing {

// An answer arrived and its body decoded.
template <class T>
bool decoded(const Reply<T>& r) {
  return r && !r->bodyErr;
}
// Why decoded(r) does not hold ("" when it does).
template <class T>
std::string errText(const Reply<T>& r) {
  if (!r) return r.error().Message();
  return r->bodyErr ? r->bodyErr->Message() : "";
}
// The failure of a request that got no answer.
template <class T>
std::optional<core::Error> failureOf(const Reply<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace orlank::authclient::testing
