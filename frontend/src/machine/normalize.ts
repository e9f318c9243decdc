// Normalisers for the backend's loosely shaped payloads. The service writes
// snake_case keys, the page's own records camelCase, and some senders
// capitalised Go field names; all are accepted. Nothing here throws.
import type { CurrentExtract, HistoryEntry, SkippedEntry, Stats, TaskProgress, WaitInfo } from "./types";

export const STAGES = ["prepare", "presign", "upload", "finalize"] as const;
export const HISTORY_LIMIT = 100;

type Obj = Record<string, unknown>;

export function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// A number from a numeric value that is not NaN, or from non-blank text that
// parses as one; anything else is absent.
export function toNumber(v: unknown): number | undefined {
  if (typeof v === "number") return Number.isNaN(v) ? undefined : v;
  if (typeof v === "string" && v.trim() !== "") {
    const n = Number(v.trim());
    return Number.isNaN(n) ? undefined : n;
  }
  return undefined;
}

// The first of the keys that holds a number.
function numberOf(o: Obj, ...keys: string[]): number | undefined {
  for (const k of keys) {
    const n = toNumber(o[k]);
    if (n !== undefined) return n;
  }
  return undefined;
}

function textOf(o: Obj, ...keys: string[]): string | undefined {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string") return v;
  }
  return undefined;
}

const capital = (k: string) => k.charAt(0).toUpperCase() + k.slice(1);
const count = (o: Obj, snake: string, camel: string) => Math.max(0, numberOf(o, snake, camel, capital(camel)) ?? 0);

export function normalizeStats(p: unknown): Stats | null {
  if (!isObject(p)) return null;
  const filesDone = count(p, "files_done", "filesDone");
  const filesTodo = count(p, "files_todo", "filesTodo");
  const foldersDone = count(p, "folders_done", "foldersDone");
  const foldersTodo = count(p, "folders_todo", "foldersTodo");
  return {
    filesDone,
    filesTodo,
    filesTotal: filesDone + filesTodo,
    foldersDone,
    foldersTodo,
    foldersTotal: foldersDone + foldersTodo,
  };
}

// Overall percentage: the mean of the file and folder ratios that exist.
export function percentOf(stats: Stats | null): number {
  if (!stats) return 0;
  const ratios: number[] = [];
  if (stats.filesTotal > 0) ratios.push(stats.filesDone / stats.filesTotal);
  if (stats.foldersTotal > 0) ratios.push(stats.foldersDone / stats.foldersTotal);
  const mean = ratios.length ? ratios.reduce((a, b) => a + b, 0) / ratios.length : 0;
  return Math.min(100, Math.max(0, roundHalfUp(mean * 100)));
}

// Whole numbers, halves upward, for a value computed in floating point:
// 0.145 × 100 is 14.499999999999998, which must still read 15.
export function roundHalfUp(x: number): number {
  return Math.floor(Number(x.toPrecision(12)) + 0.5);
}

const positive = (n: number | undefined) => (n !== undefined && n > 0 ? n : undefined);

export function normalizeProgress(p: unknown): TaskProgress | null {
  if (typeof p === "string") {
    const i = (STAGES as readonly string[]).indexOf(p);
    return i < 0 ? null : { stage: p, step: i + 1, steps: STAGES.length };
  }
  if (!isObject(p)) return null;
  const rawStage = textOf(p, "stage", "Stage");
  if (!rawStage) return null;
  const stage = rawStage.toLowerCase();
  const part = positive(numberOf(p, "part", "Part"));
  const partTotal = positive(numberOf(p, "partTotal", "PartTotal"));
  const givenSteps = numberOf(p, "steps", "Steps");
  const givenStep = numberOf(p, "step", "Step");
  const steps = givenSteps !== undefined && givenSteps > 0 ? givenSteps : partTotal ? partTotal * 3 + 1 : STAGES.length;
  const base = part ? (part - 1) * 3 : 0;
  let fallback: number;
  switch (stage) {
    case "zip":
      fallback = base + 1;
      break;
    case "presign":
      fallback = base + 2;
      break;
    case "upload":
      fallback = base + 3;
      break;
    case "finalize":
      fallback = steps;
      break;
    default:
      fallback = Math.max(1, (STAGES as readonly string[]).indexOf(stage) + 1);
  }
  const step = Math.min(givenStep !== undefined && givenStep > 0 ? givenStep : fallback, steps);
  const out: TaskProgress = { stage, step, steps };
  if (part) out.part = part;
  if (partTotal) out.partTotal = partTotal;
  const extractId = textOf(p, "extractId", "extractID");
  if (extractId !== undefined) out.extractId = extractId;
  if (typeof p.message === "string") out.message = p.message;
  const bytes = numberOf(p, "bytes", "Bytes");
  if (bytes !== undefined) out.bytes = bytes;
  const total = numberOf(p, "total", "Total");
  if (total !== undefined) out.total = total;
  return out;
}

