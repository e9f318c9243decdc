import { describe, expect, it, vi } from "vitest";
import { createActor, fromPromise, waitFor } from "xstate";

import { agentMachine, type AgentStateName } from "./agentMachine";
import { taskPercent } from "../logic/migration";
import { BLOCKED_TEXT } from "./reducers";
import { initialContext, type AgentContext, type AgentEvent, type InitResult } from "./types";

const emptyInit: InitResult = {
  source: undefined,
  sourcePath: "",
  currentAction: null,
  stats: null,
  taskProgress: null,
  currentExtract: null,
  skipped: [],
};

function machine(opts: { init?: () => Promise<InitResult>; start?: () => Promise<void> } = {}) {
  const emitPayload = vi.fn();
  const startImpl = opts.start ?? (async () => {});
  const start = vi.fn((_path: string) => startImpl());
  const m = agentMachine.provide({
    actors: {
      initialise: fromPromise<InitResult>(opts.init ?? (async () => emptyInit)),
      startExtract: fromPromise<void, { sourcePath: string }>(({ input }) => start(input.sourcePath)),
    },
    actions: { emitPayload: ({ context }) => emitPayload({ action: context.currentAction, stats: context.stats, extract: context.currentExtract }) },
  });
  return { m, emitPayload, start };
}

function actorIn(state: AgentStateName, ctx: Partial<AgentContext>) {
  const h = machine();
  const snapshot = h.m.resolveState({ value: state, context: { ...initialContext(), ...ctx } });
  const actor = createActor(h.m, { snapshot }).start();
  return { actor, ...h };
}

const confirmed = { sourcePath: "/src", userConfirmedPath: true };
const pathOnly = { sourcePath: "/src", userConfirmedPath: false };
const instr = (action: unknown, more: Record<string, unknown> = {}): AgentEvent => ({
  type: "INSTRUCTION_RECEIVED",
  action,
  ...more,
});

