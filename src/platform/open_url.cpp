/*
 * Validates a web address and, on systems other than Windows, starts a browser program with it;
 * the check runs first, so a refused address never reaches the program lookup.
 */
#include "platform/open_url.h"

#include <cstdlib>

#include "core/strings.h"
#include "core/url.h"
#ifndef _WIN32
#include "platform/process_spawn.h"
#endif

namespace orlank::platform {

core::Status CheckBrowserURL(const std::string& url) {
  auto u = core::ParseURL(url);
  if (!u) return core::Fail(core::Wrap("invalid URL", u.error()));
  if (u->scheme != "http" && u->scheme != "https") {
    return core::Failf("refusing to open URL with scheme {}", core::Quote(u->scheme));
  }
  // An http URL without "//" after its scheme is opaque; one with just a port, such as ":80", has
  // no host name.
  if (u->opaque || u->Hostname().empty()) return core::Fail("refusing to open URL without a host");
  return core::Ok();
}

#ifndef _WIN32
// Windows: open_url_win.cpp.
core::Status OpenURL(const std::string& url) {
  if (auto st = CheckBrowserURL(url); !st) return st;
  std::string opener = "xdg-open";
  if (const char* b = std::getenv("BROWSER"); b != nullptr && *b != '\0') {
    // BROWSER set to "a:b" gives "a"; "b" is not tried when "a" is missing.
    opener = core::Split(b, ":").front();
  }
  auto exe = FindExecutable(opener);
  if (!exe) return core::Fail(core::Wrap("open browser", exe.error()));
  return SpawnDetached({*exe, url});
}

#endif

}  // namespace orlank::platform
