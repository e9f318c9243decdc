// The closing screen's upload summary, its summary of skipped files, and
// their CSV export.
import type { SkippedEntry, Stats } from "../machine/types";
import { formatBytes, formatCount, plural } from "./format";

// The summary's two lines, from the service's statistics (0 when unknown).
// The service counts a folder's files once the folder is done, including the
// files the agent had to skip; with skipped files on record the file line says
// "processed" so that it does not claim they were uploaded.
export function uploadSummary(stats: Stats | null, skippedCount: number): [string, string] {
  const folders = stats?.foldersDone ?? 0;
  const files = stats?.filesDone ?? 0;
  const fileWord = plural(files, "file", "files");
  return [
    `${formatCount(folders)} ${plural(folders, "folder", "folders")} uploaded`,
    skippedCount > 0
      ? `${formatCount(files)} ${fileWord} processed (skipped files included)`
      : `${formatCount(files)} ${fileWord} uploaded`,
  ];
}

export const GROUP_LIMIT = 10;

export interface SkippedGroup {
  extractId: string;
  // At most GROUP_LIMIT entries, in arrival order.
  shown: Array<{ path: string; reason?: string }>;
  count: number;
}

// Groups by extract id ("unknown" when missing), groups in order of first
// appearance.
export function groupSkipped(entries: SkippedEntry[]): SkippedGroup[] {
  const groups = new Map<string, SkippedGroup>();
  for (const e of entries) {
    const id = e.extractId || "unknown";
    let g = groups.get(id);
    if (!g) {
      g = { extractId: id, shown: [], count: 0 };
      groups.set(id, g);
    }
    g.count++;
    if (g.shown.length < GROUP_LIMIT) g.shown.push({ path: e.path, reason: displayReason(e.reason) });
  }
  return [...groups.values()];
}

// The size texts of the extract flow ("file size N bytes exceeds ...") read as
// "too large (3 GB)"; any other reason as it came.
export function displayReason(reason: string | undefined): string | undefined {
  if (!reason) return undefined;
  const m = /file size (\d+) bytes/.exec(reason);
  return m ? `too large (${formatBytes(Number(m[1]))})` : reason;
}

export function skippedHeadline(count: number): string {
  return `${formatCount(count)} file${count === 1 ? " was" : "s were"} skipped during the upload. These files will need to be uploaded manually to your Orlank account.`;
}

export function moreLine(g: SkippedGroup): string | null {
  return g.count > GROUP_LIMIT ? `Showing first ${GROUP_LIMIT} of ${formatCount(g.count)} items.` : null;
}

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break, inner quotes doubled; anything else as it is.
export function csvField(value: string): string {
  return /[",\r\n]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

export function toCSV(rows: string[][]): string {
  return rows.map((r) => r.map(csvField).join(",")).join("\r\n") + "\r\n";
}

// Every skipped entry (not only the first ten of a folder), with the reason as
// it came from the agent.
export function skippedCSV(entries: SkippedEntry[]): string {
  return toCSV([["Folder", "Path", "Reason"], ...entries.map((e) => [e.extractId || "unknown", e.path, e.reason ?? ""])]);
}
