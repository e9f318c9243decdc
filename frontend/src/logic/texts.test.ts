import { describe, expect, it } from "vitest";

import type { WaitInfo } from "../machine/types";
import { lastTwoElements, pollScheduleText, waitInfoText, waitStatusLine } from "./texts";

const info = (over: Partial<WaitInfo>): WaitInfo => ({
  manifestBuilding: false,
  manifestProcessing: false,
  manifestFoldersProcessed: null,
  manifestEntriesProcessed: null,
  ...over,
});

describe("waiting overlay", () => {
  it.each<[WaitInfo | null, string | null]>([
    [null, null],
    [info({ manifestBuilding: true, manifestProcessing: true }), "Another agent is scanning and preparing the folders for upload…"],
    [info({ manifestProcessing: true }), "Server is processing the folder scan results…"],
    [info({ manifestProcessing: true, manifestFoldersProcessed: 3 }), "Server is processing the folder scan results. 3 folders, 0 entries processed so far…"],
    [info({ manifestProcessing: true, manifestFoldersProcessed: 3, manifestEntriesProcessed: 40 }), "Server is processing the folder scan results. 3 folders, 40 entries processed so far…"],
    [info({ manifestFoldersProcessed: 3 }), null],
  ])("wait information %j", (wi, text) => {
    expect(waitInfoText(wi)).toBe(text);
  });

  it.each<[string | null, string | undefined, string]>([
    ["manifest", "presign", "Uploading manifest…"],
    ["manifest", "upload", "Uploading manifest…"],
    ["manifest", "finalize", "Uploading manifest…"],
    ["manifest", "prepare", "Generating manifest…"],
    ["manifest", undefined, "Working on manifest…"],
    ["manifest", "uploading", "Working on manifest…"],
    ["extract", "presign", "Uploading files…"],
    ["extract", "upload", "Uploading files…"],
    ["extract", "prepare", "Preparing files to upload…"],
    ["extract", "zip", "Preparing files to upload…"],
    ["extract", "finalize", "Processing extraction tasks…"],
    ["extract", "scan", "Processing extraction tasks…"],
    ["wait", "upload", "Waiting for instructions from the server…"],
    [null, undefined, "Waiting for instructions from the server…"],
    ["complete", undefined, "Wrapping up your migration…"],
    ["unregister", undefined, "Working on your migration…"],
  ])("action %j, stage %j", (action, stage, text) => {
    expect(waitStatusLine(action, stage)).toBe(text);
  });
});

describe("developer menu", () => {
  it.each<[Parameters<typeof pollScheduleText>[0], number, string]>([
    [{ kind: "scheduled", at: 20_000 }, 5_000, "Next fetch in 15s"],
    [{ kind: "scheduled", at: 20_000 }, 19_100, "Next fetch in 1s"],
    [{ kind: "scheduled", at: 20_000 }, 25_000, "Next fetch in 0s"],
    [{ kind: "paused" }, 0, "Polling paused (offline)"],
    [{ kind: "none" }, 0, "No poll scheduled"],
  ])("%j at %d", (s, now, text) => {
    expect(pollScheduleText(s, now)).toBe(text);
  });

  it.each<[string, string]>([
    ["/home/u/Documents/manifest.json", "Documents/manifest.json"],
    ["C:\\Users\\u\\manifest.json", "u/manifest.json"],
    ["manifest.json", "manifest.json"],
  ])("%s is reported as %s", (p, text) => {
    expect(lastTwoElements(p)).toBe(text);
  });
});
