// Small checks on a client Reply for the serviceapi tests.
#pragma once

#include <optional>
#include <string>

#include "serviceapi/client.h"

namespace orlank::serviceapi::testing {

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

}  // namespace orlank::serviceapi::testing
