// The settings loader: any "config.json" decodes or is refused; a decoded
// record encodes and decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = orlank::config::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  const std::string encoded = orlank::config::EncodeConfig(*c);
  auto again = orlank::config::DecodeConfig(encoded);
  FUZZ_CHECK(again.has_value(), "an encoded record decodes");
  FUZZ_CHECK(*again == *c, "a record survives its round trip");
  return 0;
}
