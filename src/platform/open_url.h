// Opening a web address in the user's browser.
//
// Only absolute http and https URLs with a host are opened; anything else
// (file:, javascript:, a custom scheme, a relative reference) is refused, so a
// page or a service answer can never make the agent run a local program.
// The opener is $BROWSER (its first ":"-separated entry, a program name, not a
// command line) or xdg-open, started with an argument vector and detached.
// On Windows: $BROWSER (its first ";"-separated entry, a program's path),
// started with the URL as its one argument, or else the user's default
// browser through ShellExecuteW.
// Thread-safe.
#pragma once

#include <string>

#include "core/error.h"

namespace orlank::platform {

// Checks that url is an absolute http(s) URL with a host.
core::Status CheckBrowserURL(const std::string& url);

core::Status OpenURL(const std::string& url);

}  // namespace orlank::platform
