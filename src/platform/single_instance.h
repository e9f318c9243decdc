// The single-instance lock: one running agent per user and app-data folder,
// later launches hand their arguments to it.
//
// The lock is an abstract-namespace Unix socket named from the lock id, the
// user id and a hash of the resolved app-data folder (core::AppDataDir, links
// resolved when it exists), so it vanishes with its process: a crashed first
// instance never leaves a stale lock behind. Agents that keep their settings
// in different folders (a test's, the demo's, the user's own) are separate
// instances and never receive each other's arguments; a launch with the same
// folder, by whatever path, hands over. AcquireOrHandOver either binds the name (this
// process is the instance) or connects to the holder, sends the launch's
// arguments (without the program path) and working directory as one JSON
// document {"args": [...], "workingDirectory": "..."}, waits for its "ok" and
// reports that the hand-over happened; the caller then exits.
//
// Abstract sockets carry no file permissions, so both ends check the peer's
// user id (SO_PEERCRED): a hand-over from another user is dropped, and a
// launch never hands its arguments (which may hold a sign-in code) to a socket
// another user holds.
//
// Windows: a named mutex in the session's namespace holds the lock and a
// named pipe ("\\.\pipe\<name>", created with FILE_FLAG_FIRST_PIPE_INSTANCE
// and refusing remote clients) carries the same JSON message and answer. The
// name is built from the lock id, the user's SID and the same app-data hash.
// A launch hands over only to a pipe whose server process runs as the same
// user; the mutex is released by the system when its holder ends.
//
// The lock is owned by the shell. Serve may be called once; the callback runs
// on the lock's own task, one hand-over after the other. The destructor stops
// that task and releases the name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task_group.h"

namespace orlank::platform {

struct SecondInstanceData {
  std::vector<std::string> args;  // without the program path
  std::string workingDirectory;
};

struct SingleInstanceOptions {
  // How long a launch waits for the running instance's answer, and how long
  // the instance waits for a launch's message.
  std::chrono::milliseconds ioTimeout{5000};
};

// The message a launch sends, one line: {"args": [...], "workingDirectory":
// "..."} and "\n". DecodeHandOver answers nullopt for a line that is not that
// document (missing fields stay empty).
std::string EncodeHandOver(const SecondInstanceData& data);
std::optional<SecondInstanceData> DecodeHandOver(std::string_view line);

class SingleInstanceLock;

struct AcquireResult {
  std::unique_ptr<SingleInstanceLock> lock;  // set when this process holds the lock
  bool handedOver = false;                   // set when another instance took `mine`
};

// The abstract socket name (on Windows, the mutex and pipe name) used for id,
// the current user and the current app-data folder (without the leading NUL
// byte), for diagnostics and tests.
// The folder is read from the environment at each call.
std::string SingleInstanceName(const std::string& id);

// The app-data hash of those names: 16 hex digits of the SHA-256 of the
// resolved app-data folder, read from the environment at each call. Also
// names the agent's work folder (work_dir.h).
std::string AppDataScope();

core::Result<AcquireResult> AcquireOrHandOver(const std::string& id, const SecondInstanceData& mine,
                                              SingleInstanceOptions opts = {});

class SingleInstanceLock {
 public:
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Starts accepting hand-overs.
  void Serve(std::function<void(SecondInstanceData)> onHandOver);
  const std::string& Name() const { return name_; }

 private:
  friend core::Result<AcquireResult> AcquireOrHandOver(const std::string&,
                                                       const SecondInstanceData&,
                                                       SingleInstanceOptions);
#ifdef _WIN32
  SingleInstanceLock(void* mutex, void* firstPipe, std::string name, SingleInstanceOptions opts);
  void acceptLoop(std::function<void(SecondInstanceData)> onHandOver);
  void handle(void* pipe, const std::function<void(SecondInstanceData)>& onHandOver);

  void* mutex_;
  void* pipe_;  // the next instance to accept on
  void* stop_;  // an event set by the destructor
#else
  SingleInstanceLock(int fd, std::string name, SingleInstanceOptions opts);
  void acceptLoop(std::function<void(SecondInstanceData)> onHandOver);
  void handle(int conn, const std::function<void(SecondInstanceData)>& onHandOver);

  int fd_;
  int wake_[2] = {-1, -1};
#endif
  std::string name_;
  SingleInstanceOptions opts_;
  bool serving_ = false;
  core::TaskGroup tasks_;
};

}  // namespace orlank::platform
