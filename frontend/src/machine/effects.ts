// The machine's side effects bound to the real backend. Tests replace them
// with machine.provide().
import { App, Service, emit } from "../api";
import { GI_PAYLOAD } from "../events";
import { KEY_SOURCE, readKey } from "../storage";
import { initialise } from "./init";
import type { InstructionPayload } from "./reducers";
import type { InitResult } from "./types";

export function initialiseFromBackend(): Promise<InitResult> {
  return initialise({
    getSourcePath: App.GetSourcePath,
    getAgentInstruction: Service.GetAgentInstructionNoCtx,
    readStoredSource: () => readKey(KEY_SOURCE),
    getActiveTenantID: Service.GetActiveTenantIDNoCtx,
    getSkippedEntries: App.GetSkippedEntries,
    log: (message, err) => console.warn(message, err),
  });
}

export async function startOrchestrator(sourcePath: string): Promise<void> {
  await Service.StartOrchestratorNoCtx(sourcePath);
}

export function emitInstructionPayload(payload: InstructionPayload): void {
  void emit(GI_PAYLOAD, payload).catch((e) => console.warn("agent: gi:payload not sent", e));
}
