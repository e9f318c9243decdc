// The agent machine's context, records and events.

export interface Stats {
  filesDone: number;
  filesTodo: number;
  filesTotal: number;
  foldersDone: number;
  foldersTodo: number;
  foldersTotal: number;
}

export interface TaskProgress {
  stage: string;
  step: number;
  steps: number;
  part?: number;
  partTotal?: number;
  extractId?: string;
  message?: string;
  bytes?: number;
  total?: number;
}

export interface CurrentExtract {
  id: string;
  files: number | null;
}

export interface WaitInfo {
  manifestBuilding: boolean;
  manifestProcessing: boolean;
  manifestFoldersProcessed: number | null;
  manifestEntriesProcessed: number | null;
}

export interface SkippedEntry {
  extractId: string;
  path: string;
  reason?: string;
  tenantId?: string;
}

export type HistoryStatus = "in-progress" | "success" | "error";

export interface HistoryEntry {
  id: string;
  files: number | null;
  status: HistoryStatus;
}

export interface AgentContext {
  source: string | undefined;
  sourcePath: string;
  userConfirmedPath: boolean;
  currentAction: string | null;
  stats: Stats | null;
  percentComplete: number;
  taskProgress: TaskProgress | null;
  // The next zip part being packed while the current one uploads; the task
  // progress follows the upload meanwhile.
  packing: TaskProgress | null;
  manifestFinalizedAt: number | null;
  waitInfo: WaitInfo | null;
  currentExtract: CurrentExtract | null;
  extractHistory: HistoryEntry[];
  skipped: SkippedEntry[];
  error: string | null;
  sessionInvalidated: boolean;
  sourceDisconnected: boolean;
  registrationComplete: boolean;
  registrationBlocked: boolean;
}

export const initialContext = (): AgentContext => ({
  source: undefined,
  sourcePath: "",
  userConfirmedPath: false,
  currentAction: null,
  stats: null,
  percentComplete: 0,
  taskProgress: null,
  packing: null,
  manifestFinalizedAt: null,
  waitInfo: null,
  currentExtract: null,
  extractHistory: [],
  skipped: [],
  error: null,
  sessionInvalidated: false,
  sourceDisconnected: false,
  registrationComplete: false,
  registrationBlocked: false,
});

// What the booting state's initialisation hands back.
export interface InitResult {
  source: string | undefined;
  sourcePath: string;
  currentAction: string | null;
  stats: Stats | null;
  taskProgress: TaskProgress | null;
  currentExtract: CurrentExtract | null;
  skipped: SkippedEntry[];
}

// Payloads arrive from the backend untyped; the normalisers make sense of them.
export type AgentEvent =
  | { type: "INSTRUCTION_RECEIVED"; action: unknown; stats?: unknown; extract?: unknown; component_location?: unknown }
  | { type: "STATS_RECEIVED"; payload: unknown }
  | { type: "WAIT_INFO_RECEIVED"; payload: unknown }
  | { type: "PROGRESS_RECEIVED"; payload: unknown }
  | { type: "EXTRACT_RECEIVED"; payload: unknown }
  | { type: "EXTRACT_HISTORY_STARTED"; payload: unknown }
  | { type: "EXTRACT_HISTORY_COMPLETED"; payload: unknown }
  | { type: "SKIPPED_RECEIVED"; payload: unknown }
  | { type: "ERROR_RECEIVED"; message: string }
  | { type: "BLOCKED_RECEIVED"; reason?: string }
  | { type: "SESSION_INVALIDATED" }
  | { type: "SESSION_RECOVERED" }
  | { type: "SOURCE_DISCONNECTED" }
  | { type: "SOURCE_RECONNECTED" }
  | { type: "SESSION_RESET" }
  | { type: "SET_SOURCE"; source?: string }
  | { type: "PATH_CONFIRMED"; path?: string; source?: string }
  | { type: "CHANGE_SOURCE_PATH" }
  | { type: "RETRY_EXTRACT" }
  | {
      type: "REGISTRATION_DONE";
      source?: string;
      action?: unknown;
      stats?: unknown;
      extract?: unknown;
      component_location?: unknown;
    }
  | { type: "REGISTRATION_BLOCKED" };

export type EventOf<T extends AgentEvent["type"]> = Extract<AgentEvent, { type: T }>;
