// A call the page posts to /bridge/call, decoded as the UI server decodes it
// and handed to a registry of operations of every argument kind the page
// uses: the answer is 200 with a result or an error, or 400/404 with an
// error; never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/registry.h"
#include "core/json.h"
#include "fileops/unsafe_paths_fix.h"
#include "fuzz_check.h"

namespace {

orlank::bridge::Registry& registry() {
  static orlank::bridge::Registry* r = [] {
    auto* reg = new orlank::bridge::Registry();
    reg->Bind("App", "GetAppVersion", [] { return std::string("1.0.0"); });
    reg->Bind("App", "Echo", [](std::string s) { return s; });
    reg->Bind("App", "Numbers", [](int a, int64_t b, uint32_t c, double d) {
      return std::to_string(a) + std::to_string(b) + std::to_string(c) + std::to_string(d);
    });
    reg->Bind("App", "SetPreference", [](std::string key, bool value) -> orlank::core::Status {
      if (key.empty()) return orlank::core::Fail("preference key is empty");
      (void)value;
      return orlank::core::Ok();
    });
    reg->Bind("Service", "ApplyRenames",
              [](std::vector<orlank::fileops::RenameProposal> p) -> orlank::core::Result<size_t> { return p.size(); });
    reg->Bind("Service", "Names", [](std::vector<std::string> v, std::map<std::string, bool> m) {
      return v.size() + m.size();
    });
    reg->Bind("Service", "Raw", [](orlank::core::Json j) { return j; });
    reg->Bind("Service", "Stop", [] {});
    return reg;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orlank::core::Json;
  auto body = orlank::core::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  if (!body->is_object() || !body->contains("object") || !body->contains("method") ||
      !(*body)["object"].is_string() || !(*body)["method"].is_string()) {
    return 0;
  }
  Json args = body->value("args", Json());
  auto r = registry().Call((*body)["object"].get<std::string>(), (*body)["method"].get<std::string>(), args);
  FUZZ_CHECK(r.status == 200 || r.status == 400 || r.status == 404, "the answer's status is one the page knows");
  FUZZ_CHECK(r.body.is_object(), "the answer is an object");
  if (r.status == 200) {
    FUZZ_CHECK(r.body.contains("result") || r.body.contains("error"), "a 200 answer holds a result or an error");
  } else {
    FUZZ_CHECK(r.body.contains("error") && r.body["error"].is_string(), "a refusal says why");
  }
  (void)orlank::core::Marshal(r.body);
  return 0;
}
