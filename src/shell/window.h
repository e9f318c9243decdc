// The native window: a WebKitGTK window showing the UI server's page.
//
// Built only when the build has WebKitGTK (ORLANK_WITH_WEBKIT); otherwise
// CreateNativeWindow always fails and the shell serves headless. Created, run
// and destroyed on the entry thread (GTK's main thread). Every other operation
// may be called from any thread: it is handed to the GTK main loop, and the
// dialogs wait there for the user. Once the loop has ended they do nothing
// (dialogs fail with "window closed").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "bridge/runtime.h"
#include "product/product.h"

namespace orlank::shell {

struct WindowOptions {
  std::string title = product::kName;
  int width = 1024;
  int height = 800;
  uint8_t red = 27, green = 38, blue = 54, alpha = 255;
  std::string url;  // the page to show
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  // Runs the GUI loop until Quit or until the user closes the window.
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // Hides the window at once (used while the shutdown hook runs).
  virtual void Hide() = 0;

  virtual void Unminimise() = 0;
  virtual void Show() = 0;
  // Raises the window and gives it the keyboard focus.
  virtual void Present() = 0;

  virtual core::Result<std::string> FolderDialog(const bridge::DialogOptions& opts) = 0;
  virtual core::Result<std::string> SaveDialog(const bridge::DialogOptions& opts) = 0;
};

// True when this build has a native window at all.
bool NativeWindowBuilt();

// Opens the window (not yet running its loop). Fails without a display or in
// a build without WebKitGTK; the shell then serves headless.
core::Result<std::unique_ptr<NativeWindow>> CreateNativeWindow(const WindowOptions& opts);

}  // namespace orlank::shell
