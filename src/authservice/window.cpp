/*
 * Holds the application context and the listener ids under mu_, and sends the account service's
 * events to the page. The getters return copies, so no lock is held while an event is emitted. Ctx
 * gives null until Set has supplied a context, which callers test before emitting.
 */
#include "authservice/window.h"

#include <utility>

#include "authservice/emit.h"
#include "authservice/events.h"

namespace orlank::authservice {

void Window::Set(const bridge::AppContext& app) {
  core::MutexLock lk(mu_);
  app_ = app;
}

core::ContextPtr Window::Ctx() const {
  core::MutexLock lk(mu_);
  return app_.ctx;
}

bridge::AppContext Window::App() const {
  core::MutexLock lk(mu_);
  return app_;
}

core::ContextPtr Window::EventCtx(const core::ContextPtr& fallback) const {
  // Read once, so the pointer tested is the one returned even if Set runs in between.
  auto w = Ctx();
  return w ? w : fallback;
}

void Window::Emit(const core::ContextPtr& ctx, const std::string& name) const { safeEmit(emit_, ctx, name); }

void Window::Emit(const core::ContextPtr& ctx, const std::string& name, core::Json arg) const {
  safeEmit(emit_, ctx, name, std::move(arg));
}

// Events go out in the order of parts. With {kAction, kStats} and no Stats in the response, only
// kEventInstruction is sent.
void Window::Announce(const core::ContextPtr& ctx, const authclient::AgentInstructionResponse& in,
                      std::initializer_list<Part> parts) const {
  for (Part p : parts) {
    switch (p) {
      case Part::kPayload:
        Emit(ctx, kEventPayload, core::Json(in));
        break;
      case Part::kAction:
        Emit(ctx, kEventInstruction, in.Action);
        break;
      case Part::kExtract:
        if (in.Extract) Emit(ctx, kEventExtract, core::Json(*in.Extract));
        break;
      case Part::kStats:
        if (in.Stats) Emit(ctx, kEventAgentStats, core::Json(*in.Stats));
        break;
      case Part::kWaitInfo:
        if (in.WaitInfo) Emit(ctx, kEventWaitInfo, core::Json(*in.WaitInfo));
        break;
    }
  }
}

void Window::AddListener(uint64_t id) {
  core::MutexLock lk(mu_);
  listenerIDs_.push_back(id);
}

std::vector<uint64_t> Window::TakeListeners() {
  std::vector<uint64_t> out;
  core::MutexLock lk(mu_);
  // The swap empties the member, so each id is handed out once and a second call gets none.
  out.swap(listenerIDs_);
  return out;
}

}  // namespace orlank::authservice
