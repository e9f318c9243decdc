// The machine's context changes as pure functions: (context, event) -> the
// fields that change. actions.ts turns them into machine actions.
import {
  actionOf,
  appendSkipped,
  historyCompleted,
  historyErrored,
  historyStarted,
  mergeProgress,
  normalizeExtract,
  normalizeProgress,
  normalizeSkipped,
  normalizeStats,
  normalizeWaitInfo,
  percentOf,
} from "./normalize";
import { initialContext, type AgentContext, type EventOf, type InitResult, type TaskProgress } from "./types";

type Patch = Partial<AgentContext>;

export const CABINET = "filecabinetcs";
export const MISSING_SOURCE_PATH = "missing_source_path";
export const BLOCKED_TEXT = "Extraction is currently blocked.";
export const START_FAILED_TEXT = "Failed to start extraction";

// What "gi:payload" carries for each instruction taken in.
export interface InstructionPayload {
  action: string | null;
  stats: AgentContext["stats"];
  extract: AgentContext["currentExtract"];
}

function cabinetPath(source: string | undefined, location: unknown): Patch {
  if (source === CABINET && typeof location === "string" && location !== "") {
    return { sourcePath: location, userConfirmedPath: true };
  }
  return {};
}

export function assignInstruction(ctx: AgentContext, ev: EventOf<"INSTRUCTION_RECEIVED">): Patch {
  const action = actionOf(ev.action);
  const stats = (ev.stats !== undefined && normalizeStats(ev.stats)) || ctx.stats;
  const currentExtract = (ev.extract !== undefined && normalizeExtract(ev.extract)) || ctx.currentExtract;
  return {
    currentAction: action,
    stats,
    currentExtract,
    percentComplete: percentOf(stats),
    error: null,
    registrationComplete: true,
    registrationBlocked: false,
    waitInfo: action === "wait" ? ctx.waitInfo : null,
    ...cabinetPath(ctx.source, ev.component_location),
  };
}

export function instructionPayload(ctx: AgentContext, ev: EventOf<"INSTRUCTION_RECEIVED">): InstructionPayload {
  const p = assignInstruction(ctx, ev);
  return { action: p.currentAction ?? null, stats: p.stats ?? null, extract: p.currentExtract ?? null };
}

export function assignRegistration(ctx: AgentContext, ev: EventOf<"REGISTRATION_DONE">): Patch {
  const action = actionOf(ev.action) ?? ctx.currentAction;
  const stats = (ev.stats !== undefined && normalizeStats(ev.stats)) || ctx.stats;
  const currentExtract = (ev.extract !== undefined && normalizeExtract(ev.extract)) || ctx.currentExtract;
  const source = ev.source ?? ctx.source;
  return {
    currentAction: action,
    stats,
    currentExtract,
    percentComplete: percentOf(stats),
    source,
    registrationComplete: true,
    registrationBlocked: false,
    error: null,
    ...cabinetPath(source, ev.component_location),
  };
}

export const registrationBlocked = (): Patch => ({ registrationBlocked: true, registrationComplete: false });

export function assignStats(ctx: AgentContext, ev: EventOf<"STATS_RECEIVED">): Patch {
  const stats = normalizeStats(ev.payload) ?? ctx.stats;
  return { stats, percentComplete: percentOf(stats) };
}

export const assignWaitInfo = (_ctx: AgentContext, ev: EventOf<"WAIT_INFO_RECEIVED">): Patch => ({
  waitInfo: normalizeWaitInfo(ev.payload),
});

export function assignProgress(ctx: AgentContext, ev: EventOf<"PROGRESS_RECEIVED">, now: number): Patch {
  const next = normalizeProgress(ev.payload);
  if (!next) return {};
  // Once the manifest is finalised, late manifest steps must not pull the
  // display backwards; extract progress always counts.
  if (ctx.manifestFinalizedAt !== null && next.extractId === undefined && next.stage !== "finalize") return {};
  // Part N uploads while part N+1 is packed: packing reports go beside the
  // upload, which the task progress keeps following.
  if (next.stage === "zip" && uploadUnderway(ctx.taskProgress, next)) {
    return { packing: mergeProgress(ctx.packing, next) };
  }
  const taskProgress = mergeProgress(ctx.taskProgress, next);
  const patch: Patch = { taskProgress };
  if (ctx.packing !== null && packingDone(ctx.packing, next)) patch.packing = null;
  if (taskProgress.stage === "finalize" && ctx.manifestFinalizedAt === null) patch.manifestFinalizedAt = now;
  return patch;
}

