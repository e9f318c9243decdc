// Status texts of the waiting overlay and the developer menu.
import type { WaitInfo } from "../machine/types";
import { formatCount } from "./format";

export function waitInfoText(info: WaitInfo | null): string | null {
  if (!info) return null;
  if (info.manifestBuilding) return "Another agent is scanning and preparing the folders for upload…";
  if (info.manifestProcessing) {
    if (info.manifestFoldersProcessed !== null || info.manifestEntriesProcessed !== null) {
      return `Server is processing the folder scan results. ${formatCount(info.manifestFoldersProcessed ?? 0)} folders, ${formatCount(info.manifestEntriesProcessed ?? 0)} entries processed so far…`;
    }
    return "Server is processing the folder scan results…";
  }
  return null;
}

// The stages are those the backend's progress reports carry: "prepare"
// (building the manifest, or readying the next folder), "zip" (packing a
// part), "presign", "upload" and "finalize".
export function waitStatusLine(action: string | null, stage: string | undefined): string {
  switch (action) {
    case "manifest":
      if (stage === "presign" || stage === "upload" || stage === "finalize") return "Uploading manifest…";
      if (stage === "prepare") return "Generating manifest…";
      return "Working on manifest…";
    case "extract":
      if (stage === "presign" || stage === "upload") return "Uploading files…";
      if (stage === "prepare" || stage === "zip") return "Preparing files to upload…";
      return "Processing extraction tasks…";
    case "wait":
    case null:
    case "":
      return "Waiting for instructions from the server…";
    case "complete":
      return "Wrapping up your migration…";
    default:
      return "Working on your migration…";
  }
}

export type PollSchedule = { kind: "scheduled"; at: number } | { kind: "paused" } | { kind: "none" };

export function pollScheduleText(s: PollSchedule, now: number): string {
  if (s.kind === "paused") return "Polling paused (offline)";
  if (s.kind === "none") return "No poll scheduled";
  return `Next fetch in ${Math.max(0, Math.ceil((s.at - now) / 1000))}s`;
}

// The last two elements of a saved file's path.
export function lastTwoElements(path: string): string {
  const parts = path.split(/[\\/]+/).filter(Boolean);
  return parts.slice(-2).join("/");
}
