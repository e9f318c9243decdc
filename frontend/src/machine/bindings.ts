// Which machine events each backend event becomes (AgentStateProvider
// subscribes to every name listed here).
import * as E from "../events";
import { isObject } from "./normalize";
import type { AgentEvent } from "./types";

export const START_FAILED_FALLBACK = "Failed to start extraction. Please retry.";

export const BACKEND_BINDINGS: Record<string, (payload: unknown) => AgentEvent[]> = {
  [E.AGENT_INSTRUCTION]: (p) => [{ type: "INSTRUCTION_RECEIVED", action: p }, { type: "SESSION_RECOVERED" }],
  [E.AGENT_STATS]: (p) => [{ type: "STATS_RECEIVED", payload: p }],
  [E.AGENT_WAIT_INFO]: (p) => [{ type: "WAIT_INFO_RECEIVED", payload: p }],
  [E.AGENT_PROGRESS]: (p) => [{ type: "PROGRESS_RECEIVED", payload: p }],
  [E.AGENT_EXTRACT]: (p) => [{ type: "EXTRACT_RECEIVED", payload: p }],
  [E.AGENT_EXTRACT_START]: (p) => [
    { type: "EXTRACT_RECEIVED", payload: p },
    { type: "EXTRACT_HISTORY_STARTED", payload: p },
  ],
  [E.AGENT_EXTRACT_COMPLETED]: (p) => [{ type: "EXTRACT_HISTORY_COMPLETED", payload: p }],
  [E.AGENT_EXTRACT_SKIPPED]: (p) => [{ type: "SKIPPED_RECEIVED", payload: p }],
  [E.AGENT_ERROR]: (p) => [{ type: "ERROR_RECEIVED", message: typeof p === "string" ? p : String(p ?? "") }],
  [E.AGENT_ORCHESTRATOR_START_FAILED]: (p) => [
    {
      type: "ERROR_RECEIVED",
      message: isObject(p) && typeof p.error === "string" && p.error ? p.error : START_FAILED_FALLBACK,
    },
  ],
  [E.AGENT_BLOCKED]: (p) => [
    isObject(p) && typeof p.reason === "string" ? { type: "BLOCKED_RECEIVED", reason: p.reason } : { type: "BLOCKED_RECEIVED" },
  ],
  [E.AGENT_SESSION_INVALIDATED]: () => [{ type: "SESSION_INVALIDATED" }],
  [E.AGENT_SOURCE_DISCONNECTED]: () => [{ type: "SOURCE_DISCONNECTED" }],
  [E.AGENT_ORCHESTRATOR_STARTED]: () => [{ type: "SOURCE_RECONNECTED" }],
  [E.AUTH_LOGOUT]: () => [{ type: "SESSION_RESET" }],
};
