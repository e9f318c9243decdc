/*
 * Sends the service's events through one emitter and keeps the application context and listener
 * IDs under mu_. Ctx and App return copies, so the lock is already released when an event goes
 * out. Announce emits on the context it is given, AnnounceSignInLost on the stored one.
 */
#include "hub/window.h"

#include <utility>

#include "hub/emit.h"
#include "hub/events.h"
#include "logging/logger.h"

namespace orlank::hub {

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
  // One read serves both test and result, so a concurrent Set cannot slip between them.
  auto w = Ctx();
  return w ? w : fallback;
}

void Window::Emit(const core::ContextPtr& ctx, const std::string& name) const { SafeEmit(emit_, ctx, name); }

void Window::Emit(const core::ContextPtr& ctx, const std::string& name, core::Json arg) const {
  SafeEmit(emit_, ctx, name, std::move(arg));
}

void Window::AnnounceSignInLost(const std::string& where) const {
  logging::Default().Warn("request unauthorized and the sign-in could not be renewed", {{"where", where}});
  // Before Set there is no context: the warning is logged, but no event sent.
  if (auto ctx = Ctx()) Emit(ctx, kEventSignInLost);
}

void Window::Announce(const core::ContextPtr& ctx, const serviceapi::AgentInstructionResponse& in,
                      std::initializer_list<Part> parts) const {
  // A listed part the instruction lacks is passed over: {kAction, kStats} without statistics sends
  // only the action.
  for (Part p : parts) {
    switch (p) {
      case Part::kPayload:
        Emit(ctx, kEventPayload, core::Json(in));
        break;
      case Part::kAction:
        Emit(ctx, kEventInstruction, in.action);
        break;
      case Part::kExtract:
        if (in.extract) Emit(ctx, kEventExtract, core::Json(*in.extract));
        break;
      case Part::kStats:
        if (in.stats) Emit(ctx, kEventAgentStats, core::Json(*in.stats));
        break;
      case Part::kWaitInfo:
        if (in.waitInfo) Emit(ctx, kEventWaitInfo, core::Json(*in.waitInfo));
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
  // Swapping under the lock hands out each added ID once; a second call gets only those added
  // since.
  out.swap(listenerIDs_);
  return out;
}

}  // namespace orlank::hub
