/*
 * Starts a program from an argument vector and controls it through its process handle and an
 * optional job object. StartProcess quotes the arguments, creates the process suspended, puts it
 * into the job and only then lets it run. The resulting WinProcess takes over both handles and
 * closes them when destroyed.
 */
#include "platform/win_process.h"

#include <windows.h>

#include "core/winapi.h"

namespace orlank::platform {

WinProcess::~WinProcess() {
  if (job_ != nullptr) CloseHandle(job_);  // kills the job's processes (KILL_ON_JOB_CLOSE)
  if (process_ != nullptr) CloseHandle(process_);
}

bool WinProcess::Wait(std::chrono::milliseconds timeout) {
  // A negative timeout waits without limit.
  DWORD ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
  return WaitForSingleObject(process_, ms) == WAIT_OBJECT_0;
}

// While the process still runs, the system reports STILL_ACTIVE (259), so call this after Wait has
// returned true.
unsigned long WinProcess::ExitCode() const {
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void WinProcess::Terminate() {
  if (job_ != nullptr) {
    TerminateJobObject(job_, 0);
  } else {
    TerminateProcess(process_, 0);
  }
}

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

core::Result<std::unique_ptr<WinProcess>> StartProcess(const std::vector<std::string>& argv,
                                                       StartOptions opts) {
  if (argv.empty()) return core::Fail("start process: no program");
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    cmd += QuoteArgument(core::win::Widen(a));
  }
  HANDLE job = nullptr;
  if (opts.killOnClose) {
    job = CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (opts.hideWindow) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  std::wstring app = core::win::Widen(argv[0]);
  bool hasPath = app.find_first_of(L"\\/:") != std::wstring::npos;
  // A bare name is passed as null, which makes CreateProcessW search for the first word of cmd. It
  // may modify the command line, so cmd must be writable.
  if (!CreateProcessW(hasPath ? app.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    if (job != nullptr) CloseHandle(job);
    return core::Fail(core::Errorf("start {}: {}", argv[0], core::win::Win32Message(e)));
  }
  // Joining the job before the first instruction runs means no child can be started outside it.
  if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return std::make_unique<WinProcess>(pi.hProcess, job, pi.dwProcessId);
}

}  // namespace orlank::platform
