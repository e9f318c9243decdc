// The booting state's initialisation: what the backend already knows about
// the agent's work when the page (re)starts. Every failure gives an empty
// value; the machine then simply starts in setup.
import { actionOf, isObject, normalizeExtract, normalizeProgress, normalizeSkipped, normalizeStats } from "./normalize";
import { CABINET } from "./reducers";
import type { InitResult } from "./types";

export interface InitDeps {
  getSourcePath: () => Promise<string>;
  getAgentInstruction: () => Promise<unknown>;
  readStoredSource: () => string | null;
  getActiveTenantID: () => Promise<string>;
  getSkippedEntries: (tenantID: string) => Promise<unknown>;
  log: (message: string, err: unknown) => void;
}

export async function initialise(deps: InitDeps): Promise<InitResult> {
  let sourcePath = "";
  try {
    const p = await deps.getSourcePath();
    if (typeof p === "string" && p !== "") sourcePath = p;
  } catch (e) {
    deps.log("agent: reading the source path failed", e);
  }

  let instruction: Record<string, unknown> | null = null;
  try {
    const r = await deps.getAgentInstruction();
    instruction = isObject(r) ? r : null;
  } catch (e) {
    deps.log("agent: reading the instruction failed", e);
  }

  const source = deps.readStoredSource() ?? undefined;

  const currentAction = actionOf(instruction?.action);
  const stats = normalizeStats(instruction?.stats);
  const taskProgress = normalizeProgress(instruction?.progress ?? instruction?.stage);
  const currentExtract = normalizeExtract(instruction?.extract);

  let skipped: InitResult["skipped"] = [];
  try {
    const tenant = await deps.getActiveTenantID();
    skipped = normalizeSkipped(await deps.getSkippedEntries(tenant));
  } catch (e) {
    deps.log("agent: reading skipped entries failed", e);
  }

  const location = instruction?.component_location;
  if (source === CABINET && typeof location === "string" && location !== "") sourcePath = location;

  return { source, sourcePath, currentAction, stats, taskProgress, currentExtract, skipped };
}
