// The single-instance hand-over message, the same on both systems.
#include <exception>

#include "core/json.h"
#include "platform/single_instance.h"

namespace orlank::platform {

std::string EncodeHandOver(const SecondInstanceData& data) {
  core::Json msg = core::Json::object();
  msg["args"] = data.args;
  msg["workingDirectory"] = data.workingDirectory;
  // JSON escapes line breaks inside strings, so one in an argument can't end the line early.
  return core::Marshal(msg) + "\n";
}

std::optional<SecondInstanceData> DecodeHandOver(std::string_view line) {
  auto j = core::ParseJSON(line);
  // Valid JSON of another kind, such as [1], is refused as well.
  if (!j || !j->is_object()) return std::nullopt;
  SecondInstanceData data;
  // get throws on a wrong type, as in {"args": 5}; the whole message is then dropped, even if
  // another field had been read.
  try {
    if (j->contains("args")) data.args = j->at("args").get<std::vector<std::string>>();
    if (j->contains("workingDirectory")) data.workingDirectory = j->at("workingDirectory").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return data;
}

}  // namespace orlank::platform