describe("transitions", () => {
  // [from, context, event, to, expected context fields]
  const table: Array<[AgentStateName, Partial<AgentContext>, AgentEvent, AgentStateName, Partial<AgentContext>]> = [
    ["setup", confirmed, instr("COMPLETE"), "complete", { currentAction: "complete", userConfirmedPath: false }],
    ["setup", confirmed, instr("extract"), "extract", { currentAction: "extract", userConfirmedPath: false }],
    ["setup", pathOnly, instr("extract"), "setup", { currentAction: "extract" }],
    ["setup", {}, instr("extract"), "setup", { currentAction: "extract", registrationComplete: true }],
    ["setup", confirmed, instr("wait"), "waiting", { currentAction: "wait" }],
    ["setup", confirmed, instr("manifest"), "waiting", { currentAction: "manifest" }],
    ["setup", confirmed, instr("—"), "setup", { currentAction: "—" }],
    ["setup", confirmed, instr(42), "setup", { currentAction: null }],
    ["setup", { currentAction: "extract" }, { type: "PATH_CONFIRMED", path: "/p", source: "docit" }, "extract",
      { sourcePath: "/p", source: "docit", userConfirmedPath: true, skipped: [] }],
    ["setup", { currentAction: "wait" }, { type: "PATH_CONFIRMED", path: "/p" }, "waiting", { sourcePath: "/p" }],
    ["setup", { currentAction: "manifest" }, { type: "PATH_CONFIRMED", path: "/p" }, "waiting", { sourcePath: "/p" }],
    ["setup", { currentAction: null }, { type: "PATH_CONFIRMED", path: "/p" }, "setup",
      { sourcePath: "/p", userConfirmedPath: true }],
    ["setup", { currentAction: null }, { type: "PATH_CONFIRMED" }, "setup", { sourcePath: "", userConfirmedPath: false }],
    ["setup", { source: "docit" }, { type: "SET_SOURCE", source: "filecabinetcs" }, "setup", { source: "filecabinetcs" }],
    ["setup", {}, { type: "SOURCE_DISCONNECTED" }, "setup", { sourceDisconnected: false }],
    ["waiting", {}, { type: "SET_SOURCE", source: "filecabinetcs" }, "waiting", { source: undefined }],
    ["waiting", {}, { type: "PATH_CONFIRMED", path: "/p" }, "waiting", { sourcePath: "" }],
    ["waiting", pathOnly, instr("complete"), "complete", { currentAction: "complete" }],
    ["waiting", pathOnly, instr("extract"), "extract", { currentAction: "extract" }],
    ["waiting", {}, instr("extract"), "waiting", { currentAction: "extract" }],
    ["waiting", pathOnly, instr("manifest"), "waiting", { currentAction: "manifest" }],
    ["extract", pathOnly, instr("complete"), "complete", { currentAction: "complete" }],
    ["extract", pathOnly, instr("wait"), "waiting", { currentAction: "wait" }],
    ["extract", {}, instr("wait"), "extract", { currentAction: "wait" }],
    ["extract", pathOnly, instr("extract"), "extract", { currentAction: "extract" }],
    ["extract", { extractHistory: [{ id: "a", files: 1, status: "in-progress" }] }, { type: "ERROR_RECEIVED", message: "boom" },
      "extract", { error: "boom", extractHistory: [{ id: "a", files: 1, status: "error" }] }],
    ["extract", {}, { type: "RETRY_EXTRACT" }, "extract", {}],
    ["complete", pathOnly, instr("complete"), "complete", { currentAction: "complete" }],
    ["complete", pathOnly, instr("extract"), "extract", {}],
    ["complete", pathOnly, instr("manifest"), "waiting", {}],
    ["complete", {}, instr("manifest"), "complete", { currentAction: "manifest" }],
    ["complete", {}, { type: "WAIT_INFO_RECEIVED", payload: { manifest_building: true } }, "complete", { waitInfo: null }],
    // Machine-wide handlers.
    ["extract", pathOnly, { type: "CHANGE_SOURCE_PATH" }, "setup", { userConfirmedPath: false }],
    ["setup", confirmed, { type: "CHANGE_SOURCE_PATH" }, "setup", { userConfirmedPath: false }],
    ["extract", {}, { type: "SOURCE_DISCONNECTED" }, "extract", { sourceDisconnected: true }],
    ["extract", { sourceDisconnected: true }, { type: "SOURCE_RECONNECTED" }, "extract", { sourceDisconnected: false }],
    ["waiting", { registrationBlocked: true }, { type: "REGISTRATION_DONE", source: "docit", action: "Wait" }, "waiting",
      { source: "docit", currentAction: "wait", registrationComplete: true, registrationBlocked: false }],
    ["waiting", { currentAction: "manifest" }, { type: "REGISTRATION_DONE" }, "waiting", { currentAction: "manifest" }],
    ["setup", { registrationComplete: true }, { type: "REGISTRATION_BLOCKED" }, "setup",
      { registrationComplete: false, registrationBlocked: true }],
    ["waiting", {}, { type: "ERROR_RECEIVED", message: "x" }, "waiting", { error: "x" }],
    ["waiting", {}, { type: "BLOCKED_RECEIVED", reason: "missing_source_path" }, "waiting", { error: null }],
    ["waiting", {}, { type: "BLOCKED_RECEIVED" }, "waiting", { error: null }],
    ["waiting", {}, { type: "BLOCKED_RECEIVED", reason: "tenant_mismatch" }, "waiting", { error: BLOCKED_TEXT }],
    ["setup", {}, { type: "SESSION_INVALIDATED" }, "setup", { sessionInvalidated: true }],
    ["extract", { sessionInvalidated: true }, { type: "SESSION_RECOVERED" }, "extract", { sessionInvalidated: false }],
    ["waiting", {}, { type: "STATS_RECEIVED", payload: { files_done: 1, files_todo: 1 } }, "waiting", { percentComplete: 50 }],
    ["waiting", {}, { type: "WAIT_INFO_RECEIVED", payload: { manifest_processing: true } }, "waiting",
      { waitInfo: { manifestBuilding: false, manifestProcessing: true, manifestFoldersProcessed: null, manifestEntriesProcessed: null } }],
    ["setup", {}, { type: "EXTRACT_RECEIVED", payload: { id: "c1", files: "3" } }, "setup", { currentExtract: { id: "c1", files: 3 } }],
    ["setup", {}, { type: "SKIPPED_RECEIVED", payload: { extractId: "e", path: "a" } }, "setup",
      { skipped: [{ extractId: "e", path: "a" }] }],
  ];

  it.each(table)("%s + %j: %j -> %s", (from, ctx, event, to, want) => {
    const { actor } = actorIn(from, ctx);
    actor.send(event);
    const snap = actor.getSnapshot();
    expect(snap.value).toBe(to);
    expect(snap.context).toMatchObject(want);
    actor.stop();
  });

  it("instructions carry statistics and extract, emit gi:payload, and keep wait info only for wait", () => {
    const wait = { manifestBuilding: true, manifestProcessing: false, manifestFoldersProcessed: null, manifestEntriesProcessed: null };
    const { actor, emitPayload } = actorIn("waiting", { waitInfo: wait, error: "old" });
    actor.send(instr("wait", { stats: { folders_done: 1, folders_todo: 3 }, extract: { id: "x" } }));
    expect(actor.getSnapshot().context).toMatchObject({ waitInfo: wait, error: null, percentComplete: 25, currentExtract: { id: "x", files: null } });
    expect(emitPayload).toHaveBeenLastCalledWith({
      action: "wait",
      stats: { filesDone: 0, filesTodo: 0, filesTotal: 0, foldersDone: 1, foldersTodo: 3, foldersTotal: 4 },
      extract: { id: "x", files: null },
    });
    actor.send(instr("manifest", { stats: "bad" }));
    expect(actor.getSnapshot().context).toMatchObject({ waitInfo: null, percentComplete: 25 });
  });

  it("a cabinet instruction or registration brings its location as a confirmed path", () => {
    const { actor } = actorIn("setup", { source: "filecabinetcs" });
    actor.send(instr("wait", { component_location: "C:/Cab" }));
    expect(actor.getSnapshot().context).toMatchObject({ sourcePath: "C:/Cab", userConfirmedPath: true });
    const other = actorIn("setup", { source: "filefolders" });
    other.actor.send({ type: "REGISTRATION_DONE", source: "filecabinetcs", action: "wait", component_location: "/cab" });
    expect(other.actor.getSnapshot().context).toMatchObject({ sourcePath: "/cab", source: "filecabinetcs" });
  });

  it("entering extract clears what the instruction brought", () => {
    const { actor } = actorIn("waiting", pathOnly);
    actor.send(instr("extract", { stats: { files_done: 1 }, extract: { id: "a" } }));
    expect(actor.getSnapshot().context).toMatchObject({ stats: null, currentExtract: null, percentComplete: 0 });
  });

  it("SESSION_RESET returns to booting with a clean context and initialises again", async () => {
    let calls = 0;
    const h = machine({ init: async () => ({ ...emptyInit, currentAction: calls++ === 0 ? "extract" : null }) });
    const actor = createActor(h.m).start();
    await waitFor(actor, (s) => s.matches("setup"));
    expect(actor.getSnapshot().context.registrationComplete).toBe(true);
    actor.send({ type: "SESSION_INVALIDATED" });
    actor.send({ type: "SESSION_RESET" });
    expect(actor.getSnapshot().value).toBe("booting");
    expect(actor.getSnapshot().context).toEqual(initialContext());
    await waitFor(actor, (s) => s.matches("setup"));
    expect(calls).toBe(2);
    expect(actor.getSnapshot().context.registrationComplete).toBe(false);
  });
});

