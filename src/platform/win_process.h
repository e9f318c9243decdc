// Starting programs on Windows with an argument vector (Windows only).
//
// The vector is quoted into one command line by the rules the C runtime's
// argument parser undoes (CommandLineToArgvW), so an argument with blanks,
// quotes or backslashes arrives as it was given and can never become two.
// A process started with killOnClose runs inside a job object of its own: it
// and every process it starts end when the WinProcess is destroyed or
// Terminate is called (the Edge window, whose browser starts helpers).
// A WinProcess is owned by one thread; Wait may be called from another.
#pragma once
#ifdef _WIN32

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace orlank::platform {

struct StartOptions {
  bool killOnClose = false;
  bool hideWindow = false;
};

class WinProcess {
 public:
  WinProcess(void* process, void* job, unsigned long pid)
      : process_(process), job_(job), pid_(pid) {}
  ~WinProcess();
  WinProcess(const WinProcess&) = delete;
  WinProcess& operator=(const WinProcess&) = delete;

  // True when the process ended within the timeout.
  bool Wait(std::chrono::milliseconds timeout);
  // The exit code once ended.
  unsigned long ExitCode() const;
  // Ends the process (and its job's processes).
  void Terminate();
  unsigned long Pid() const { return pid_; }
  void* Handle() const { return process_; }

 private:
  void* process_;
  void* job_;
  unsigned long pid_;
};

// One argument quoted for a command line.
std::wstring QuoteArgument(const std::wstring& arg);

// Starts argv[0] (a full path, or a name found the way CreateProcessW finds
// it) with argv.
core::Result<std::unique_ptr<WinProcess>> StartProcess(const std::vector<std::string>& argv,
                                                       StartOptions opts);

}  // namespace orlank::platform

#endif
