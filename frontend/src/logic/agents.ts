// The connected-devices list: reading the agent listing and drawing badges.
import { isObject } from "../machine/normalize";

export const STALE_AFTER_MS = 5 * 60 * 1000;

export interface PolledAgent {
  agent_id: string;
  last_contact?: string;
  lastContactAt: number | null; // milliseconds since the epoch
  action?: string;
  extract?: unknown;
}

// Lenient reading of a last-contact time: trimmed, fractional seconds cut to
// three digits, "Z" added when no zone is given; null when unparseable.
export function parseLastContact(text: string | undefined | null): number | null {
  if (typeof text !== "string") return null;
  let t = text.trim();
  if (t === "") return null;
  t = t.replace(/(\.\d{3})\d+/, "$1");
  if (!/(Z|[+-]\d{2}:?\d{2})$/i.test(t)) t += "Z";
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? null : ms;
}

const nonBlank = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v : undefined);

// The usable agents of a listing; anything that is not a list gives none.
export function normalizeAgents(list: unknown): PolledAgent[] {
  if (!Array.isArray(list)) return [];
  const out: PolledAgent[] = [];
  for (const item of list) {
    if (!isObject(item)) continue;
    const id = item.agent_id;
    if (typeof id !== "string" || id === "") continue;
    const last = nonBlank(item.last_contact);
    const agent: PolledAgent = { agent_id: id, lastContactAt: parseLastContact(last) };
    if (last !== undefined) agent.last_contact = last;
    const action = nonBlank(item.action);
    if (action !== undefined) agent.action = action;
    if (item.extract !== undefined) agent.extract = item.extract;
    out.push(agent);
  }
  return out;
}

// The own agent first, the rest by agent id.
export function orderAgents(agents: PolledAgent[], ownId: string | null): PolledAgent[] {
  const own = agents.filter((a) => ownId && a.agent_id === ownId);
  const rest = agents.filter((a) => !(ownId && a.agent_id === ownId)).sort((a, b) => (a.agent_id < b.agent_id ? -1 : a.agent_id > b.agent_id ? 1 : 0));
  return [...own, ...rest];
}

export function isStale(a: PolledAgent, now: number): boolean {
  return a.lastContactAt !== null && now - a.lastContactAt > STALE_AFTER_MS;
}

export function badgeLabel(a: PolledAgent, ownId: string | null): string {
  if (!a.agent_id) return "(unknown)";
  return ownId && a.agent_id === ownId ? `${a.agent_id} (You)` : a.agent_id;
}

export function badgeTooltip(a: PolledAgent, now: number): string {
  if (a.action) return `Last action: ${a.action.toLowerCase()}`;
  return `Last action: ${isStale(a, now) ? "not responding" : "unknown"}`;
}
