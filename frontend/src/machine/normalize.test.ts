import { describe, expect, it } from "vitest";

import { BACKEND_BINDINGS, START_FAILED_FALLBACK } from "./bindings";
import * as E from "../events";
import {
  HISTORY_LIMIT,
  appendSkipped,
  historyCompleted,
  historyErrored,
  historyStarted,
  normalizeExtract,
  normalizeProgress,
  normalizeSkipped,
  normalizeStats,
  normalizeWaitInfo,
  percentOf,
  toNumber,
} from "./normalize";
import type { HistoryEntry } from "./types";

describe("toNumber", () => {
  it.each<[unknown, number | undefined]>([
    [3, 3],
    [-2.5, -2.5],
    [Number.NaN, undefined],
    [" 42 ", 42],
    ["1e3", 1000],
    ["", undefined],
    ["   ", undefined],
    ["12abc", undefined],
    [null, undefined],
    [true, undefined],
    [{}, undefined],
  ])("%j -> %j", (v, want) => expect(toNumber(v)).toBe(want));
});

describe("statistics", () => {
  const full = { filesDone: 2, filesTodo: 6, filesTotal: 8, foldersDone: 1, foldersTodo: 1, foldersTotal: 2 };
  it.each<[string, unknown, unknown]>([
    ["snake_case", { files_done: 2, files_todo: 6, folders_done: 1, folders_todo: 1 }, full],
    ["camelCase", { filesDone: 2, filesTodo: 6, foldersDone: 1, foldersTodo: 1 }, full],
    ["capitalised", { FilesDone: 2, FilesTodo: 6, FoldersDone: 1, FoldersTodo: 1 }, full],
    ["numeric text", { files_done: "2", files_todo: " 6 ", folders_done: "1", folders_todo: "1" }, full],
    ["NaN and junk count as 0", { files_done: Number.NaN, files_todo: "x", folders_done: null }, { filesDone: 0, filesTodo: 0, filesTotal: 0, foldersDone: 0, foldersTodo: 0, foldersTotal: 0 }],
    ["negatives become 0", { files_done: -5, files_todo: 3, folders_done: "-1", folders_todo: 2 }, { filesDone: 0, filesTodo: 3, filesTotal: 3, foldersDone: 0, foldersTodo: 2, foldersTotal: 2 }],
    ["not an object", "stats", null],
    ["a list", [1, 2], null],
    ["null", null, null],
  ])("%s", (_n, p, want) => expect(normalizeStats(p)).toEqual(want));

  it.each<[string, unknown, number]>([
    ["none", null, 0],
    ["both ratios averaged", { files_done: 1, files_todo: 1, folders_done: 1, folders_todo: 0 }, 75],
    ["files only", { files_done: 1, files_todo: 2 }, 33],
    ["halves round up", { files_done: 1, files_todo: 7, folders_done: 0, folders_todo: 1 }, 6],
    ["14.5 in floating point rounds up", { files_done: 29, files_todo: 171 }, 15],
    ["0.5 of a percent rounds up", { files_done: 1, files_todo: 199 }, 1],
    ["just under a half rounds down", { files_done: 289, files_todo: 1711 }, 14],
    ["nothing to do", { files_done: 0 }, 0],
    ["all done", { files_done: 9, folders_done: 3 }, 100],
  ])("percentage: %s", (_n, p, want) => expect(percentOf(normalizeStats(p))).toBe(want));
});

describe("progress", () => {
  it.each<[string, unknown, unknown]>([
    ["bare stage", "presign", { stage: "presign", step: 2, steps: 4 }],
    ["bare unknown text", "zip", null],
    ["number", 7, null],
    ["object without stage", { step: 2 }, null],
    ["capitalised stage in lower case", { Stage: "UPLOAD", Bytes: "5", Total: 10 }, { stage: "upload", step: 3, steps: 4, bytes: 5, total: 10 }],
    ["zip of part 2 of 3", { stage: "zip", part: 2, partTotal: 3 }, { stage: "zip", part: 2, partTotal: 3, step: 4, steps: 10 }],
    ["presign of part 2", { stage: "presign", Part: "2", PartTotal: 3 }, { stage: "presign", part: 2, partTotal: 3, step: 5, steps: 10 }],
    ["upload of part 3 of 3", { stage: "upload", part: 3, partTotal: 3 }, { stage: "upload", part: 3, partTotal: 3, step: 9, steps: 10 }],
    ["finalize takes the last step", { stage: "finalize", partTotal: 2 }, { stage: "finalize", partTotal: 2, step: 7, steps: 7 }],
    ["unknown stage is step 1", { stage: "collect" }, { stage: "collect", step: 1, steps: 4 }],
    ["given steps and step", { stage: "upload", steps: 5, step: 2 }, { stage: "upload", step: 2, steps: 5 }],
    ["step capped at steps", { stage: "upload", steps: 2, step: 9 }, { stage: "upload", step: 2, steps: 2 }],
    ["default step capped", { stage: "upload", part: 4 }, { stage: "upload", part: 4, step: 4, steps: 4 }],
    ["zero and negative parts ignored", { stage: "zip", part: 0, partTotal: -1, steps: 0, step: -3 }, { stage: "zip", step: 1, steps: 4 }],
    ["extractID and message", { stage: "prepare", extractID: "c9", message: "m", bytes: "NaN" }, { stage: "prepare", step: 1, steps: 4, extractId: "c9", message: "m" }],
    ["non-text message dropped", { stage: "prepare", message: 5 }, { stage: "prepare", step: 1, steps: 4 }],
  ])("%s", (_n, p, want) => expect(normalizeProgress(p)).toEqual(want));
});

