// Events the update checker sends to the window.
#pragma once

namespace orlank::updater {

// Payload: the UpdateInfo of the newer release, its download URL filled in.
inline constexpr char kEventUpdateAvailable[] = "update:available";
// Payload: {"error": "<why the manifest could not be fetched or read>"}.
inline constexpr char kEventUpdateError[] = "update:error";

}  // namespace orlank::updater
