/*
 * Chooses the emitter for each event and sends it through the guarded call. A sink with its own
 * emitter uses that; a default one looks up the shared package emitter, which gMu protects and
 * SetEventEmitter can swap at run time.
 */
#include "agent/events.h"

#include "core/mutex.h"
#include "shellutil/events.h"

namespace orlank::agent {
namespace {

core::Mutex gMu;
shellutil::Emitter& emitter() {
  static shellutil::Emitter e = shellutil::ShellEmitter();
  return e;
}

// Returns a copy, so the lock is released before the event is sent.
shellutil::Emitter packageEmitter() {
  core::MutexLock lk(gMu);
  return emitter();
}

}  // namespace

shellutil::Emitter SetEventEmitter(shellutil::Emitter e) {
  core::MutexLock lk(gMu);
  std::swap(emitter(), e);
  return e;
}

void EventSink::Emit(const core::ContextPtr& ctx, const std::string& name, const shellutil::EventArgs& args) const {
  if (emit_) {
    shellutil::SafeEmitWith(ctx, emit_, name, args);
    return;
  }
  shellutil::SafeEmitWith(ctx, packageEmitter(), name, args);
}

void EventSink::Progress(const core::ContextPtr& ctx, const progress::Payload& p) const {
  // Default progress bypasses the package emitter, so SetEventEmitter does not redirect it.
  if (!emit_) {
    progress::Emit(ctx, p);
    return;
  }
  shellutil::SafeEmitWith(ctx, emit_, shellutil::kEventAgentProgress, {p.ToJSON()});
}

void EventSink::ExtractCompleted(const core::ContextPtr& ctx, const std::string& extractID, int64_t files) const {
  if (extractID.empty() || !ctx) return;
  core::Json j = core::Json::object();
  j["id"] = extractID;
  // Zero is still sent as "files": 0; a negative count leaves the key out.
  if (files >= 0) j["files"] = files;
  Emit(ctx, kEventExtractCompleted, {std::move(j)});
}

}  // namespace orlank::agent
