// The registration screen's procedure, with its calls and pauses injected so
// that tests run it without a backend or real time.
import type { AgentInstructionResponse, RegisterAgentResponse } from "../types";
import { formatCount } from "./format";

export const NO_WORKLOAD = "NO_WORKLOAD";
export const AGENT_INVALIDATED = "AGENT_INVALIDATED";
export const KNOWN_ACTIONS = ["manifest", "extract", "wait", "complete"];

export const TEXT = {
  checking: "Checking if this agent has already been registered...",
  found: "Found existing registered agent! Reconnecting...",
  couldNotReconnect: "Could not reconnect, registering new agent...",
  noneFound: "No existing agent found... registering a new agent",
  noWorkload:
    "This account has no migration workloads associated with it yet. Please contact your data migration specialist to set up your account for a migration.",
  notReady: "This agent is not ready yet. Please retry in a moment.",
  reconnected: "Reconnected to existing agent! Current number of active agents: ",
  registered: "Agent successfully registered! Current number of active agents: ",
  syncing: "Syncing with migration workflow...",
  failedToast: "Unable to register the agent. Please try again.",
  failedLine: "We couldn't register the agent right now. Please retry from the home screen.",
};

export const PAUSE_MS = 900;
export const SYNC_PAUSE_MS = 700;

// A marker ("NO_WORKLOAD" or "AGENT_INVALIDATED") that stopped the procedure.
export class Blocked {
  constructor(
    readonly marker: string,
    readonly text: string,
  ) {}
}

const textOf = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e ?? ""));

export interface RegistrationDeps {
  getCurrentAgentID: () => Promise<string>;
  getInstruction: () => Promise<AgentInstructionResponse | null>;
  ensureRegistered: () => Promise<RegisterAgentResponse>;
  registerAgent: () => Promise<RegisterAgentResponse>;
  refreshPollStatus: () => Promise<unknown>;
  // The session is recovered and the agent's source kind remembered.
  remember: (agent: RegisteredAgent) => void;
  sleep: (ms: number) => Promise<void>;
  // A progress line; error lines are drawn as errors.
  line: (text: string, error?: boolean) => void;
}

// Calls the instruction up to retries + 1 times. "NO_WORKLOAD" stops at once,
// "AGENT_INVALIDATED" on the last attempt; both reject with a Blocked marker.
export async function fetchInstructionWithRetries(
  deps: Pick<RegistrationDeps, "getInstruction" | "sleep">,
  retries: number,
  delayMs: number,
): Promise<AgentInstructionResponse | null> {
  let last: unknown;
  for (let attempt = 0; attempt <= retries; attempt++) {
    try {
      return await deps.getInstruction();
    } catch (e) {
      last = e;
      const text = textOf(e);
      if (text.includes(NO_WORKLOAD)) throw new Blocked(NO_WORKLOAD, text);
      if (attempt === retries) {
        if (text.includes(AGENT_INVALIDATED)) throw new Blocked(AGENT_INVALIDATED, text);
        break;
      }
      await deps.sleep(delayMs);
    }
  }
  throw last;
}

export async function ensureRegistration(deps: Pick<RegistrationDeps, "ensureRegistered" | "registerAgent">): Promise<RegisterAgentResponse> {
  try {
    return await deps.ensureRegistered();
  } catch (e) {
    if (textOf(e).includes(AGENT_INVALIDATED)) return deps.registerAgent();
    throw e;
  }
}

export interface RegisteredAgent {
  agentId: string;
  source: string;
  action: string;
  stats?: AgentInstructionResponse["stats"];
  extract?: AgentInstructionResponse["extract"];
  componentLocation?: string;
  reconnected: boolean;
}

export type RegistrationOutcome =
  | { kind: "done"; agent: RegisteredAgent }
  | { kind: "blocked"; text: string }
  | { kind: "failed"; error: string };

// Steps 1 to 7 of the procedure; the screen sends the machine event, pauses
// for the sync line and navigates.
export async function runRegistration(deps: RegistrationDeps, rememberedSource: string | null): Promise<RegistrationOutcome> {
  const say = async (text: string, pause = PAUSE_MS) => {
    deps.line(text);
    await deps.sleep(pause);
  };
  try {
    await say(TEXT.checking);
    let id = "";
    try {
      id = (await deps.getCurrentAgentID()) || "";
    } catch {
      id = "";
    }
    let agent: RegisteredAgent;
    const fromRegistration = (r: RegisterAgentResponse): RegisteredAgent => ({
      agentId: r.agent_id,
      source: r.source,
      action: r.action,
      stats: r.stats,
      extract: r.extract,
      componentLocation: r.component_location,
      reconnected: false,
    });
    if (id) {
      await say(TEXT.found);
      try {
        const ins = await fetchInstructionWithRetries(deps, 2, 700);
        agent = {
          agentId: id,
          source: ins?.source || rememberedSource || "filefolders",
          action: ins?.action || "wait",
          stats: ins?.stats,
          extract: ins?.extract,
          componentLocation: ins?.component_location,
          reconnected: true,
        };
      } catch {
        await say(TEXT.couldNotReconnect);
        agent = fromRegistration(await ensureRegistration(deps));
      }
    } else {
      await say(TEXT.noneFound);
      agent = fromRegistration(await ensureRegistration(deps));
    }

    try {
      const ins = await fetchInstructionWithRetries(deps, 3, 900);
      if (ins) {
        if (ins.source) agent.source = ins.source;
        if (ins.action) agent.action = ins.action;
        if (ins.stats) agent.stats = ins.stats;
        if (ins.extract) agent.extract = ins.extract;
        if (ins.component_location) agent.componentLocation = ins.component_location;
      }
    } catch (e) {
      if (e instanceof Blocked) {
        return { kind: "blocked", text: e.marker === NO_WORKLOAD ? TEXT.noWorkload : TEXT.notReady };
      }
      throw e;
    }

    deps.remember(agent);
    await deps.refreshPollStatus().catch(() => {});
    const action = (agent.action ?? "").toLowerCase();
    if (!agent.reconnected && (!agent.agentId || !KNOWN_ACTIONS.includes(action))) {
      return { kind: "blocked", text: TEXT.noWorkload };
    }
    const agents = agent.stats?.agents;
    await say((agent.reconnected ? TEXT.reconnected : TEXT.registered) + (typeof agents === "number" ? formatCount(agents) : "—"));
    return { kind: "done", agent };
  } catch (e) {
    return { kind: "failed", error: textOf(e) };
  }
}

// Where the screen goes once registered.
export function routeAfterRegistration(action: string, source: string): string {
  switch (action.toLowerCase()) {
    case "extract":
      return `/${source}/migration`;
    case "complete":
      return "/upload-complete";
    default:
      return `/${source}/setup`;
  }
}
