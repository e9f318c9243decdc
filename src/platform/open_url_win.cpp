/*
 * Checks a web address, then starts the program named by BROWSER with it or, when that is unset or
 * empty, passes it to the shell's default handler.
 */
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>

#include "core/strings.h"
#include "core/winapi.h"
#include "platform/open_url.h"
#include "platform/win_process.h"

namespace orlank::platform {

core::Status OpenURL(const std::string& url) {
  if (auto st = CheckBrowserURL(url); !st) return st;
  if (const wchar_t* b = _wgetenv(L"BROWSER"); b != nullptr && *b != L'\0') {
    std::string opener = core::Split(core::win::Narrow(b), ";").front();
    // A failure here is reported, with no fall back to the default browser.
    auto proc = StartProcess({opener, url}, {});
    if (!proc) return core::Fail(core::Wrap("open browser", proc.error()));
    return core::Ok();
  }
  auto r = reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"open", core::win::Widen(url).c_str(),
                                                    nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32, not as a real handle.
  if (r <= 32) return core::Failf("open browser: ShellExecute failed with code {}", r);
  return core::Ok();
}

}  // namespace orlank::platform
