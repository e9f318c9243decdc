/*
 * Makes one process the holder of a named mutex and lets later ones pass their SecondInstanceData
 * to it over a named pipe. AcquireOrHandOver uses one name, built from the id, the user's SID and
 * the app-data folder, for both. The holder gets a SingleInstanceLock that takes over both
 * handles; once Serve is called, a background task accepts one client at a time, reads one line
 * and answers with one. Each end compares the SID of the other's process with its own before it
 * reads or writes a message.
 */
#include <windows.h>

#include <sddl.h>

#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/path.h"
#include "core/strings.h"
#include "core/winapi.h"
#include "logging/logger.h"
#include "platform/single_instance.h"

namespace orlank::platform {
namespace {

// A failed attempt sleeps 20 ms after waiting up to about 100 ms for the pipe, so 50 attempts take
// between roughly 1 and 6 seconds.
constexpr int kAttempts = 50;
constexpr size_t kMaxMessage = 1 << 20;

// The SID of a process's user as text ("S-1-5-21-..."); "" when unknown.
std::string userSidOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return "";
  DWORD len = 0;
  // This call is expected to fail: without a buffer it only stores the needed size in len.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  std::string out;
  if (len > 0 && GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = core::win::Narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// The path is made absolute, then lower-cased, then hashed, so different spellings give the same
// scope. Eight digest bytes give 16 hex digits, which keeps the pipe and folder names short.
std::string appDataScopeOf() {
  std::string resolved;
  if (auto dir = core::AppDataDir()) {
    resolved = core::AbsPath(*dir).value_or(*dir);
    // One folder by any spelling: Windows paths are case-insensitive.
    std::wstring w = core::win::Widen(resolved);
    CharLowerBuffW(w.data(), static_cast<DWORD>(w.size()));
    resolved = core::win::Narrow(w);
  }
  auto digest = core::Sha256(resolved);
  return core::HexEncode(std::span<const uint8_t>(digest.data(), 8));
}

std::wstring pipePath(const std::string& name) { return L"\\\\.\\pipe\\" + core::win::Widen(name); }

// With first set, creation fails when a pipe of this name already exists, instead of adding an
// instance to it. Byte mode keeps no message boundaries, so the line feed marks the end of a
// message.
HANDLE createPipe(const std::string& name, bool first) {
  return CreateNamedPipeW(
      pipePath(name).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

// Overlapped I/O on h that gives up after timeout or when stop is set.
bool waitIO(HANDLE h, OVERLAPPED& ov, DWORD& done, std::chrono::milliseconds timeout, HANDLE stop) {
  HANDLE events[2] = {ov.hEvent, stop};
  DWORD r = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE,
                                   static_cast<DWORD>(timeout.count()));
  if (r != WAIT_OBJECT_0) {
    // CancelIo only requests the cancellation, and only for I/O started by this thread. The
    // blocking GetOverlappedResult then waits until the system no longer uses ov and the caller's
    // buffer, which both live on the stack.
    CancelIo(h);
    GetOverlappedResult(h, &ov, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, &done, FALSE) != 0;
}

// The timeout applies to each WriteFile, not to the message as a whole; readLine treats its reads
// the same way.
bool writeAll(HANDLE h, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD put = 0;
    bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, &ov) ||
              (GetLastError() == ERROR_IO_PENDING && waitIO(h, ov, put, timeout, nullptr));
    if (ok && put == 0) ok = GetOverlappedResult(h, &ov, &put, FALSE) != 0;
    CloseHandle(ov.hEvent);
    if (!ok) return false;
    data.remove_prefix(put);
  }
  return true;
}

// Reads up to the first "\n" (not included).
core::Result<std::string> readLine(HANDLE h, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    bool ok = ReadFile(h, buf, sizeof buf, &got, &ov) ||
              (GetLastError() == ERROR_IO_PENDING && waitIO(h, ov, got, timeout, nullptr));
    if (ok && got == 0) ok = GetOverlappedResult(h, &ov, &got, FALSE) != 0;
    CloseHandle(ov.hEvent);
    if (!ok || got == 0)
      return core::Fail("pipe closed or timed out before the end of the message");
    out.append(buf, got);
    // The search comes before the size check, so a line that ends in the chunk crossing
    // kMaxMessage is still accepted. Anything after the line feed is dropped.
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > kMaxMessage) return core::Fail("message too large");
  }
}

}  // namespace

std::string AppDataScope() { return appDataScopeOf(); }

std::string SingleInstanceName(const std::string& id) {
  return "orlank-" + id + "-" + userSidOf(GetCurrentProcess()) + "-" + appDataScopeOf();
}

