// What the migration screen derives from the machine's task progress.
import type { CurrentExtract, TaskProgress } from "../machine/types";
import { roundHalfUp } from "../machine/normalize";
import { formatCount, plural } from "./format";

const BYTE_STAGES = new Set(["upload", "finalize", "zip"]);
const MB = 1048576;

// Task percentage: finished steps plus the byte fraction of a byte-counting
// stage, each step being 1/steps of the task; whole numbers, halves upward.
export function taskPercent(p: TaskProgress): number {
  const steps = Math.max(1, p.steps);
  const step = Math.max(0, p.step);
  let ratio = step > 0 ? Math.min(1, (step - 1) / steps) : 0;
  if (BYTE_STAGES.has(p.stage) && p.total !== undefined && p.total > 0) {
    const fraction = Math.min(1, Math.max(0, (p.bytes ?? 0) / p.total));
    ratio += fraction / steps;
  }
  return Math.min(100, roundHalfUp(ratio * 100));
}

const STAGE_TEXT: Record<string, string> = {
  prepare: "Preparing manifest…",
  presign: "Requesting upload URL",
  upload: "Uploading package…",
  finalize: "Finalizing…",
  zip: "Compressing extract…",
};

export function stageText(p: TaskProgress): string {
  let text: string;
  if (p.stage === "zip" && p.extractId) {
    const parts = p.partTotal !== undefined && p.partTotal > 1 ? ` (${p.part ?? 1} of ${p.partTotal})` : "";
    text = `Compressing ${p.extractId}${parts}…`;
  } else if (p.stage === "prepare" && p.extractId) {
    text = `Preparing next folder (${p.extractId})…`;
  } else {
    text = STAGE_TEXT[p.stage] ?? p.stage;
  }
  if (BYTE_STAGES.has(p.stage) && p.bytes !== undefined && p.total !== undefined && p.total > 0) {
    text += ` — ${(p.bytes / MB).toFixed(1)} MB / ${(p.total / MB).toFixed(1)} MB`;
  }
  return text;
}

// "Current Extract (12 files)", "Current Extract (ID: Acme)" or just the title.
export function currentExtractTitle(ex: CurrentExtract | null): string {
  if (!ex) return "Current Extract";
  if (ex.files !== null) return `Current Extract (${formatCount(ex.files)} ${plural(ex.files, "file", "files")})`;
  return `Current Extract (ID: ${ex.id})`;
}
