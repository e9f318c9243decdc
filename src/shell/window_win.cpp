// The window on Windows: the page in an app-mode window of the system's
// Microsoft Edge (the WebView2 SDK is not available to this build).
//
// Edge runs with a private profile folder under the app-data folder
// ("<app data>/OrlankFileMigration/EdgeAppWindow"), so the window belongs to a
// browser process of our own, never to an Edge the user already runs, and
// the page's local storage stays with the agent. That browser and its
// helpers run in a job object that ends with the window object: quitting the
// agent closes the window, and the browser ending (the user closed the
// window) ends Run. Without Edge the page opens in the default browser; Run
// then lasts until Quit, since another program's window cannot be watched.
// ORLANK_EDGE_PATH names another Chromium-family browser (tests).
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/agent_folder.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/winapi.h"
#include "logging/logger.h"
#include "platform/dialogs.h"
#include "platform/open_url.h"
#include "platform/win_process.h"
#include "shell/window.h"

namespace orlank::shell {
namespace {

std::string envDir(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr && *v != L'\0' ? core::win::ToSlashPath(v) : std::string();
}

std::string findEdge() {
  if (auto forced = envDir(L"ORLANK_EDGE_PATH"); !forced.empty()) return forced;
  for (const wchar_t* root : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string dir = envDir(root);
    if (dir.empty()) continue;
    std::string exe = core::JoinPath(dir, "Microsoft", "Edge", "Application", "msedge.exe");
    if (core::Exists(exe)) return exe;
  }
  return "";
}

class EdgeWindow final : public NativeWindow {
 public:
  EdgeWindow(std::unique_ptr<platform::WinProcess> proc) : proc_(std::move(proc)) {
    quitEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~EdgeWindow() override {
    if (proc_) proc_->Terminate();
    CloseHandle(quitEvent_);
  }

  void Run() override {
    if (!proc_) {
      WaitForSingleObject(quitEvent_, INFINITE);
      return;
    }
    HANDLE events[2] = {static_cast<HANDLE>(proc_->Handle()), quitEvent_};
    WaitForMultipleObjects(2, events, FALSE, INFINITE);
  }
  void Quit() override {
    SetEvent(quitEvent_);
    if (proc_) proc_->Terminate();
  }
  void Hide() override {
    if (proc_) proc_->Terminate();
  }
  void Unminimise() override {
    forEachWindow([](HWND w) {
      if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    });
  }
  void Show() override {
    forEachWindow([](HWND w) { ShowWindow(w, SW_SHOW); });
  }
  void Present() override {
    forEachWindow([](HWND w) {
      // A background process may not take the foreground; flashing the
      // taskbar button is what Windows allows then.
      if (!SetForegroundWindow(w)) FlashWindow(w, TRUE);
    });
  }
  core::Result<std::string> FolderDialog(const bridge::DialogOptions& opts) override {
    return platform::SystemFolderDialog(opts.title, opts.defaultDirectory);
  }
  core::Result<std::string> SaveDialog(const bridge::DialogOptions& opts) override {
    std::vector<platform::DialogFilter> filters;
    for (const auto& f : opts.filters) filters.push_back({f.displayName, f.pattern});
    return platform::SystemSaveDialog(opts.title, opts.defaultDirectory, opts.defaultFilename,
                                      filters);
  }

 private:
  template <class F>
  void forEachWindow(F fn) {
    if (!proc_) return;
    struct Ctx {
      DWORD pid;
      std::vector<HWND> found;
    } c{static_cast<DWORD>(proc_->Pid()), {}};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          auto* c = reinterpret_cast<Ctx*>(lp);
          DWORD pid = 0;
          GetWindowThreadProcessId(w, &pid);
          if (pid == c->pid && IsWindowVisible(w) && GetWindow(w, GW_OWNER) == nullptr)
            c->found.push_back(w);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&c));
    for (HWND w : c.found) fn(w);
  }

  std::unique_ptr<platform::WinProcess> proc_;
  HANDLE quitEvent_;
};

}  // namespace

bool NativeWindowBuilt() { return true; }

core::Result<std::unique_ptr<NativeWindow>> CreateNativeWindow(const WindowOptions& opts) {
  std::string edge = findEdge();
  if (edge.empty()) {
    if (auto st = platform::OpenURL(opts.url); !st)
      return core::Fail(core::Wrap("open the page", st.error()));
    return std::unique_ptr<NativeWindow>(new EdgeWindow(nullptr));
  }
  auto dir = core::AgentDataDir();
  if (!dir) return core::Fail(dir.error());
  std::string profile = core::JoinPath(*dir, "EdgeAppWindow");
  if (auto st = core::MkdirAll(profile, 0700); !st) return core::Fail(st.error());
  std::vector<std::string> argv{
      edge,
      "--app=" + opts.url,
      "--user-data-dir=" + core::win::Narrow(core::win::ExtendedPath(profile)).substr(4),
      "--window-size=" + std::to_string(opts.width) + "," + std::to_string(opts.height),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-mode",
  };
  auto proc = platform::StartProcess(argv, {.killOnClose = true});
  if (!proc) return core::Fail(core::Wrap("start Edge", proc.error()));
  return std::unique_ptr<NativeWindow>(new EdgeWindow(std::move(*proc)));
}

}  // namespace orlank::shell
