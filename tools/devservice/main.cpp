// orlank-devservice: runs the stand-in service until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "devservice/server.h"

namespace {

// Printed through data() as a C string, which works because the view covers a whole literal with
// its closing NUL; a shortened view would still print to the end.
constexpr std::string_view kUsage = R"(Usage: orlank-devservice [options]

Runs the local stand-in of the Orlank cloud service: sign-in pages and token
endpoint, the agents API, presigned storage and the update site.

Options:
  --port N          listen on 127.0.0.1:N (default: a free port)
  --data DIR        keep uploads and state files under DIR (default: a temporary folder)
  --config FILE     read settings from a JSON file (users, tenants, lifetimes, ...)
  --info-file PATH  write {"url", "admin_token", "pid"} to PATH (mode 0600) once listening
  --auto-approve    skip the approval page of the sign-in
  --downloads DIR   the update site serves the packages `make package` wrote to DIR
                    (build/<preset>/package); a text placeholder for each one missing
  --source DIR      the demo tenant migrates the folder of client folders DIR;
                    every extract is checked file by file against it
  --cabinet DIR     the demo tenant migrates the document cabinet DIR instead:
                    registration answers source "filecabinetcs" with DIR as the
                    component location, one extract per drawer
  --expect-skipped PATH
                    a file (relative to DIR) the agent leaves out on purpose,
                    such as one over 2 GiB; may be repeated
  --help            show this text

Environment:
  ORLANK_CLIENT_SECRET  the OAuth client secret the agent must present
                        (default: the demo value the agent's demo build uses)

The admin token for /admin/* is written to <data>/admin-token (mode 0600).
)";

// Accepts "--port 8080" and "--port=8080". The first form moves i past the value, so the caller's
// loop doesn't read it as an option. In the second, the character after the name must be an equals
// sign and something must follow it, so "--port=" is refused. False means either "another option"
// or "value missing", which is why main reports both with one message.
bool takeValue(int& i, int argc, char** argv, std::string_view name, std::string& out) {
  std::string_view a = argv[i];
  if (a == name) {
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
  }
  if (a.size() > name.size() + 1 && a.substr(0, name.size()) == name && a[name.size()] == '=') {
    out = std::string(a.substr(name.size() + 1));
    return true;
  }
  return false;
}

}  // namespace

// Exits with 2 for bad options or settings, 1 when the server can't start, and 0 after a signal or
// the help text.
int main(int argc, char** argv) {
  using namespace orlank;
  std::string port, data, configFile, infoFile, sourceDir, cabinetDir, skip, downloads;
  std::vector<std::string> expectedSkips;
  bool autoApprove = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (a == "--auto-approve") {
      autoApprove = true;
      continue;
    }
    // The chain stops at the first option that matches, and repeating one of these overwrites its
    // value, so the last one wins.
    if (takeValue(i, argc, argv, "--port", port) || takeValue(i, argc, argv, "--data", data) ||
        takeValue(i, argc, argv, "--config", configFile) || takeValue(i, argc, argv, "--info-file", infoFile) ||
        takeValue(i, argc, argv, "--source", sourceDir) || takeValue(i, argc, argv, "--cabinet", cabinetDir) ||
        takeValue(i, argc, argv, "--downloads", downloads))
      continue;
    // skip is only a scratch variable; each value is appended to the list, so this option adds up
    // when repeated.
    if (takeValue(i, argc, argv, "--expect-skipped", skip)) {
      expectedSkips.push_back(skip);
      continue;
    }
    std::fprintf(stderr, "orlank-devservice: unknown or incomplete option %s\n%s", argv[i], kUsage.data());
    return 2;
  }

  // Settings are layered, and the order matters: the demo values, then a config file that replaces
  // them as a whole, then the command line and the environment on top. An option applied before
  // the file was loaded would be lost.
  devservice::Config cfg = devservice::Config::Demo();
  if (!configFile.empty()) {
    auto loaded = devservice::LoadConfigFile(configFile);
    if (!loaded) {
      std::fprintf(stderr, "orlank-devservice: %s\n", loaded.error().Message().c_str());
      return 2;
    }
    cfg = *loaded;
  }
  if (!port.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that isn't part of the number, so the end test is
    // what refuses "8080x", where it stops at the "x" with 8080 already parsed. A number too large
    // for int is reported through ec.
    if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
      std::fprintf(stderr, "orlank-devservice: bad port %s\n", port.c_str());
      return 2;
    }
    cfg.port = p;
  }
  if (!data.empty()) cfg.dataDir = data;
  if (!downloads.empty()) cfg.downloadsDir = downloads;
  // A variable that is set but empty counts as unset and leaves the configured secret in place.
  if (const char* s = std::getenv("ORLANK_CLIENT_SECRET"); s != nullptr && *s != '\0') cfg.clientSecret = s;
  if (autoApprove) cfg.autoApprove = true;
  if (!sourceDir.empty() && !cabinetDir.empty()) {
    std::fprintf(stderr, "orlank-devservice: --source and --cabinet exclude each other\n");
    return 2;
  }
  if (!sourceDir.empty() || !cabinetDir.empty()) {
    bool cabinet = !cabinetDir.empty();
    if (auto st = devservice::UseLocalSource(cfg, cabinet ? "filecabinetcs" : "filefolders",
                                             cabinet ? cabinetDir : sourceDir, expectedSkips);
        !st) {
      std::fprintf(stderr, "orlank-devservice: %s\n", st.error().Message().c_str());
      return 2;
    }
  } else if (!expectedSkips.empty()) {
    // Skipped paths are relative to the source folder, so without one they have nothing to refer
    // to.
    std::fprintf(stderr, "orlank-devservice: --expect-skipped needs --source or --cabinet\n");
    return 2;
  }
  cfg.accessLog = true;

  // Signals are taken by sigwait below, never by a handler on a worker thread.
  // A parent shell may have left them ignored for a background job; sigwait
  // needs them at their default disposition.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server starts because new threads inherit the mask. A thread created
  // earlier could be given the signal and end the process by its default action. A signal that
  // arrives during start-up stays pending until sigwait collects it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto srv = devservice::Server::Start(cfg);
  if (!srv) {
    std::fprintf(stderr, "orlank-devservice: %s\n", srv.error().Message().c_str());
    return 1;
  }
  // The first star opens the result and the second the pointer inside it; srv must therefore
  // outlive s.
  auto& s = **srv;
  std::string tokenFile = core::JoinPath(s.DataDir(), "admin-token");
  // Failing to write the token is reported but doesn't stop the service, and the same goes for the
  // info file below.
  if (auto st = core::WriteFileAtomic(tokenFile, s.AdminToken() + "\n", 0600); !st)
    std::fprintf(stderr, "orlank-devservice: %s\n", st.error().Message().c_str());
  if (!infoFile.empty()) {
    // Built only after Start has succeeded, since the address, token and data folder are asked of
    // the running server.
    core::Json info{{"url", s.BaseURL()}, {"admin_token", s.AdminToken()}, {"pid", ::getpid()},
                    {"data_dir", s.DataDir()}};
    if (auto st = core::WriteFileAtomic(infoFile, core::Marshal(info) + "\n", 0600); !st)
      std::fprintf(stderr, "orlank-devservice: %s\n", st.error().Message().c_str());
  }
  std::printf("orlank-devservice listening on %s\n", s.BaseURL().c_str());
  std::printf("  data folder:  %s\n", s.DataDir().c_str());
  std::printf("  admin token:  in %s\n", tokenFile.c_str());
  for (const auto& u : s.config().users)
    std::printf("  demo user:    %s (tenant %s)\n", u.email.c_str(), u.tenantID.c_str());
  for (const auto& t : s.config().tenants) {
    // Tenants without a local source path are left out of the listing.
    if (!t.sourcePath.empty())
      std::printf("  source:       %s %s (tenant %s)\n", t.source.c_str(), t.sourcePath.c_str(), t.id.c_str());
  }
  // Output to a pipe or file is buffered in blocks, so without this flush a parent process could
  // wait for these lines while the program sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  // Either signal leads to the same shutdown, so sig isn't examined. Both stay blocked during
  // Stop, and a second Ctrl-C doesn't cut it short.
  sigwait(&set, &sig);
  std::printf("orlank-devservice: stopping\n");
  std::fflush(stdout);
  s.Stop();
  return 0;
}
