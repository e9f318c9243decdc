// The service's records: any JSON decodes into each record or is refused
// with nlohmann's exception (which the client turns into kErrRecordMismatch);
// a decoded record encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "serviceapi/records.h"

namespace {

using orlank::core::Json;

template <class T>
void roundTrip(const Json& j) {
  T first;
  try {
    j.get_to(first);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  Json again = first;
  T second;
  try {
    again.get_to(second);
  } catch (const nlohmann::json::exception&) {
    FUZZ_CHECK(false, "an encoded record decodes");
  }
  if constexpr (requires { first == second; }) FUZZ_CHECK(first == second, "a record survives its round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = orlank::core::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  using namespace orlank::serviceapi;
  roundTrip<AgentInstructionResponse>(*j);
  roundTrip<RegisterAgentResponse>(*j);
  roundTrip<PatchAgentRequest>(*j);
  roundTrip<PresignURLResponse>(*j);
  roundTrip<AgentExtract>(*j);
  roundTrip<AgentStats>(*j);
  roundTrip<AgentWaitInfo>(*j);
  return 0;
}
