// AgentMachine: the page's mirror of the agent's work. Configuration only:
// conditions live in guards.ts, context changes in reducers.ts, payload
// handling in normalize.ts and side effects in effects.ts.
import { assign, fromPromise, setup, type ActorRefFrom, type SnapshotFrom } from "xstate";

import { emitInstructionPayload, initialiseFromBackend, startOrchestrator } from "./effects";
import * as G from "./guards";
import * as R from "./reducers";
import type { AgentContext, AgentEvent, EventOf, InitResult } from "./types";

const as = <T extends AgentEvent["type"]>(e: AgentEvent) => e as EventOf<T>;

// Handlers several states share (the table of states says where each applies).
// Every state after booting follows the work's statistics, progress, extract
// and session flag.
const followWork = {
  STATS_RECEIVED: { actions: "assignStats" },
  PROGRESS_RECEIVED: { actions: "assignProgress" },
  EXTRACT_RECEIVED: { actions: "assignExtract" },
  SESSION_INVALIDATED: { actions: "setSessionInvalidated" },
  SESSION_RECOVERED: { actions: "clearSessionInvalidated" },
} as const;
// Setup, waiting and extract (not complete) take the wait information.
const followWaitInfo = { WAIT_INFO_RECEIVED: { actions: "assignWaitInfo" } } as const;
// Extract and complete start the work runner again on request.
const retryExtract = {
  RETRY_EXTRACT: { guard: "pathSet", target: "startingExtract", actions: ["clearError", "resetProgress"] },
} as const;
// An instruction is recorded and announced whatever state it leads to.
const takeInstruction = ["assignInstruction", "emitPayload"] as const;

