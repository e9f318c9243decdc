// Window: the account service's way to the page. It keeps the application
// context the shell hands over at start-up, the IDs of the service's event
// listeners, and sends every event of the service, among them the one place
// that announces an instruction (Announce).
//
// Owner: Service, which makes it first and drops it last; every other unit
// holds a plain pointer to it.
//
// Threads: all operations may be called from any thread. One lock, mu_,
// guards the context and the listener IDs; it is a leaf, never held while
// emitting (the shell delivers events to listeners on tasks of their own, so
// no emission calls back into the service synchronously).
//
// Errors: none are returned. An event without a live application context
// (before start-up, after shutdown) is dropped by SafeEmit with a debug line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "serviceapi/records.h"
#include "bridge/runtime.h"
#include "core/context.h"
#include "core/json.h"
#include "core/mutex.h"
#include "shellutil/emit.h"

namespace orlank::hub {

class Window {
 public:
  explicit Window(shellutil::Emitter emit) : emit_(std::move(emit)) {}

  // Records the application context (once, at start-up).
  void Set(const bridge::AppContext& app);
  // The application context of events; null before Set.
  core::ContextPtr Ctx() const;
  bridge::AppContext App() const;
  // Ctx(), else `fallback`.
  core::ContextPtr EventCtx(const core::ContextPtr& fallback) const;

  void Emit(const core::ContextPtr& ctx, const std::string& name) const;
  void Emit(const core::ContextPtr& ctx, const std::string& name, core::Json arg) const;

  // The parts of an instruction's announcement, each one event.
  enum class Part {
    kPayload,   // "gi:payload" with the whole instruction
    kAction,    // "agent:instruction" with the action
    kExtract,   // "agent:extract", when the instruction names an extract
    kStats,     // "agent:stats", when it carries statistics
    kWaitInfo,  // "agent:wait_info", when it carries wait information
  };
  // Sends the parts in the order given: each road announces its own subset
  // in the order the page has always heard it.
  void Announce(const core::ContextPtr& ctx, const serviceapi::AgentInstructionResponse& in,
                std::initializer_list<Part> parts) const;
  // A request (`where`: "poll", "presign", ...) met a 401 the sign-in could
  // not renew: logs it and sends "auth:signin_lost", so the page checks the
  // sign-in. The registration is not touched.
  void AnnounceSignInLost(const std::string& where) const;

  // The service's event listeners, removed by the shutdown.
  void AddListener(uint64_t id);
  std::vector<uint64_t> TakeListeners();

 private:
  const shellutil::Emitter emit_;
  mutable core::Mutex mu_;
  bridge::AppContext app_ GUARDED_BY(mu_);
  std::vector<uint64_t> listenerIDs_ GUARDED_BY(mu_);
};

}  // namespace orlank::hub
