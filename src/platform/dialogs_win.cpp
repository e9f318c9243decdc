/*
 * Shows the Windows folder and save dialogs and returns the chosen path, an empty string for a
 * cancel, or an error. Each call passes a lambda to onDialogThread; the lambda creates the dialog
 * object, sets its options, title and start folder, and leaves showing and reading it to
 * showAndRead. The object must be created, used and released within that lambda, because COM is up
 * only around it on that thread.
 */
#include <windows.h>

#include <shobjidl.h>

#include <thread>

#include "core/winapi.h"
#include "platform/dialogs.h"

namespace orlank::platform {
namespace {

// Runs fn on a thread of its own inside a single-threaded COM apartment, as
// the common item dialogs require, whatever the caller's thread is.
template <class F>
core::Result<std::string> onDialogThread(F fn) {
  // Starting as a failure makes a failed COM start report kErrPickerUnavailable, as the thread
  // then leaves without touching result.
  core::Result<std::string> result = core::Fail(kErrPickerUnavailable);
  std::thread t([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return;
    result = fn();
    CoUninitialize();
  });
  // The lambda captures locals by reference, so the join must come before the return; it also
  // makes the caller wait for the user.
  t.join();
  return result;
}

// The foreground window when it is ours, so the dialog opens in front of
// the agent's window rather than behind it.
HWND ownerWindow() {
  HWND w = GetForegroundWindow();
  // With no foreground window pid stays 0, which is not our process id, so the dialog gets no
  // owner.
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid == GetCurrentProcessId() ? w : nullptr;
}

// A folder that can't be resolved is skipped, and the dialog opens where Windows chooses.
void setFolder(IFileDialog* d, const std::string& dir) {
  if (dir.empty()) return;
  IShellItem* item = nullptr;
  std::wstring w = core::win::Widen(dir);
  // The shell parses backslash paths, so "C:/data/in" becomes "C:\data\in".
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  if (SUCCEEDED(SHCreateItemFromParsingName(w.c_str(), nullptr, IID_PPV_ARGS(&item)))) {
    d->SetFolder(item);
    item->Release();
  }
}

core::Result<std::string> showAndRead(IFileDialog* d) {
  HRESULT hr = d->Show(ownerWindow());
  // A cancel is a failed HRESULT too, so it has to be tested before FAILED.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr))
    return core::Fail(
        core::Errorf("file dialog: {}", core::win::Win32Message(static_cast<DWORD>(hr))));
  IShellItem* item = nullptr;
  if (FAILED(d->GetResult(&item))) return std::string();
  PWSTR path = nullptr;
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  // path is a separate allocation, so item can go before hr is checked, which covers both
  // outcomes.
  item->Release();
  if (FAILED(hr)) return core::Fail("file dialog: the chosen item is not a file-system path");
  std::string out = core::win::ToSlashPath(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

core::Result<std::string> SystemFolderDialog(const std::string& title,
                                             const std::string& defaultDirectory) {
  return onDialogThread([&]() -> core::Result<std::string> {
    IFileOpenDialog* d = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&d)))) {
      return core::Fail(kErrPickerUnavailable);
    }
    DWORD opts = 0;
    d->GetOptions(&opts);
    // Adding to the current options keeps the dialog's defaults; FOS_FORCEFILESYSTEM limits
    // choices to items that have the path showAndRead asks for.
    d->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    if (!title.empty()) d->SetTitle(core::win::Widen(title).c_str());
    setFolder(d, defaultDirectory);
    auto r = showAndRead(d);
    d->Release();
    return r;
  });
}

core::Result<std::string> SystemSaveDialog(const std::string& title,
                                           const std::string& defaultDirectory,
                                           const std::string& defaultFilename,
                                           const std::vector<DialogFilter>& filters) {
  return onDialogThread([&]() -> core::Result<std::string> {
    IFileSaveDialog* d = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&d)))) {
      return core::Fail(kErrPickerUnavailable);
    }
    DWORD opts = 0;
    d->GetOptions(&opts);
    d->SetOptions(opts | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM);
    if (!title.empty()) d->SetTitle(core::win::Widen(title).c_str());
    std::vector<std::wstring> names, specs;
    std::vector<COMDLG_FILTERSPEC> spec;
    for (const auto& f : filters) {
      names.push_back(core::win::Widen(f.displayName.empty() ? f.pattern : f.displayName));
      specs.push_back(core::win::Widen(f.pattern));
    }
    // COMDLG_FILTERSPEC holds bare pointers, so they are taken once names and specs have stopped
    // growing; a reallocation could move the characters of short strings and leave the pointers
    // dangling.
    for (size_t i = 0; i < names.size(); ++i) spec.push_back({names[i].c_str(), specs[i].c_str()});
    if (!spec.empty()) d->SetFileTypes(static_cast<UINT>(spec.size()), spec.data());
    setFolder(d, defaultDirectory);
    if (!defaultFilename.empty()) d->SetFileName(core::win::Widen(defaultFilename).c_str());
    auto r = showAndRead(d);
    d->Release();
    return r;
  });
}

}  // namespace orlank::platform
