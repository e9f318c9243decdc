// The machine's conditions, evaluated on the context before a transition's
// actions run.
import { actionOf } from "./normalize";
import type { AgentContext, EventOf, InitResult } from "./types";

type Instruction = EventOf<"INSTRUCTION_RECEIVED">;

const isWaitOrManifest = (a: string | null) => a === "wait" || a === "manifest";

export const pathSet = (ctx: AgentContext) => ctx.sourcePath !== "";
export const pathConfirmed = (ctx: AgentContext) => pathSet(ctx) && ctx.userConfirmedPath;

export const instructionComplete = (_ctx: AgentContext, ev: Instruction) => actionOf(ev.action) === "complete";
export const instructionExtract = (_ctx: AgentContext, ev: Instruction) => actionOf(ev.action) === "extract";
export const instructionWaitOrManifest = (_ctx: AgentContext, ev: Instruction) => isWaitOrManifest(actionOf(ev.action));

export const extractWithPath = (ctx: AgentContext, ev: Instruction) => instructionExtract(ctx, ev) && pathSet(ctx);
export const waitOrManifestWithPath = (ctx: AgentContext, ev: Instruction) =>
  instructionWaitOrManifest(ctx, ev) && pathSet(ctx);
export const extractConfirmed = (ctx: AgentContext, ev: Instruction) => instructionExtract(ctx, ev) && pathConfirmed(ctx);
export const waitOrManifestConfirmed = (ctx: AgentContext, ev: Instruction) =>
  instructionWaitOrManifest(ctx, ev) && pathConfirmed(ctx);

export const currentActionExtract = (ctx: AgentContext) => ctx.currentAction === "extract";
export const currentActionWaitOrManifest = (ctx: AgentContext) => isWaitOrManifest(ctx.currentAction);

export const initComplete = (r: InitResult) => r.currentAction === "complete";