// A new record replaces the old; for the same stage and extract it inherits
// what it does not say itself.
export function mergeProgress(prev: TaskProgress | null, next: TaskProgress): TaskProgress {
  if (!prev || prev.stage !== next.stage || prev.extractId !== next.extractId) return next;
  const out: TaskProgress = { ...next };
  for (const k of ["message", "part", "partTotal", "bytes", "total", "extractId"] as const) {
    if (out[k] === undefined && prev[k] !== undefined) (out as unknown as Obj)[k] = prev[k];
  }
  if (!(out.step > 0)) out.step = prev.step;
  if (!(out.steps > 0)) out.steps = prev.steps;
  return out;
}

export function normalizeExtract(p: unknown): CurrentExtract | null {
  if (!isObject(p)) return null;
  const id = textOf(p, "id", "ID");
  if (!id) return null;
  return { id, files: numberOf(p, "files", "Files") ?? null };
}

export function normalizeWaitInfo(p: unknown): WaitInfo | null {
  if (!isObject(p)) return null;
  const info: WaitInfo = {
    manifestBuilding: p.manifest_building === true || p.manifestBuilding === true,
    manifestProcessing: p.manifest_processing === true || p.manifestProcessing === true,
    manifestFoldersProcessed: numberOf(p, "manifest_folders_processed", "manifestFoldersProcessed") ?? null,
    manifestEntriesProcessed: numberOf(p, "manifest_entries_processed", "manifestEntriesProcessed") ?? null,
  };
  const empty =
    !info.manifestBuilding &&
    !info.manifestProcessing &&
    info.manifestFoldersProcessed === null &&
    info.manifestEntriesProcessed === null;
  return empty ? null : info;
}

function skippedItem(p: unknown): SkippedEntry | null {
  if (!isObject(p)) return null;
  const extractId = textOf(p, "extractId", "extractID", "ExtractID");
  const path = textOf(p, "path", "Path");
  if (!extractId || !path) return null;
  const out: SkippedEntry = { extractId, path };
  const reason = textOf(p, "reason", "Reason");
  if (reason !== undefined) out.reason = reason;
  const tenantId = textOf(p, "tenantId", "tenantID", "TenantID");
  if (tenantId !== undefined) out.tenantId = tenantId;
  return out;
}

export function normalizeSkipped(p: unknown): SkippedEntry[] {
  const items = Array.isArray(p) ? p : [p];
  return items.map(skippedItem).filter((e): e is SkippedEntry => e !== null);
}

// Appends the entries not yet listed (same extract and path), keeping order.
export function appendSkipped(list: SkippedEntry[], more: SkippedEntry[]): SkippedEntry[] {
  const seen = new Set(list.map((e) => `${e.extractId}\u0000${e.path}`));
  const out = [...list];
  for (const e of more) {
    const key = `${e.extractId}\u0000${e.path}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(e);
  }
  return out;
}

export function historyStarted(list: HistoryEntry[], ex: CurrentExtract): HistoryEntry[] {
  return [{ id: ex.id, files: ex.files, status: "in-progress" as const }, ...list.filter((e) => e.id !== ex.id)].slice(
    0,
    HISTORY_LIMIT,
  );
}

export function historyCompleted(list: HistoryEntry[], ex: CurrentExtract): HistoryEntry[] {
  if (!list.some((e) => e.id === ex.id)) {
    return [{ id: ex.id, files: ex.files, status: "success" as const }, ...list].slice(0, HISTORY_LIMIT);
  }
  return list
    .map((e) => (e.id === ex.id ? { ...e, status: "success" as const, files: e.files ?? ex.files } : e))
    .slice(0, HISTORY_LIMIT);
}

export function historyErrored(list: HistoryEntry[]): HistoryEntry[] {
  const i = list.findIndex((e) => e.status === "in-progress");
  if (i < 0) return list;
  return list.map((e, j) => (j === i ? { ...e, status: "error" as const } : e));
}

// An action as the machine keeps it: lower case text, or null.
export function actionOf(v: unknown): string | null {
  return typeof v === "string" ? v.toLowerCase() : null;
}
