// The deep link the system hands the agent: any text parses or is refused,
// and a link taken for a sign-in names our scheme and host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/app.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto link = orlank::app::ParseDeepLink(raw);
  if (link && link->IsSignIn()) FUZZ_CHECK(link->host == "auth-response", "a sign-in link has our host");
  return 0;
}
