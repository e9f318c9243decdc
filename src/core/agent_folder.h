// The agent's own folder inside the user's application-data folder
// (core::AppDataDir): "<app data>/OrlankFileMigration". It holds the settings
// ("config.json"), the skipped-files record ("skipped.json"), the file
// credential store ("credentials.json"), the logs ("logs") and, on Windows,
// the window's browser profile ("EdgeAppWindow"). Its name is spelled here
// only; the installers and the manual page name it in their own texts.
//
// Threads: any. Errors: AppDataDir's, when no app-data folder can be found.
// Nothing is created here; each owner creates what it writes.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/path.h"

namespace orlank::core {

inline constexpr std::string_view kAgentFolderName = "OrlankFileMigration";

// "<AppDataDir()>/OrlankFileMigration".
inline Result<std::string> AgentDataDir() {
  auto base = AppDataDir();
  if (!base) return Fail(base.error());
  return JoinPath(*base, kAgentFolderName);
}

}  // namespace orlank::core
