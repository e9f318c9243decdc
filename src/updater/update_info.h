// The update manifest: the JSON array of releases the update site publishes,
// oldest first, and one release entry (UpdateInfo), which is also the payload
// of "update:available".
//
// Entry keys: "version", "level", "date", "releaseNotes", "downloadUrl"; each
// a string or null (null and absent read as empty), unknown keys ignored.
// A manifest of null reads as no releases, like an empty array.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace orlank::updater {

// Urgency as published: "critical" blocks the window, anything else is an
// ordinary update. Passed on unchanged.
using UpdateLevel = std::string;

struct UpdateInfo {
  std::string version;  // with or without a leading "v"
  UpdateLevel level;
  std::string date;  // as published, not interpreted
  std::string releaseNotes;
  std::string downloadURL;  // "downloadUrl", omitted when empty

  bool operator==(const UpdateInfo&) const = default;
};

void to_json(core::Json& j, const UpdateInfo& u);

// Nesting the manifest may use; a release list needs two levels, the rest is
// room for unknown keys. Deeper documents are refused before they are built.
inline constexpr int kMaxManifestDepth = 32;

// Errors: "invalid JSON: <decoder's complaint>", "nesting exceeds 32 levels",
// "manifest is not a JSON array", "entry 3 is not an object",
// "entry 3: \"version\" is not a string".
core::Result<std::vector<UpdateInfo>> ParseUpdateManifest(std::string_view text);

}  // namespace orlank::updater
