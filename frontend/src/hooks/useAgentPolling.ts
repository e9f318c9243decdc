// Agent-list polling for a component: active while `enabled` and online.
import { useEffect, useRef, useState } from "react";

import { Service, on } from "../api";
import { AGENT_INSTRUCTION, AGENTS_REFRESH, NETWORK_RESTORED } from "../events";
import type { PolledAgent } from "../logic/agents";
import { AgentPoller } from "../logic/agentPolling";
import { useNetwork } from "../providers/NetworkProvider";

export interface AgentList {
  agents: PolledAgent[];
  ownId: string | null;
}

export function useAgentPolling(enabled: boolean): AgentList {
  const { connectionStatus } = useNetwork();
  const [list, setList] = useState<AgentList>({ agents: [], ownId: null });
  const poller = useRef<AgentPoller | null>(null);

  useEffect(() => {
    const p = new AgentPoller({
      listAgents: () => Service.ListAgentsNoCtx(),
      currentAgentId: () => Service.GetCurrentAgentID(),
      checkRegistration: () => Service.TriggerInstructionFetchNoCtx(),
      onAgents: (agents, ownId) => setList({ agents, ownId }),
      setTimeout: (fn, ms) => window.setTimeout(fn, ms),
      clearTimeout: (h) => window.clearTimeout(h as number),
    });
    poller.current = p;
    const offs = [NETWORK_RESTORED, AGENT_INSTRUCTION, AGENTS_REFRESH].map((name) => on(name, () => p.trigger()));
    return () => {
      offs.forEach((off) => off());
      p.stop();
      poller.current = null;
    };
  }, []);

  useEffect(() => {
    poller.current?.setActive(enabled && connectionStatus === "online");
  }, [enabled, connectionStatus]);

  return list;
}
