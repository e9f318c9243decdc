// The window shell: runs the application from start to end.
//
// Run is the process's main loop. In order it:
//   1. takes the single-instance lock; when another instance of this user
//      holds it, hands it this launch's arguments and working directory and
//      returns at once with `HandedOver` set (the caller exits 0, no window);
//   2. starts the UI server (the page and the bridge), installs the bus as the
//      shell's event emission (shellutil::SetShellEmitter) and writes the info
//      file when asked;
//   3. opens the native window, or, with `headless` or without a display,
//      prints "Orlank File Migration Agent UI: <launch URL>" to `out`;
//   4. calls onStartup on a task of its own; hand-overs of later launches are
//      queued until it has returned, then passed to onSecondInstanceLaunch on
//      one task, one after the other;
//   5. waits until the application is asked to end (window closed, Quit from
//      the page or the runtime, SIGINT/SIGTERM), then runs onShutdown on the
//      entry thread, cancels the application context, and tears down the
//      server, the bus and the window.
// Run must be called once, from the process's entry thread (GTK's main thread).
//
// Dialogs: with a window, the GTK choosers; without one, zenity when it can
// show (a display is set). For browser tests of the headless agent, the save
// dialog without a window can be given its answer ahead:
// ORLANK_HEADLESS_SAVE_ANSWER, when set, is what every such save dialog
// answers without showing anything (a path, or the empty string for a dialog
// the user cancelled). It is read at each dialog, only when there is no
// window; the page has no way to set it.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/single_instance.h"
#include "shell/assets.h"
#include "bridge/registry.h"
#include "bridge/runtime.h"
#include "shell/window.h"

namespace orlank::shell {

inline constexpr char kHeadlessSaveAnswerEnv[] = "ORLANK_HEADLESS_SAVE_ANSWER";

struct ShellOptions {
  WindowOptions window;  // title, size, background; its url is the server's
  bool headless = false;
  int uiPort = 0;
  std::string uiInfoFile;
  // Empty: no single-instance lock.
  std::string singleInstanceID;
  // This launch's arguments (without the program path), for a hand-over.
  std::vector<std::string> args;
  std::span<const Asset> assets;
  const bridge::Registry* bindings = nullptr;

  std::function<void(const bridge::AppContext&)> onStartup;
  std::function<void(const bridge::AppContext&)> onShutdown;
  std::function<void(const std::vector<std::string>& args)> onSecondInstanceLaunch;
  // Platforms that deliver URL-open events to a running application call
  // this; Linux delivers deep links on the command line only.
  std::function<void(const std::string& url)> onURLOpen;

  // Where the headless line goes (standard output when null).
  std::ostream* out = nullptr;
  // Opens a URL in the browser; platform::OpenURL when empty (tests replace it).
  std::function<core::Status(const std::string& url)> openURL;
  // Called once the server listens, with its launch URL (tests use it).
  std::function<void(const std::string& launchURL)> onListening;
};

struct RunResult {
  bool handedOver = false;
};

core::Result<RunResult> Run(ShellOptions opts);

// True when a display is set for a native window.
bool HasDisplay();

}  // namespace orlank::shell
