// The events the account service sends to the window and the ones it hears
// from the page. Names shared with other packages are in shellutil/events.h.
#pragma once

#include "shellutil/events.h"

namespace orlank::hub {

using shellutil::kEventAgentError;
using shellutil::kEventAgentStats;
using shellutil::kEventScanProgress;
using shellutil::kEventSourceDisconnected;

// Sign-in and session.
inline constexpr char kEventCurrentUserSaved[] = "auth:current_user_saved";
inline constexpr char kEventLogout[] = "auth:logout";
// A request met a 401 the refresh could not renew: the page checks the
// sign-in again (signed out when the service refused the refresh token).
inline constexpr char kEventSignInLost[] = "auth:signin_lost";
// Sent by the page when the browser engine goes offline or back online.
inline constexpr char kEventNetworkLost[] = "network:lost";
inline constexpr char kEventNetworkRestored[] = "network:restored";

// Registration.
inline constexpr char kEventNoWorkload[] = "agent:no_workload";
inline constexpr char kEventSessionInvalidated[] = "agent:session_invalidated";

// The service's current instruction.
inline constexpr char kEventInstruction[] = "agent:instruction";
inline constexpr char kEventPayload[] = "gi:payload";
inline constexpr char kEventExtract[] = "agent:extract";
inline constexpr char kEventWaitInfo[] = "agent:wait_info";
inline constexpr char kEventUploaded[] = "agent:uploaded";

// The instruction poller's schedule and state.
inline constexpr char kEventPollScheduled[] = "gi:scheduled";
inline constexpr char kEventPollSent[] = "gi:sent";
inline constexpr char kEventPollStopped[] = "gi:stopped";
inline constexpr char kEventPollPaused[] = "gi:paused";
inline constexpr char kEventPollResumed[] = "gi:resumed";

// The supervisor: work that waits for a folder, and work-runner starts.
inline constexpr char kEventBlocked[] = "agent:blocked";
inline constexpr char kEventOrchestratorStarting[] = "agent:orchestrator:starting";
inline constexpr char kEventOrchestratorStarted[] = "agent:orchestrator:started";
inline constexpr char kEventOrchestratorStartFailed[] = "agent:orchestrator:start_failed";

// Upload URLs and the agent list.
inline constexpr char kEventPresignSuccess[] = "agent:presign:success";
inline constexpr char kEventListNotImplemented[] = "agent:list:not-implemented";

// The prepared-manifest scan's findings.
inline constexpr char kEventScanUnsafePath[] = "scan:unsafe_path";
inline constexpr char kEventScanLargeFile[] = "scan:large_file";

}  // namespace orlank::hub
