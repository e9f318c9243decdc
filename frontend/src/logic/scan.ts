// The folder-scan screen's bookkeeping of scan events and its texts.
import { isObject, toNumber } from "../machine/normalize";
import type { RenameProposal } from "../types";
import { formatCount } from "./format";

export interface ScanProgress {
  folderCount: number;
  fileCount: number;
  totalFolders: number;
}
export interface NamingIssue {
  path: string;
  reason: string;
}
export interface LargeFile {
  path: string;
  filename: string;
  size: string;
}

export const ZERO_PROGRESS: ScanProgress = { folderCount: 0, fileCount: 0, totalFolders: 0 };

// A path written lexically clean: one separator ("\\" read as "/"), no "."
// elements, ".." taken back where it can be, no trailing separator.
export function cleanPath(p: string): string {
  const unified = p.replace(/\\/g, "/");
  const absolute = unified.startsWith("/");
  const drive = /^[A-Za-z]:/.exec(unified)?.[0] ?? "";
  const rest = unified.slice(drive.length);
  const out: string[] = [];
  for (const el of rest.split("/")) {
    if (el === "" || el === ".") continue;
    if (el === ".." && out.length > 0 && out[out.length - 1] !== "..") out.pop();
    else if (el !== ".." || !(absolute || drive)) out.push(el);
  }
  const body = out.join("/");
  if (drive) return `${drive}/${body}`;
  if (absolute) return `/${body}`;
  return body || ".";
}

const isAbsolute = (p: string) => p.startsWith("/") || /^[A-Za-z]:\//.test(p);

// Whether two texts name the same folder as far as the page can tell: equal
// once cleaned, or, when one was typed relative, the other (the backend's
// resolved path) ends with it. A bare "." cannot be told apart and counts.
export function samePath(a: string, b: string): boolean {
  const ca = cleanPath(a);
  const cb = cleanPath(b);
  if (ca === cb) return true;
  if (isAbsolute(ca) === isAbsolute(cb)) return false;
  const rel = isAbsolute(ca) ? cb : ca;
  const abs = isAbsolute(ca) ? ca : cb;
  if (rel === ".") return true;
  if (rel.startsWith("..")) return false;
  return abs.endsWith(`/${rel}`);
}

// An event about another source folder is not ours.
export function forOtherSource(payload: Record<string, unknown>, sourcePath: string): boolean {
  return typeof payload.sourcePath === "string" && !samePath(payload.sourcePath, sourcePath);
}

// "scan:progress": counts never go backwards; the total is taken when it is a
// non-zero number. Returns the previous record when the event does not apply.
export function applyScanProgress(prev: ScanProgress, payload: unknown, sourcePath: string): ScanProgress {
  if (!isObject(payload) || forOtherSource(payload, sourcePath)) return prev;
  if (typeof payload.path === "string" && !samePath(payload.path, sourcePath)) return prev;
  if (typeof payload.folderCount !== "number" || typeof payload.fileCount !== "number") return prev;
  const { folderCount, fileCount } = payload;
  const backwards = folderCount < prev.folderCount || (folderCount === prev.folderCount && fileCount < prev.fileCount);
  const next = backwards ? prev : { ...prev, folderCount, fileCount };
  const total = toNumber(payload.totalFolders);
  if (typeof payload.totalFolders === "number" && total !== undefined && total !== 0 && total !== next.totalFolders) {
    return { ...next, totalFolders: total };
  }
  return next;
}

// "scan:unsafe_path": needs a path and a reason; one issue per path.
export function addIssue(list: NamingIssue[], payload: unknown, sourcePath: string): NamingIssue[] {
  if (!isObject(payload) || forOtherSource(payload, sourcePath)) return list;
  const { path, reason } = payload;
  if (typeof path !== "string" || !path || typeof reason !== "string" || !reason) return list;
  if (list.some((i) => i.path === path)) return list;
  return [...list, { path, reason }];
}

// "scan:large_file": needs a path, a file name and a size; one entry per path.
export function addLargeFile(list: LargeFile[], payload: unknown, sourcePath: string): LargeFile[] {
  if (!isObject(payload) || forOtherSource(payload, sourcePath)) return list;
  const { path, filename, size } = payload;
  if (typeof path !== "string" || !path || typeof filename !== "string" || !filename) return list;
  if (typeof size !== "string" && typeof size !== "number") return list;
  if (size === "") return list;
  if (list.some((f) => f.path === path)) return list;
  return [...list, { path, filename, size: String(size) }];
}

const firstElement = (p: string) => p.split("/")[0];

// The client folders a targeted rescan names: the distinct first path
// elements of every issue and large file, in order of appearance.
export function rescanNames(issues: NamingIssue[], large: LargeFile[]): string[] {
  const names: string[] = [];
  for (const p of [...issues.map((i) => i.path), ...large.map((f) => f.path)]) {
    const n = firstElement(p);
    if (n && !names.includes(n)) names.push(n);
  }
  return names;
}

// Drops the entries under the named client folders.
export function withoutFolders<T extends { path: string }>(list: T[], names: string[]): T[] {
  return list.filter((e) => !names.includes(firstElement(e.path)));
}

export function issuesText(count: number): string {
  return `We found ${formatCount(count)} item${count === 1 ? "" : "s"} with names that need to be fixed before continuing. You can click "Fix issues" to automatically rename them, or fix them manually and click "Rescan".`;
}

export function largeFilesText(count: number): string {
  return `${formatCount(count)} ${count === 1 ? "file exceeds" : "files exceed"} the 2 GB limit and will not be uploaded automatically. After the uploading process completes, you will need to manually upload them. `;
}

export function renameDialogText(count: number): string {
  return `The following ${formatCount(count)} ${count === 1 ? "file or folder" : "files and/or folders"} will be renamed to remove problematic characters:`;
}

// The last element of a path written with either separator.
export function lastElement(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

// A long path shortened in the middle, keeping its start and its last elements.
export function shortenPath(path: string, max = 48): string {
  if (path.length <= max) return path;
  const keep = max - 1;
  const head = Math.ceil(keep / 3);
  return `${path.slice(0, head)}…${path.slice(path.length - (keep - head))}`;
}

// A rename proposal's old and new names, for the issue list.
export function proposalFor(proposals: RenameProposal[], path: string): RenameProposal | undefined {
  return proposals.find((p) => p.oldPath === path);
}
