// orlank-file-migration-agent: process entry.
#include "entry/entry.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/winapi.h"

// A GUI-subsystem program has no console of its own: when started from one
// (`--version`, `--headless`), write to that console; when the standard
// handles were redirected, they are used as they are.
static void attachParentConsole() {
  if (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr &&
      GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) {
    return;
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
  }
}

// The command line as UTF-8, whatever the system's code page.
int main() {
  attachParentConsole();
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(orlank::core::win::Narrow(wargv[i]));
  LocalFree(wargv);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return orlank::entry::Main(n, argv.data());
}
#else
int main(int argc, char** argv) { return orlank::entry::Main(argc, argv); }
#endif