core::Result<AcquireResult> AcquireOrHandOver(const std::string& id, const SecondInstanceData& mine,
                                              SingleInstanceOptions opts) {
  std::string name = SingleInstanceName(id);
  std::wstring mutexName = L"Local\\" + core::win::Widen(name);
  // Creates the mutex or opens the existing one without taking ownership, so both cases are
  // decided by the wait in the loop.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName.c_str());
  if (mutex == nullptr) {
    return core::Fail(
        core::Errorf("single-instance mutex: {}", core::win::Win32Message(GetLastError())));
  }
  std::string me = userSidOf(GetCurrentProcess());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    DWORD w = WaitForSingleObject(mutex, 0);
    // An abandoned mutex means its owner ended without releasing it; ownership still passes to
    // this thread. Because every attempt tests the mutex again, this process takes over when the
    // holder ends during the loop.
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
      HANDLE pipe = createPipe(name, true);
      if (pipe == INVALID_HANDLE_VALUE) {
        // The error code is saved first, since the clean-up calls may overwrite it.
        DWORD e = GetLastError();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        return core::Fail(core::Errorf("single-instance pipe: {}", core::win::Win32Message(e)));
      }
      AcquireResult r;
      r.lock.reset(new SingleInstanceLock(mutex, pipe, name, opts));
      return r;
    }
    // Another instance holds the lock: hand the arguments over.
    HANDLE pipe = CreateFileW(pipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      // Its pipe is busy or not there yet (or it is ending): try again.
      WaitNamedPipeW(pipePath(name).c_str(), 100);
      // WaitNamedPipeW returns at once when no such pipe exists, so the sleep keeps the loop from
      // using up its attempts immediately. A successful wait reserves nothing, hence the new
      // CreateFileW.
      Sleep(20);
      continue;
    }
    ULONG serverPid = 0;
    std::string server;
    if (GetNamedPipeServerProcessId(pipe, &serverPid)) {
      if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid)) {
        server = userSidOf(p);
        CloseHandle(p);
      }
    }
    // Checked before the arguments are written. The empty test matters because two failed lookups
    // would otherwise compare as equal.
    if (server.empty() || server != me) {
      CloseHandle(pipe);
      CloseHandle(mutex);
      return core::Fail("single-instance lock: the pipe is served by another user's process");
    }
    bool sent = writeAll(pipe, EncodeHandOver(mine), opts.ioTimeout);
    auto answer = sent ? readLine(pipe, opts.ioTimeout)
                       : core::Result<std::string>(core::Fail("write failed"));
    CloseHandle(pipe);
    CloseHandle(mutex);
    if (!answer) return core::Fail(core::Wrap("hand over to the running instance", answer.error()));
    if (*answer != "ok")
      return core::Failf("hand over to the running instance: answered {}", core::Quote(*answer));
    AcquireResult r;
    r.handedOver = true;
    return r;
  }
  CloseHandle(mutex);
  return core::Fail("single-instance lock: the running instance does not answer");
}

SingleInstanceLock::SingleInstanceLock(void* mutex, void* firstPipe, std::string name,
                                       SingleInstanceOptions opts)
    : mutex_(mutex),
      pipe_(firstPipe),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      name_(std::move(name)),
      opts_(opts) {}

SingleInstanceLock::~SingleInstanceLock() {
  SetEvent(stop_);
  // The task uses pipe_ and stop_, so it must end before they are closed. A hand-over in progress
  // does not watch stop_ and runs to its end first.
  tasks_.Wait();
  if (pipe_ != INVALID_HANDLE_VALUE && pipe_ != nullptr) CloseHandle(pipe_);
  CloseHandle(stop_);
  // The mutex is owned by the thread that acquired it; closing the last
  // handle frees the name either way.
  CloseHandle(mutex_);
}

void SingleInstanceLock::Serve(std::function<void(SecondInstanceData)> onHandOver) {
  if (serving_) return;
  serving_ = true;
  tasks_.Go([this, fn = std::move(onHandOver)] { acceptLoop(fn); }, "single-instance lock");
}

void SingleInstanceLock::acceptLoop(std::function<void(SecondInstanceData)> onHandOver) {
  for (;;) {
    HANDLE pipe = pipe_;
    if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) return;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(pipe, &ov) != 0;
    DWORD e = connected ? 0 : GetLastError();
    // The client connected before ConnectNamedPipe was called, for example between
    // AcquireOrHandOver and Serve.
    if (!connected && e == ERROR_PIPE_CONNECTED) connected = true;
    if (!connected && e == ERROR_IO_PENDING) {
      HANDLE events[2] = {ov.hEvent, stop_};
      DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) {
        CancelIo(pipe);
        DWORD ignored = 0;
        GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        CloseHandle(ov.hEvent);
        return;
      }
      DWORD ignored = 0;
      connected = GetOverlappedResult(pipe, &ov, &ignored, FALSE) != 0;
    }
    CloseHandle(ov.hEvent);
    // When a client and the stop event arrive together, the wait reports the client, so stop_ is
    // tested again before it is handled.
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return;
    if (connected) handle(pipe, onHandOver);
    // Frees the same pipe instance for the next client; until then others find it busy and retry.
    DisconnectNamedPipe(pipe);
  }
}

void SingleInstanceLock::handle(void* pipe,
                                const std::function<void(SecondInstanceData)>& onHandOver) {
  ULONG clientPid = 0;
  std::string client;
  if (GetNamedPipeClientProcessId(pipe, &clientPid)) {
    if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, clientPid)) {
      client = userSidOf(p);
      CloseHandle(p);
    }
  }
  if (client.empty() || client != userSidOf(GetCurrentProcess())) {
    logging::Default().Warn("single-instance hand-over from another user refused");
    return;
  }
  auto msg = readLine(pipe, opts_.ioTimeout);
  if (!msg) {
    logging::Default().Warn("single-instance hand-over failed", {{"error", msg.error()}});
    return;
  }
  auto data = DecodeHandOver(*msg);
  if (!data) {
    logging::Default().Warn("single-instance hand-over malformed");
    (void)writeAll(pipe, "error\n", opts_.ioTimeout);
    return;
  }
  (void)writeAll(pipe, "ok\n", opts_.ioTimeout);
  // Disconnecting discards unread data, so this waits until the client has read the answer. "ok"
  // means decoded, not processed: the callback runs afterwards, and the next client waits until it
  // returns.
  FlushFileBuffers(pipe);
  onHandOver(std::move(*data));
}

}  // namespace orlank::platform
