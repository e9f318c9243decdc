// The tenant's agents as badges, this one first; another agent can be
// unregistered from its badge's menu.
import { useEffect, useState } from "react";

import { Service, emit } from "../api";
import { AGENTS_REFRESH, TOAST_ERROR } from "../events";
import { badgeLabel, badgeTooltip, isStale, orderAgents, type PolledAgent } from "../logic/agents";
import type { AgentList } from "../hooks/useAgentPolling";
import { useNetwork } from "../providers/NetworkProvider";
import { FloatingMenu } from "../ui/kit";

const failureText = (e: unknown) =>
  typeof e === "string" && e ? e : e instanceof Error && e.message ? e.message : "Unknown error";

// Removing another PC's agent is housekeeping beside this agent's work: its
// failures are toasts, never this agent's migration error.
export async function unregisterAgent(id: string): Promise<void> {
  const toast = (text: string) => void emit(TOAST_ERROR, text).catch(() => {});
  try {
    await Service.UnregisterAgentByIDNoCtx(id);
  } catch (e) {
    toast(`Failed to unregister agent: ${failureText(e)}`);
    return;
  }
  try {
    await Service.TriggerInstructionFetchNoCtx();
  } catch (e) {
    toast(`The agent was unregistered, but checking for new instructions failed: ${failureText(e)}`);
  }
  void emit(AGENTS_REFRESH).catch(() => {});
}

function AgentBadge({ agent, ownId, now }: { agent: PolledAgent; ownId: string | null; now: number }) {
  const own = ownId !== null && agent.agent_id === ownId;
  const online = useNetwork().connectionStatus === "online";
  const stale = isStale(agent, now);
  return (
    <FloatingMenu
      tooltip={badgeTooltip(agent, now)}
      trigger={
        <button type="button" className={`ui-badge ui-badge-${stale ? "warning" : own ? "info" : "neutral"} badge-button`}>
          {stale && <span className="visually-hidden">Not responding: </span>}
          {badgeLabel(agent, ownId)}
        </button>
      }
      items={[
        {
          label: own ? "Cannot unregister this agent" : "Unregister this agent",
          disabled: own || !agent.agent_id || !online,
          onSelect: () => void unregisterAgent(agent.agent_id),
        },
      ]}
    />
  );
}

// Now, refreshed every interval, for telling stale agents apart.
export function useNow(intervalMs = 30000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs]);
  return now;
}

export function ConnectedDevices({ list }: { list: AgentList }) {
  const now = useNow();
  const agents = orderAgents(list.agents, list.ownId);
  return (
    <div className="devices">
      <h3 className="devices-title">Connected devices</h3>
      {agents.length === 0 ? (
        <p className="devices-none">None yet</p>
      ) : (
        <ul className="devices-list">
          {agents.map((a) => (
            <li key={a.agent_id}>
              <AgentBadge agent={a} ownId={list.ownId} now={now} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
