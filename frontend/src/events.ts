// Every event name that crosses the bridge, in one place. Modules use these
// constants, never literals; tests/e2e/check-events.mjs checks that each name
// the backend declares in its events.h headers is listed here.

// Sign-in and session.
export const AUTH_ERROR = "auth:error";
export const AUTH_CURRENT_USER_SAVED = "auth:current_user_saved";
export const AUTH_LOGOUT = "auth:logout";
export const AUTH_SIGNIN_LOST = "auth:signin_lost";

// Registration and the service's instruction.
export const AGENT_NO_WORKLOAD = "agent:no_workload";
export const AGENT_SESSION_INVALIDATED = "agent:session_invalidated";
export const AGENT_INSTRUCTION = "agent:instruction";
export const GI_PAYLOAD = "gi:payload";
export const AGENT_EXTRACT = "agent:extract";
export const AGENT_WAIT_INFO = "agent:wait_info";
export const AGENT_STATS = "agent:stats";
export const AGENT_UPLOADED = "agent:uploaded";
export const AGENT_ERROR = "agent:error";

// Instruction poller.
export const GI_SCHEDULED = "gi:scheduled";
export const GI_SENT = "gi:sent";
export const GI_STOPPED = "gi:stopped";
export const GI_PAUSED = "gi:paused";
export const GI_RESUMED = "gi:resumed";

// Supervisor and work runner.
export const AGENT_BLOCKED = "agent:blocked";
export const AGENT_ORCHESTRATOR_STARTING = "agent:orchestrator:starting";
export const AGENT_ORCHESTRATOR_STARTED = "agent:orchestrator:started";
export const AGENT_ORCHESTRATOR_START_FAILED = "agent:orchestrator:start_failed";
export const AGENT_SOURCE_DISCONNECTED = "agent:source_disconnected";

// Folder scan.
export const SCAN_PROGRESS = "scan:progress";
export const SCAN_UNSAFE_PATH = "scan:unsafe_path";
export const SCAN_LARGE_FILE = "scan:large_file";

// Uploads.
export const AGENT_PRESIGN_SUCCESS = "agent:presign:success";
export const AGENT_LIST_NOT_IMPLEMENTED = "agent:list:not-implemented";
export const AGENT_PROGRESS = "agent:progress";
export const AGENT_EXTRACT_START = "agent:extract:start";
export const AGENT_EXTRACT_COMPLETED = "agent:extract:completed";
export const AGENT_EXTRACT_SKIPPED = "agent:extract:skipped";

// Updates.
export const UPDATE_AVAILABLE = "update:available";
export const UPDATE_ERROR = "update:error";

// Sent by the page itself.
export const NETWORK_LOST = "network:lost";
export const NETWORK_RESTORED = "network:restored";
export const AGENTS_REFRESH = "agents:refresh";
export const TOAST_ERROR = "toast:error";
export const TOAST_SUCCESS = "toast:success";
export const TOAST_WARNING = "toast:warning";
export const WAIT_OVERLAY_TOGGLE = "waitOverlay:toggle";

export const ALL_EVENTS: readonly string[] = [
  AUTH_ERROR,
  AUTH_CURRENT_USER_SAVED,
  AUTH_LOGOUT,
  AGENT_NO_WORKLOAD,
  AGENT_SESSION_INVALIDATED,
  AGENT_INSTRUCTION,
  GI_PAYLOAD,
  AGENT_EXTRACT,
  AGENT_WAIT_INFO,
  AGENT_STATS,
  AGENT_UPLOADED,
  AGENT_ERROR,
  GI_SCHEDULED,
  GI_SENT,
  GI_STOPPED,
  GI_PAUSED,
  GI_RESUMED,
  AGENT_BLOCKED,
  AGENT_ORCHESTRATOR_STARTING,
  AGENT_ORCHESTRATOR_STARTED,
  AGENT_ORCHESTRATOR_START_FAILED,
  AGENT_SOURCE_DISCONNECTED,
  SCAN_PROGRESS,
  SCAN_UNSAFE_PATH,
  SCAN_LARGE_FILE,
  AGENT_PRESIGN_SUCCESS,
  AGENT_LIST_NOT_IMPLEMENTED,
  AGENT_PROGRESS,
  AGENT_EXTRACT_START,
  AGENT_EXTRACT_COMPLETED,
  AGENT_EXTRACT_SKIPPED,
  UPDATE_AVAILABLE,
  UPDATE_ERROR,
  NETWORK_LOST,
  NETWORK_RESTORED,
  AGENTS_REFRESH,
  TOAST_ERROR,
  TOAST_SUCCESS,
  TOAST_WARNING,
  WAIT_OVERLAY_TOGGLE,
];