describe("booting", () => {
  it.each<[string, Partial<InitResult>, AgentStateName, Partial<AgentContext>]>([
    ["complete action goes to complete", { currentAction: "complete" }, "complete", { registrationComplete: true }],
    ["other action goes to setup", { currentAction: "wait", source: "docit", sourcePath: "/s" }, "setup",
      { source: "docit", sourcePath: "/s", registrationComplete: true, userConfirmedPath: false }],
    ["nothing known", {}, "setup", { registrationComplete: false }],
    ["statistics alone mean registered", { stats: { filesDone: 1, filesTodo: 1, filesTotal: 2, foldersDone: 0, foldersTodo: 0, foldersTotal: 0 } },
      "setup", { registrationComplete: true, percentComplete: 50 }],
  ])("%s", async (_name, init, to, want) => {
    const h = machine({ init: async () => ({ ...emptyInit, ...init }) });
    const actor = createActor(h.m).start();
    await waitFor(actor, (s) => !s.matches("booting"));
    expect(actor.getSnapshot().value).toBe(to);
    expect(actor.getSnapshot().context).toMatchObject(want);
  });

  it("a failed initialisation lands in setup", async () => {
    const h = machine({ init: async () => Promise.reject(new Error("x")) });
    const actor = createActor(h.m).start();
    await waitFor(actor, (s) => s.matches("setup"));
  });

  it("ignores screen and payload events, but takes machine-wide ones", () => {
    const h = machine({ init: () => new Promise(() => {}) });
    const actor = createActor(h.m).start();
    actor.send(instr("extract"));
    actor.send({ type: "STATS_RECEIVED", payload: { files_done: 1 } });
    actor.send({ type: "ERROR_RECEIVED", message: "e" });
    expect(actor.getSnapshot().value).toBe("booting");
    expect(actor.getSnapshot().context).toMatchObject({ currentAction: null, stats: null, error: "e" });
  });
});

