// Starting helper programs (browser opener, file pickers) without a shell.
//
// Programs are started with an argument vector, never through /bin/sh, so a
// URL or a title can never become a command. Every function is thread-safe.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace orlank::platform {

// The full path of an executable: `name` itself when it holds a "/", else the
// first match on $PATH. Fails when nothing executable is found.
core::Result<std::string> FindExecutable(const std::string& name);

// Starts argv[0] (a full path) with argv, detached: the program is not our
// child once this returns (double fork), its standard streams go to
// /dev/null, and we never wait for it. Fails when the program cannot be started.
core::Status SpawnDetached(const std::vector<std::string>& argv);

struct RunOutput {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out;    // standard output
};
// Runs argv[0] (a full path) with argv and waits for it, collecting its
// standard output (at most 1 MiB); its standard error is passed through.
core::Result<RunOutput> RunCapture(const std::vector<std::string>& argv);

}  // namespace orlank::platform
