// Events the update checker sends to the window.
#pragma once

namespace orlank::updater {

// Payload: the UpdateInfo of the newer release, its download URL filled in.
inline constexpr char kUpdateAvailable[] = "update:available";
// Payload: {"error": "<why the manifest could not be fetched or read>"}.
inline constexpr char kUpdateError[] = "update:error";

}  // namespace orlank::updater
