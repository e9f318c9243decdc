/*
 * Events pass through a guard that checks context and emitter, then calls the emitter inside a try
 * block. The shell's emitter sits in one mutex-guarded slot, looked up afresh on each forwarded
 * event.
 */
#include "shellutil/emit.h"

#include <exception>

#include "core/mutex.h"
#include "logging/logger.h"

namespace orlank::shellutil {
namespace {

core::Mutex gMu;
Emitter gShell;

}  // namespace

void SafeEmitWith(const core::ContextPtr& ctx, const Emitter& emit, const std::string& name,
                  const EventArgs& args) {
  auto log = logging::Default();
  if (!ctx) {
    log.Debug("SafeEmit skipped due to nil context", {{"event", name}});
    return;
  }
  if (auto err = ctx->Err()) {
    log.Debug("SafeEmit skipped due to canceled context", {{"event", name}, {"error", *err}});
    return;
  }
  // A ShellEmitter() result passes this test even before a shell is installed; the forwarder then
  // drops the event without a log line.
  if (!emit) {
    log.Debug("SafeEmit skipped due to nil emitter", {{"event", name}});
    return;
  }
  try {
    emit(ctx, name, args);
  } catch (const std::exception& e) {
    log.Warn("SafeEmit recovered from panic", {{"event", name}, {"panic", e.what()}});
  } catch (...) {
    log.Warn("SafeEmit recovered from panic", {{"event", name}, {"panic", "unknown exception"}});
  }
}

Emitter ShellEmitter() {
  // A forwarding emitter, so packages that copied it early still reach the
  // shell installed later.
  return [](const core::ContextPtr& ctx, const std::string& name, const EventArgs& args) {
    Emitter e;
    {
      // Copying under the lock lets the emitter run with gMu released, so it may emit again or
      // replace itself.
      core::MutexLock lk(gMu);
      e = gShell;
    }
    if (e) e(ctx, name, args);
  };
}

// An empty e uninstalls the shell; a call that already copied the old emitter may still run it
// afterwards.
void SetShellEmitter(Emitter e) {
  core::MutexLock lk(gMu);
  gShell = std::move(e);
}

}  // namespace orlank::shellutil
