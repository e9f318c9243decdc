#include "agent/events.h"

#include <mutex>

namespace orlank::agent {
namespace {

std::mutex gMu;
shellutil::Emitter& emitter() {
  static shellutil::Emitter e = shellutil::ShellEmitter();
  return e;
}

}  // namespace

shellutil::Emitter SetEventEmitter(shellutil::Emitter e) {
  std::lock_guard lk(gMu);
  std::swap(emitter(), e);
  return e;
}

void emitEvent(const core::ContextPtr& ctx, const std::string& name, const shellutil::EventArgs& args) {
  shellutil::Emitter e;
  {
    std::lock_guard lk(gMu);
    e = emitter();
  }
  shellutil::SafeEmitWith(ctx, e, name, args);
}

}  // namespace orlank::agent
