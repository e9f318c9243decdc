#include "updater/update_info.h"

#include <fmt/format.h>

namespace orlank::updater {
namespace {

core::Status readField(const core::Json& entry, size_t index, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Failf("entry {}: \"{}\" is not a string", index, key);
  out = it->get<std::string>();
  return core::Ok();
}

}  // namespace

void to_json(core::Json& j, const UpdateInfo& u) {
  j = core::Json{{"version", u.version}, {"level", u.level}, {"date", u.date}, {"releaseNotes", u.releaseNotes}};
  if (!u.downloadURL.empty()) j["downloadUrl"] = u.downloadURL;
}

core::Result<std::vector<UpdateInfo>> ParseUpdateManifest(std::string_view text) {
  auto doc = core::ParseJSON(text, kMaxManifestDepth);
  if (!doc) return core::Fail(doc.error());
  std::vector<UpdateInfo> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return core::Fail("manifest is not a JSON array");
  out.reserve(doc->size());
  for (size_t i = 0; i < doc->size(); ++i) {
    const core::Json& e = (*doc)[i];
    UpdateInfo u;
    if (!e.is_null()) {
      if (!e.is_object()) return core::Failf("entry {} is not an object", i);
      for (auto [key, field] : {std::pair{"version", &u.version}, std::pair{"level", &u.level},
                                std::pair{"date", &u.date}, std::pair{"releaseNotes", &u.releaseNotes},
                                std::pair{"downloadUrl", &u.downloadURL}}) {
        if (auto st = readField(e, i, key, *field); !st) return core::Fail(st.error());
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace orlank::updater
