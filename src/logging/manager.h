// The log manager: the agent's diagnostic log on disk.
//
// One live file per tenant, "<base>/<tenant>/orlank.log", where <base> is
// ORLANK_LOG_DIR when set and not empty, else "<app data>/OrlankFileMigration/logs",
// and <tenant> is "unknown" for an empty tenant ID. Every line goes to the
// live file first and then to standard output (a console that cannot be
// written never fails a log call). Structured lines carry the attributes
// tenant, agent and run; plain lines carry the prefix
// "[tenant=<t> agent=<a> run=<r>] ".
//
// There is one manager per process. Init installs it: its structured logger
// becomes logging::Default() and the plain logger (Printf) writes through it.
// Until then both loggers write to standard error. Nothing uninstalls it.
//
// Rotation (RotateNow, or RotateIfNeeded at 5 MiB) renames the live file to
// "orlank-YYYYMMDD-HHMMSS.ffffff.log" (UTC), starts an empty live file and
// keeps the two newest archives. Loggers taken before a rotation keep working:
// they write through a sink that the rotation redirects to the new file, and
// no line is lost or split while the file is swapped.
//
// Threads: every operation is safe from any thread. Writing a line never takes
// the manager's lock (the live-file sink serialises whole lines itself). Lock
// order: the package lock (Init, Get, installing) before a manager's lock.
//
// Errors: "logging manager not initialized" (kErrManagerNotInitialized) for
// rotation and snapshots without a manager; the wrapped file-system errors
// "create tenant log dir: ...", "open log file: ...", "rotate log: ...",
// "reopen log: ...", "create temp file: ...", "open log for snapshot: ...",
// "copy log snapshot: ...".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "logging/logger.h"

namespace orlank::logging {

inline const core::Sentinel kErrManagerNotInitialized{"logging manager not initialized"};

// The rotation threshold RotateIfNeeded applies when given 0 or less.
inline constexpr int64_t kDefaultMaxLogBytes = 5 * 1024 * 1024;
inline constexpr std::string_view kLiveLogName = "orlank.log";
// Archives kept after a rotation.
inline constexpr int kKeptArchives = 2;

class LiveFile;

class Manager {
 public:
  // Installs a manager for tenantID (and agentID) and returns it. With a
  // manager already installed and replace false, returns that one unchanged
  // (its tenant folder stays). With replace true, the old manager's file is
  // closed first. On failure nothing is installed.
  static core::Result<std::shared_ptr<Manager>> Init(std::string_view tenantID, std::string_view agentID,
                                                     bool replace);
  // The installed manager, or nullptr.
  static std::shared_ptr<Manager> Get();

  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The current structured logger (with tenant, agent, run).
  logging::Logger Logger() const;
  // Once per manager: INFO "system info" with os, arch and app_version.
  void LogSystemInfo(std::string_view appVersion);
  // New lines carry agentID (structured attribute and plain prefix).
  void UpdateAgentID(std::string_view agentID);
  // Rotates when the live file has reached maxBytes (kDefaultMaxLogBytes when
  // maxBytes <= 0). Returns the archive path, "" when nothing was rotated, or
  // the size query's error.
  core::Result<std::string> RotateIfNeeded(int64_t maxBytes);
  // Rotates now. Returns the archive path, "" when there was no live file.
  core::Result<std::string> RotateNow();
  // Copies the live file to a new "orlank-log-upload-*.txt" in the system
  // temporary folder and returns its path. The caller deletes it. Lines
  // written during the copy may or may not be in it.
  core::Result<std::string> SnapshotForUpload();

  std::string FilePath() const;
  std::string RunID() const;
  std::string Tenant() const;
  std::string AgentID() const;

  // Uninstalls the installed manager and puts both process-wide loggers back
  // on standard error. Tests only.
  static void ResetForTesting();

 private:
  Manager() = default;
  static core::Result<std::shared_ptr<Manager>> make(std::string_view tenantID, std::string_view agentID);
  void rebuildLocked();
  std::string prefixLocked() const;
  void installIfCurrent();
  void install();

  mutable core::Mutex mu_;
  std::string tenant_;
  std::string agent_;
  std::string runID_;
  std::string baseDir_;
  std::string filePath_;
  std::shared_ptr<LiveFile> file_;      // the live file; rotation swaps its descriptor
  std::shared_ptr<Sink> writer_;        // live file, then standard output
  std::shared_ptr<Handler> baseHandler_;
  logging::Logger slogger_;
  std::once_flag systemInfoOnce_;
};

// m's logger, or the process-wide default when m is null.
logging::Logger LoggerOf(const std::shared_ptr<Manager>& m);
// The installed manager's logger (Manager::Get), or the process-wide default
// when none is installed: the logger of code that is handed none.
logging::Logger ManagerLogger();

// The operating system and processor names this program runs on, as the
// service's log readers know them ("linux", "windows"; "amd64", "arm64").
std::string_view RuntimeOS();
std::string_view RuntimeArch();

}  // namespace orlank::logging
