// What the window shell offers the application while it runs.
//
// Runtime is the shell's side of the application context: events in both
// directions, the window operations and the native dialogs. The shell owns the
// one implementation and hands it out inside an AppContext (to App's startup,
// and from there to the account service's SetWindowContext). Packages that only
// need this interface include this header; it is header-only, so they do not
// link the shell.
//
// Every operation may be called from any thread. Event listeners run each on a
// task of their own, so an emitter never waits for a listener, and a listener
// may emit, subscribe or unsubscribe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "shellutil/emit.h"

namespace orlank::bridge {

using EventArgs = shellutil::EventArgs;
// A backend listener: gets the event's arguments (at most one, in JSON form).
using EventListener = std::function<void(const EventArgs& args)>;

struct FileFilter {
  std::string displayName;  // "JSON files (*.json)"
  std::string pattern;      // "*.json;*.txt"
};

struct DialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;  // save dialog only
  std::vector<FileFilter> filters;
  // Each off unless the caller turns it on. The GTK chooser follows the first
  // two; zenity offers neither switch and keeps its own defaults (hidden
  // files off, folder creation on). Packages as folders has no meaning here.
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
  bool treatPackagesAsDirectories = false;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Delivers the event to every backend listener of `name` and to every open
  // page (the page's own listeners included).
  virtual void EventsEmit(const std::string& name, const EventArgs& args = {}) = 0;
  // Adds a listener; the id removes just this one with EventsOffListener.
  virtual uint64_t EventsOn(const std::string& name, EventListener fn) = 0;
  // Removes every backend listener of `name`.
  virtual void EventsOff(const std::string& name) = 0;
  virtual void EventsOffListener(uint64_t id) = 0;

  // Window operations; each does nothing without a native window.
  virtual void WindowUnminimise() = 0;
  virtual void WindowShow() = 0;
  // Brings the application to the foreground with the keyboard focus.
  virtual void Show() = 0;
  // Ends the application: the shutdown hook runs, then the shell's Run returns.
  virtual void Quit() = 0;

  // The chosen path, or "" when the user cancelled. Fails with
  // "folder picker unavailable; type or paste the folder path" when no picker
  // can be shown (no window and no zenity).
  virtual core::Result<std::string> OpenDirectoryDialog(const DialogOptions& opts) = 0;
  virtual core::Result<std::string> SaveFileDialog(const DialogOptions& opts) = 0;
  // Opens an http or https URL in the system browser; other schemes fail.
  virtual core::Status BrowserOpenURL(const std::string& url) = 0;
};

// The application context the shell hands to the start-up hook. `ctx` is
// cancelled once the shutdown hook has returned, so guarded emissions
// (shellutil::SafeEmitWith) made during teardown are dropped. `runtime` stays
// valid for as long as anyone holds it; after the shell has ended its calls
// do nothing.
struct AppContext {
  core::ContextPtr ctx;
  std::shared_ptr<Runtime> runtime;

  explicit operator bool() const { return ctx != nullptr && runtime != nullptr; }
};

}  // namespace orlank::bridge