const UPLOAD_STAGES = new Set(["presign", "upload", "finalize"]);

// An earlier part of the same extract is on its way up.
function uploadUnderway(current: TaskProgress | null, zip: TaskProgress): boolean {
  return (
    current !== null &&
    UPLOAD_STAGES.has(current.stage) &&
    current.extractId === zip.extractId &&
    (zip.part ?? 1) > (current.part ?? 1)
  );
}

// The packed part has moved on to its upload, or another extract began.
function packingDone(packing: TaskProgress, next: TaskProgress): boolean {
  if (next.extractId !== packing.extractId) return true;
  if (next.stage === "zip") return true;
  return UPLOAD_STAGES.has(next.stage) && (next.part ?? 1) >= (packing.part ?? 1);
}

export function assignExtract(_ctx: AgentContext, ev: EventOf<"EXTRACT_RECEIVED">): Patch {
  const ex = normalizeExtract(ev.payload);
  return ex ? { currentExtract: ex } : {};
}

export const assignError = (_ctx: AgentContext, ev: EventOf<"ERROR_RECEIVED">): Patch => ({ error: ev.message });

export function blocked(_ctx: AgentContext, ev: EventOf<"BLOCKED_RECEIVED">): Patch {
  const reason = ev.reason ?? MISSING_SOURCE_PATH;
  return reason === MISSING_SOURCE_PATH ? {} : { error: BLOCKED_TEXT };
}

export function historyStart(ctx: AgentContext, ev: EventOf<"EXTRACT_HISTORY_STARTED">): Patch {
  const ex = normalizeExtract(ev.payload);
  return ex ? { extractHistory: historyStarted(ctx.extractHistory, ex) } : {};
}

export function historyComplete(ctx: AgentContext, ev: EventOf<"EXTRACT_HISTORY_COMPLETED">): Patch {
  const ex = normalizeExtract(ev.payload);
  return ex ? { extractHistory: historyCompleted(ctx.extractHistory, ex) } : {};
}

export const historyError = (ctx: AgentContext): Patch => ({ extractHistory: historyErrored(ctx.extractHistory) });

export function assignPath(ctx: AgentContext, ev: EventOf<"PATH_CONFIRMED">): Patch {
  const path = ev.path || ctx.sourcePath;
  if (!path) return {};
  return { sourcePath: path, source: ev.source ?? ctx.source, error: null, userConfirmedPath: true };
}

export const setSource = (ctx: AgentContext, ev: EventOf<"SET_SOURCE">): Patch => ({ source: ev.source ?? ctx.source });

export const appendSkippedEntries = (ctx: AgentContext, ev: EventOf<"SKIPPED_RECEIVED">): Patch => ({
  skipped: appendSkipped(ctx.skipped, normalizeSkipped(ev.payload)),
});

export const resetProgress = (): Patch => ({
  taskProgress: null,
  packing: null,
  stats: null,
  waitInfo: null,
  currentExtract: null,
  error: null,
  manifestFinalizedAt: null,
  percentComplete: 0,
});

// Entering extract: the same, except that an error set by the transition
// that enters (a failed start) survives; every other way in clears it before.
export function resetProgressOnEntry(): Patch {
  const { error: _kept, ...rest } = resetProgress();
  return rest;
}

export const resetSession = (): Patch => initialContext();

export function applyInit(r: InitResult): Patch {
  return {
    source: r.source,
    sourcePath: r.sourcePath,
    currentAction: r.currentAction,
    stats: r.stats,
    taskProgress: r.taskProgress,
    currentExtract: r.currentExtract,
    percentComplete: percentOf(r.stats),
    skipped: r.skipped,
    error: null,
    manifestFinalizedAt: null,
    sessionInvalidated: false,
    sourceDisconnected: false,
    userConfirmedPath: false,
    extractHistory: [],
    registrationComplete: r.currentAction !== null || r.stats !== null || r.currentExtract !== null,
    registrationBlocked: false,
  };
}

// The failure of the start call, as the migration screen shows it.
export function startFailureText(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === "string" && err) return err;
  return START_FAILED_TEXT;
}
