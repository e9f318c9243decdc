// The build without WebKitGTK: no native window, the shell serves headless.
#include "shell/window.h"

namespace orlank::shell {

bool NativeWindowBuilt() { return false; }

core::Result<std::unique_ptr<NativeWindow>> CreateNativeWindow(const WindowOptions&) {
  return core::Fail("this build has no native window");
}

}  // namespace orlank::shell