describe("retry", () => {
  it.each<[string, () => Promise<void>, string | null]>([
    ["success", async () => {}, null],
    ["text failure", () => Promise.reject("source folder unreachable"), "source folder unreachable"],
    ["Error failure", () => Promise.reject(new Error("tenant changed")), "tenant changed"],
    ["empty failure", () => Promise.reject(""), "Failed to start extraction"],
  ])("%s lands in extract", async (_n, start, wantError) => {
    const h = machine({ start });
    const snapshot = h.m.resolveState({ value: "complete", context: { ...initialContext(), sourcePath: "/src", error: "old", stats: { filesDone: 1, filesTodo: 0, filesTotal: 1, foldersDone: 0, foldersTodo: 0, foldersTotal: 0 } } });
    const actor = createActor(h.m, { snapshot }).start();
    actor.send({ type: "RETRY_EXTRACT" });
    expect(actor.getSnapshot().value).toBe("startingExtract");
    expect(actor.getSnapshot().context).toMatchObject({ error: null, stats: null });
    await waitFor(actor, (s) => s.matches("extract"));
    expect(h.start).toHaveBeenCalledWith("/src");
    expect(actor.getSnapshot().context.error).toBe(wantError);
  });
});

describe("progress", () => {
  it("after finalize, manifest steps without an extract id are ignored but extract steps count", () => {
    const { actor } = actorIn("waiting", {});
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "finalize" } });
    const at = actor.getSnapshot().context.manifestFinalizedAt;
    expect(at).not.toBeNull();
    actor.send({ type: "PROGRESS_RECEIVED", payload: "upload" });
    expect(actor.getSnapshot().context.taskProgress?.stage).toBe("finalize");
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "zip", extractId: "c1", part: 1, partTotal: 2 } });
    expect(actor.getSnapshot().context.taskProgress).toMatchObject({ stage: "zip", extractId: "c1", step: 1, steps: 7 });
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "finalize" } });
    expect(actor.getSnapshot().context.manifestFinalizedAt).toBe(at);
    actor.send({ type: "PROGRESS_RECEIVED", payload: 17 });
    expect(actor.getSnapshot().context.taskProgress?.stage).toBe("finalize");
  });

  it("merges a record into the previous one of the same stage and extract", () => {
    const { actor } = actorIn("extract", {});
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "upload", extractId: "c", part: 2, partTotal: 3, message: "m", total: 100 } });
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "upload", extractId: "c", bytes: 50 } });
    expect(actor.getSnapshot().context.taskProgress).toEqual({
      stage: "upload", extractId: "c", part: 2, partTotal: 3, message: "m", bytes: 50, total: 100, step: 3, steps: 4,
    });
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "upload", extractId: "d", bytes: 1 } });
    expect(actor.getSnapshot().context.taskProgress).toEqual({ stage: "upload", extractId: "d", bytes: 1, step: 3, steps: 4 });
  });

  it("packing the next part goes beside the upload; the task follows the upload and never falls back", () => {
    const { actor } = actorIn("extract", {});
    const ev = (stage: string, part: number, bytes: number) => ({
      type: "PROGRESS_RECEIVED" as const,
      payload: { stage, extractId: "c", part, partTotal: 3, bytes, total: 100 },
    });
    // [event, task stage after, packing part after (null: none)]
    const steps: Array<[AgentEvent, string, number | null]> = [
      [ev("zip", 1, 50), "zip", null],
      [ev("presign", 1, 0), "presign", null],
      [ev("upload", 1, 10), "upload", null],
      [ev("zip", 2, 30), "upload", 2],
      [ev("upload", 1, 60), "upload", 2],
      [ev("zip", 2, 90), "upload", 2],
      [ev("presign", 2, 0), "presign", null],
      [ev("upload", 2, 20), "upload", null],
      [ev("zip", 3, 40), "upload", 3],
      [ev("upload", 2, 80), "upload", 3],
      [ev("presign", 3, 0), "presign", null],
      [ev("upload", 3, 100), "upload", null],
    ];
    let last = -1;
    for (const [event, stage, packingPart] of steps) {
      actor.send(event);
      const { taskProgress, packing } = actor.getSnapshot().context;
      expect(taskProgress?.stage).toBe(stage);
      expect(packing?.part ?? null).toBe(packingPart);
      const pct = taskPercent(taskProgress!);
      expect(pct).toBeGreaterThanOrEqual(last);
      last = pct;
    }
    // Another extract drops the packing line; so does a reset.
    actor.send(ev("zip", 2, 1));
    actor.send({ type: "PROGRESS_RECEIVED", payload: { stage: "prepare", extractId: "other" } });
    expect(actor.getSnapshot().context.packing).toBeNull();
  });
});
