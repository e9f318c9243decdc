// Native file dialogs for a UI without a window of its own.
//
// Linux: zenity. The window shell uses the GTK file chooser when it has a
// window; in headless mode it falls back to these. zenity is usable when it
// is installed and a display is set; otherwise the dialogs fail with
// kErrPickerUnavailable, whose text the page shows as it is.
// Windows: the shell's common item dialogs (IFileOpenDialog with
// FOS_PICKFOLDERS, IFileSaveDialog), each shown on a thread of its own with
// its own single-threaded COM apartment, in front of the agent's window.
// Blocking: each call waits for the user. Thread-safe.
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

// The chosen folder, or "" when the user cancelled.
core::Result<std::string> SystemFolderDialog(const std::string& title, const std::string& defaultDirectory);
// The chosen file to write, or "" when the user cancelled.
core::Result<std::string> SystemSaveDialog(const std::string& title, const std::string& defaultDirectory,
                                           const std::string& defaultFilename,
                                           const std::vector<DialogFilter>& filters);

#ifndef _WIN32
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
#endif

}  // namespace orlank::platform
