#include "agent/events.h"

#include "core/mutex.h"


namespace orlank::agent {
namespace {

core::Mutex gMu;
shellutil::Emitter& emitter() {
  static shellutil::Emitter e = shellutil::ShellEmitter();
  return e;
}

}  // namespace

shellutil::Emitter SetEventEmitter(shellutil::Emitter e) {
  core::MutexLock lk(gMu);
  std::swap(emitter(), e);
  return e;
}

void emitEvent(const core::ContextPtr& ctx, const std::string& name, const shellutil::EventArgs& args) {
  shellutil::Emitter e;
  {
    core::MutexLock lk(gMu);
    e = emitter();
  }
  shellutil::SafeEmitWith(ctx, e, name, args);
}

}  // namespace orlank::agent
