// The agent's work folder: where its part files ("orlank-extract-part-*.zip",
// up to 2 GiB each) and manifest files ("orlank-manifest-*.json") are written
// while they are uploaded.
//
// Each agent has its own folder below the system's temporary folder, named
// from its app-data folder (AgentWorkDir: "<temp>/orlank-work-<AppDataScope>"),
// so agents that keep their settings in different folders, which may run at
// the same time (see single_instance.h), never share one. A killed agent
// leaves its files there; ClearWorkDir, called at start once this process
// holds the single-instance lock of its app-data folder, removes them. No
// other agent can be using the folder then, and no other agent's files are in
// it.
//
// Threads: both functions may be called from any thread; ClearWorkDir must
// not run while this process writes into the folder.
#pragma once

#include <string>

#include "core/error.h"

namespace orlank::platform {

// "<core::TempDir()>/orlank-work-<AppDataScope()>"; not created here.
std::string AgentWorkDir();

// Creates dir (mode 0700; the parent must exist) or checks the one there,
// removing nothing. The temporary folder is shared with other users, so on
// Linux a dir that is not a folder (a symbolic link included: "workdir
// /tmp/x: not a folder"), belongs to another user ("workdir /tmp/x: owned by
// uid 1001") or that others may write to ("workdir /tmp/x: mode 0777, others
// may write") is refused: the agent must not write the client's documents
// there. Other failures are the file system's PathErrors ("mkdir ...").
core::Status PrepareWorkDir(const std::string& dir);
// PrepareWorkDir, then empties the folder: everything inside is removed, the
// folder stays. Refused as above with nothing removed; a failed removal is a
// PathError ("remove ..."), and the entries removed before it are gone.
core::Status ClearWorkDir(const std::string& dir);

}  // namespace orlank::platform