describe("extract, wait information and skipped entries", () => {
  it.each<[unknown, unknown]>([
    [{ id: "c1", files: 4 }, { id: "c1", files: 4 }],
    [{ ID: "c2", Files: "7" }, { id: "c2", files: 7 }],
    [{ id: "c3", files: "many" }, { id: "c3", files: null }],
    [{ id: 5 }, null],
    [{ files: 2 }, null],
    ["c1", null],
  ])("extract %j", (p, want) => expect(normalizeExtract(p)).toEqual(want));

  it.each<[unknown, unknown]>([
    [{ manifest_building: true }, { manifestBuilding: true, manifestProcessing: false, manifestFoldersProcessed: null, manifestEntriesProcessed: null }],
    [{ manifest_processing: "true", manifest_folders_processed: "3" }, { manifestBuilding: false, manifestProcessing: false, manifestFoldersProcessed: 3, manifestEntriesProcessed: null }],
    [{ manifest_building: false, manifest_processing: false }, null],
    [null, null],
  ])("wait information %j", (p, want) => expect(normalizeWaitInfo(p)).toEqual(want));

  it("skipped entries from an object or a list, with key variants, dropping bad items", () => {
    expect(normalizeSkipped({ ExtractID: "e", path: "a.txt", Reason: "locked", TenantID: "t" })).toEqual([
      { extractId: "e", path: "a.txt", reason: "locked", tenantId: "t" },
    ]);
    expect(
      normalizeSkipped([
        { extractId: "e", path: "a" },
        { extractID: "e", path: "b", tenantID: "t" },
        { extractId: "e" },
        { path: "c" },
        { extractId: 3, path: "d" },
        "junk",
        null,
      ]),
    ).toEqual([
      { extractId: "e", path: "a" },
      { extractId: "e", path: "b", tenantId: "t" },
    ]);
    const once = appendSkipped([{ extractId: "e", path: "a" }], normalizeSkipped([{ extractId: "e", path: "a" }, { extractId: "f", path: "a" }]));
    expect(once).toEqual([{ extractId: "e", path: "a" }, { extractId: "f", path: "a" }]);
  });
});

describe("history", () => {
  const entry = (id: string, status: HistoryEntry["status"] = "success"): HistoryEntry => ({ id, files: 1, status });

  it("a second start of the same id leaves one in-progress entry on top", () => {
    const list = historyStarted(historyStarted([entry("b")], { id: "a", files: 2 }), { id: "a", files: 3 });
    expect(list).toEqual([{ id: "a", files: 3, status: "in-progress" }, entry("b")]);
  });

  it("completing marks every entry of the id, or adds a success entry", () => {
    const list = historyCompleted([{ id: "a", files: null, status: "in-progress" }, entry("b")], { id: "a", files: 9 });
    expect(list[0]).toEqual({ id: "a", files: 9, status: "success" });
    expect(historyCompleted([entry("b")], { id: "z", files: null })[0]).toEqual({ id: "z", files: null, status: "success" });
  });

  it("an error marks the first in-progress entry only", () => {
    const list = historyErrored([entry("a"), entry("b", "in-progress"), entry("c", "in-progress")]);
    expect(list.map((e) => e.status)).toEqual(["success", "error", "in-progress"]);
  });

  it("keeps the newest 100 entries", () => {
    let list: HistoryEntry[] = [];
    for (let i = 1; i <= HISTORY_LIMIT + 1; i++) list = historyStarted(list, { id: `c${i}`, files: i });
    expect(list).toHaveLength(HISTORY_LIMIT);
    expect(list[0].id).toBe("c101");
    expect(list.at(-1)!.id).toBe("c2");
    list = historyCompleted(list, { id: "new", files: 1 });
    expect(list).toHaveLength(HISTORY_LIMIT);
    expect(list.some((e) => e.id === "c2")).toBe(false);
  });
});

describe("backend event bindings", () => {
  it.each<[string, unknown, unknown[]]>([
    [E.AGENT_INSTRUCTION, "extract", [{ type: "INSTRUCTION_RECEIVED", action: "extract" }, { type: "SESSION_RECOVERED" }]],
    [E.AGENT_EXTRACT_START, { id: "c" }, [{ type: "EXTRACT_RECEIVED", payload: { id: "c" } }, { type: "EXTRACT_HISTORY_STARTED", payload: { id: "c" } }]],
    [E.AGENT_ORCHESTRATOR_START_FAILED, { error: "no tenant" }, [{ type: "ERROR_RECEIVED", message: "no tenant" }]],
    [E.AGENT_ORCHESTRATOR_START_FAILED, {}, [{ type: "ERROR_RECEIVED", message: START_FAILED_FALLBACK }]],
    [E.AGENT_BLOCKED, { reason: "x" }, [{ type: "BLOCKED_RECEIVED", reason: "x" }]],
    [E.AGENT_BLOCKED, { reason: 1 }, [{ type: "BLOCKED_RECEIVED" }]],
    [E.AGENT_ORCHESTRATOR_STARTED, {}, [{ type: "SOURCE_RECONNECTED" }]],
    [E.AUTH_LOGOUT, undefined, [{ type: "SESSION_RESET" }]],
  ])("%s %j", (name, payload, want) => expect(BACKEND_BINDINGS[name](payload)).toEqual(want));
});