export const agentMachine = setup({
  types: {
    context: {} as AgentContext,
    events: {} as AgentEvent,
  },
  actors: {
    initialise: fromPromise<InitResult>(() => initialiseFromBackend()),
    startExtract: fromPromise<void, { sourcePath: string }>(({ input }) => startOrchestrator(input.sourcePath)),
  },
  actions: {
    assignInstruction: assign(({ context, event }) => R.assignInstruction(context, as<"INSTRUCTION_RECEIVED">(event))),
    emitPayload: ({ context }) =>
      emitInstructionPayload({ action: context.currentAction, stats: context.stats, extract: context.currentExtract }),
    unconfirmPath: assign({ userConfirmedPath: false }),
    assignRegistration: assign(({ context, event }) => R.assignRegistration(context, as<"REGISTRATION_DONE">(event))),
    registrationBlocked: assign(() => R.registrationBlocked()),
    assignStats: assign(({ context, event }) => R.assignStats(context, as<"STATS_RECEIVED">(event))),
    assignWaitInfo: assign(({ context, event }) => R.assignWaitInfo(context, as<"WAIT_INFO_RECEIVED">(event))),
    assignProgress: assign(({ context, event }) => R.assignProgress(context, as<"PROGRESS_RECEIVED">(event), Date.now())),
    assignExtract: assign(({ context, event }) => R.assignExtract(context, as<"EXTRACT_RECEIVED">(event))),
    assignError: assign(({ context, event }) => R.assignError(context, as<"ERROR_RECEIVED">(event))),
    blocked: assign(({ context, event }) => R.blocked(context, as<"BLOCKED_RECEIVED">(event))),
    historyStarted: assign(({ context, event }) => R.historyStart(context, as<"EXTRACT_HISTORY_STARTED">(event))),
    historyCompleted: assign(({ context, event }) => R.historyComplete(context, as<"EXTRACT_HISTORY_COMPLETED">(event))),
    historyErrored: assign(({ context }) => R.historyError(context)),
    appendSkipped: assign(({ context, event }) => R.appendSkippedEntries(context, as<"SKIPPED_RECEIVED">(event))),
    assignPath: assign(({ context, event }) => R.assignPath(context, as<"PATH_CONFIRMED">(event))),
    clearSkipped: assign({ skipped: [] }),
    setSource: assign(({ context, event }) => R.setSource(context, as<"SET_SOURCE">(event))),
    clearError: assign({ error: null }),
    resetProgress: assign(() => R.resetProgress()),
    resetProgressOnEntry: assign(() => R.resetProgressOnEntry()),
    resetSession: assign(() => R.resetSession()),
    setSessionInvalidated: assign({ sessionInvalidated: true }),
    clearSessionInvalidated: assign({ sessionInvalidated: false }),
    setSourceDisconnected: assign({ sourceDisconnected: true }),
    clearSourceDisconnected: assign({ sourceDisconnected: false }),
  },
  guards: {
    pathSet: ({ context }) => G.pathSet(context),
    instructionComplete: ({ context, event }) => G.instructionComplete(context, as<"INSTRUCTION_RECEIVED">(event)),
    extractConfirmed: ({ context, event }) => G.extractConfirmed(context, as<"INSTRUCTION_RECEIVED">(event)),
    waitOrManifestConfirmed: ({ context, event }) =>
      G.waitOrManifestConfirmed(context, as<"INSTRUCTION_RECEIVED">(event)),
    extractWithPath: ({ context, event }) => G.extractWithPath(context, as<"INSTRUCTION_RECEIVED">(event)),
    waitOrManifestWithPath: ({ context, event }) => G.waitOrManifestWithPath(context, as<"INSTRUCTION_RECEIVED">(event)),
    currentActionExtract: ({ context }) => G.currentActionExtract(context),
    currentActionWaitOrManifest: ({ context }) => G.currentActionWaitOrManifest(context),
  },
}).createMachine({
  id: "agent",
  initial: "booting",
  context: () => R.resetSession() as AgentContext,
  on: {
    SESSION_RESET: { target: ".booting", reenter: true, actions: "resetSession" },
    CHANGE_SOURCE_PATH: { target: ".setup", reenter: true },
    SOURCE_DISCONNECTED: { actions: "setSourceDisconnected" },
    SOURCE_RECONNECTED: { actions: "clearSourceDisconnected" },
    REGISTRATION_DONE: { actions: "assignRegistration" },
    REGISTRATION_BLOCKED: { actions: "registrationBlocked" },
    ERROR_RECEIVED: { actions: "assignError" },
    BLOCKED_RECEIVED: { actions: "blocked" },
    EXTRACT_HISTORY_STARTED: { actions: "historyStarted" },
    EXTRACT_HISTORY_COMPLETED: { actions: "historyCompleted" },
    SKIPPED_RECEIVED: { actions: "appendSkipped" },
  },
  states: {
    booting: {
      invoke: {
        src: "initialise",
        onDone: [
          {
            guard: ({ event }) => G.initComplete(event.output),
            target: "complete",
            actions: assign(({ event }) => R.applyInit(event.output)),
          },
          { target: "setup", actions: assign(({ event }) => R.applyInit(event.output)) },
        ],
        onError: { target: "setup" },
      },
    },
    setup: {
      entry: "unconfirmPath",
      on: {
        INSTRUCTION_RECEIVED: [
          {
            guard: "instructionComplete",
            target: "complete",
            actions: ["assignInstruction", "unconfirmPath", "emitPayload"],
          },
          {
            guard: "extractConfirmed",
            target: "extract",
            actions: ["assignInstruction", "unconfirmPath", "emitPayload"],
          },
          {
            guard: "waitOrManifestConfirmed",
            target: "waiting",
            actions: ["assignInstruction", "unconfirmPath", "emitPayload"],
          },
          { actions: takeInstruction },
        ],
        PATH_CONFIRMED: [
          { guard: "currentActionExtract", target: "extract", actions: ["assignPath", "clearSkipped"] },
          { guard: "currentActionWaitOrManifest", target: "waiting", actions: ["assignPath", "clearSkipped"] },
          { actions: ["assignPath", "clearSkipped"] },
        ],
        SET_SOURCE: { actions: "setSource" },
        SOURCE_DISCONNECTED: {},
        ...followWork,
        ...followWaitInfo,
      },
    },
    waiting: {
      on: {
        INSTRUCTION_RECEIVED: [
          { guard: "instructionComplete", target: "complete", actions: takeInstruction },
          { guard: "extractWithPath", target: "extract", actions: takeInstruction },
          { actions: takeInstruction },
        ],
        ...followWork,
        ...followWaitInfo,
      },
    },
    startingExtract: {
      entry: "resetProgress",
      invoke: {
        src: "startExtract",
        input: ({ context }) => ({ sourcePath: context.sourcePath }),
        onDone: { target: "extract" },
        onError: {
          target: "extract",
          actions: assign(({ event }) => ({ error: R.startFailureText(event.error) })),
        },
      },
    },
    extract: {
      entry: "resetProgressOnEntry",
      on: {
        ...retryExtract,
        INSTRUCTION_RECEIVED: [
          { guard: "instructionComplete", target: "complete", actions: takeInstruction },
          { guard: "waitOrManifestWithPath", target: "waiting", actions: takeInstruction },
          { actions: takeInstruction },
        ],
        ERROR_RECEIVED: { actions: ["assignError", "historyErrored"] },
        ...followWork,
        ...followWaitInfo,
      },
    },
    complete: {
      on: {
        ...retryExtract,
        INSTRUCTION_RECEIVED: [
          { guard: "instructionComplete", target: "complete", actions: takeInstruction },
          { guard: "extractWithPath", target: "extract", actions: takeInstruction },
          { guard: "waitOrManifestWithPath", target: "waiting", actions: takeInstruction },
          { actions: takeInstruction },
        ],
        ...followWork,
      },
    },
  },
});

export type AgentActor = ActorRefFrom<typeof agentMachine>;
export type AgentSnapshot = SnapshotFrom<typeof agentMachine>;
export type AgentStateName = "booting" | "setup" | "waiting" | "startingExtract" | "extract" | "complete";
