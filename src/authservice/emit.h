// The events the account service sends to the window and hears from it, and
// the one way it sends them.
//
// Every event of the package goes through safeEmit, the guarded emission of
// shellutil: an event without a live application context (before start-up,
// after shutdown, in a torn-down run) is dropped with a debug line, and an
// emitter that throws is stopped there. Names are the system's own; the page
// and the tests match them exactly.
//
// Stateless; callable from any thread. safeEmit takes no lock, so callers
// decide what they hold while emitting (see service.h).
#pragma once

#include <string>

#include "core/context.h"
#include "core/json.h"
#include "shellutil/emit.h"

namespace orlank::authservice {

// Sign-in and session.
inline constexpr const char* kEventCurrentUserSaved = "auth:current_user_saved";
inline constexpr const char* kEventLogout = "auth:logout";
// Sent by the page when the browser engine goes offline or back online.
inline constexpr const char* kEventNetworkLost = "network:lost";
inline constexpr const char* kEventNetworkRestored = "network:restored";

// Registration.
inline constexpr const char* kEventNoWorkload = "agent:no_workload";
inline constexpr const char* kEventSessionInvalidated = "agent:session_invalidated";

// The service's current instruction.
inline constexpr const char* kEventInstruction = "agent:instruction";
inline constexpr const char* kEventPayload = "gi:payload";
inline constexpr const char* kEventExtract = "agent:extract";
inline constexpr const char* kEventStats = "agent:stats";
inline constexpr const char* kEventWaitInfo = "agent:wait_info";
inline constexpr const char* kEventUploaded = "agent:uploaded";
inline constexpr const char* kEventAgentError = "agent:error";

// Sends one event (no argument) on ctx through the guarded emission.
void safeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name);
// Sends one event with its single argument.
void safeEmit(const shellutil::Emitter& emit, const core::ContextPtr& ctx, const std::string& name,
              core::Json arg);

}  // namespace orlank::authservice
