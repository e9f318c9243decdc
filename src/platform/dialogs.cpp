/*
 * Turns a dialog request into a zenity command line, and the program's exit code and output into a
 * path, an empty string for a cancel, or an error. The zenity dialog functions assemble only the
 * flags; runZenity then checks for a display, finds the program, runs it and blocks until the user
 * answers. Nothing is kept between calls.
 */
#include "platform/dialogs.h"

#include <cstdlib>

#include "core/strings.h"
#include "platform/process_spawn.h"

namespace orlank::platform {
namespace {

bool hasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    // A variable that is set but empty counts as no display; either one alone is enough.
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
}

core::Result<std::string> runZenity(std::vector<std::string> args) {
  if (!hasDisplay()) return core::Fail(kErrPickerUnavailable);
  auto exe = FindExecutable("zenity");
  if (!exe) return core::Fail(kErrPickerUnavailable);
  // RunCapture starts argv[0] without a PATH search, so the resolved path has to go in front of
  // the flags.
  args.insert(args.begin(), *exe);
  auto r = RunCapture(args);
  if (!r) return core::Fail(core::Error(kErrPickerUnavailable));
  // zenity answers 1 for Cancel and for a closed dialog; other codes mean it
  // could not show one.
  if (r->exitCode == 1) return std::string();
  if (r->exitCode != 0) return core::Fail(kErrPickerUnavailable);
  // zenity ends its output with a newline. Only line ends are stripped, since trailing spaces may
  // belong to the name.
  std::string path = r->out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

}  // namespace

bool ZenityAvailable() { return hasDisplay() && FindExecutable("zenity").has_value(); }

core::Result<std::string> ZenityFolderDialog(const std::string& title,
                                             const std::string& defaultDirectory) {
  std::vector<std::string> args{"--file-selection", "--directory"};
  if (!title.empty()) args.push_back("--title=" + title);
  if (!defaultDirectory.empty()) {
    std::string d = defaultDirectory;
    // The closing slash makes zenity open inside the folder; "/home/a" alone would mean the entry
    // "a" within "/home".
    if (d.back() != '/') d += '/';
    args.push_back("--filename=" + d);
  }
  return runZenity(std::move(args));
}

core::Result<std::string> ZenitySaveDialog(const std::string& title,
                                           const std::string& defaultDirectory,
                                           const std::string& defaultFilename,
                                           const std::vector<DialogFilter>& filters) {
  std::vector<std::string> args{"--file-selection", "--save", "--confirm-overwrite"};
  if (!title.empty()) args.push_back("--title=" + title);
  std::string name = defaultDirectory;
  if (!name.empty() && name.back() != '/') name += '/';
  // "/data" and "x.json" give "/data/x.json"; with no directory the bare name is left.
  name += defaultFilename;
  if (!name.empty()) args.push_back("--filename=" + name);
  for (const auto& f : filters) {
    std::string patterns;
    // "*.json;*.txt" becomes "*.json *.txt", the form zenity expects after the "|"; empty pieces
    // from a doubled or closing ";" are dropped.
    for (const auto& p : core::Split(f.pattern, ";")) {
      if (p.empty()) continue;
      if (!patterns.empty()) patterns += ' ';
      patterns += p;
    }
    args.push_back("--file-filter=" + (f.displayName.empty() ? patterns : f.displayName) +
                   " | " + patterns);
  }
  return runZenity(std::move(args));
}

core::Result<std::string> SystemFolderDialog(const std::string& title, const std::string& defaultDirectory) {
  return ZenityFolderDialog(title, defaultDirectory);
}

core::Result<std::string> SystemSaveDialog(const std::string& title, const std::string& defaultDirectory,
                                           const std::string& defaultFilename,
                                           const std::vector<DialogFilter>& filters) {
  return ZenitySaveDialog(title, defaultDirectory, defaultFilename, filters);
}

}  // namespace orlank::platform
