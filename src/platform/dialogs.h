// Native file dialogs for a UI without a native window: zenity.
//
// The window shell uses the GTK file chooser when it has a window; in headless
// mode it falls back to these. zenity is usable when it is installed and a
// display is set; otherwise the dialogs fail with kErrPickerUnavailable, whose
// text the page shows as it is. Blocking: each call waits for the user.
// Thread-safe (each call is a separate zenity process).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace orlank::platform {

inline const core::Sentinel kErrPickerUnavailable{
    "folder picker unavailable; type or paste the folder path"};

struct DialogFilter {
  std::string displayName;
  std::string pattern;  // "*.json;*.txt"
};

// True when zenity is installed and a display is set.
bool ZenityAvailable();

// The chosen folder, or "" when the user cancelled.
core::Result<std::string> ZenityFolderDialog(const std::string& title,
                                             const std::string& defaultDirectory);
// The chosen file to write, or "" when the user cancelled.
core::Result<std::string> ZenitySaveDialog(const std::string& title,
                                           const std::string& defaultDirectory,
                                           const std::string& defaultFilename,
                                           const std::vector<DialogFilter>& filters);

}  // namespace orlank::platform
