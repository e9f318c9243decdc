// Creates the agent machine once, feeds it the backend's events and lets
// every screen read its snapshot and send it events.
import { useActorRef, useSelector } from "@xstate/react";
import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";

import { App, Service, isConnected, on, onConnectionChange } from "../api";
import { AUTH_LOGOUT } from "../events";
import { agentMachine, type AgentActor, type AgentSnapshot } from "../machine/agentMachine";
import { BACKEND_BINDINGS } from "../machine/bindings";
import { KEY_RESUME_ROUTE, removeKeys } from "../storage";

const AgentContext = createContext<AgentActor | null>(null);

export function AgentStateProvider({ children, machine = agentMachine }: { children: ReactNode; machine?: typeof agentMachine }) {
  const actor = useActorRef(machine);

  useEffect(() => {
    const offs = Object.entries(BACKEND_BINDINGS).map(([name, toEvents]) =>
      on(name, (payload) => {
        if (name === AUTH_LOGOUT) removeKeys(KEY_RESUME_ROUTE);
        for (const ev of toEvents(payload)) actor.send(ev);
      }),
    );
    // Ask the backend to say again what it already announced before we
    // listened, and after every reconnection of the event stream what it
    // announced while the stream was down.
    const resend = () => void Service.EmitCurrentAgentStateNoCtx().catch((e) => console.warn("agent: state not re-sent", e));
    resend();
    let wasConnected = isConnected();
    const offConnection = onConnectionChange((connected) => {
      if (connected && !wasConnected) resend();
      wasConnected = connected;
    });
    return () => {
      offs.forEach((off) => off());
      offConnection();
    };
  }, [actor]);

  const action = useSelector(actor, (s) => s.context.currentAction);
  const previous = useRef(action);
  useEffect(() => {
    if (action === "complete" && previous.current !== "complete") {
      void App.StopKeepAwakeForMigration().catch((e) => console.warn("agent: keep-awake not released", e));
    }
    previous.current = action;
  }, [action]);

  return <AgentContext.Provider value={actor}>{children}</AgentContext.Provider>;
}

export function useAgentActor(): AgentActor {
  const actor = useContext(AgentContext);
  if (!actor) throw new Error("useAgentActor outside AgentStateProvider");
  return actor;
}

export function useAgentSnapshot(): AgentSnapshot {
  return useSelector(useAgentActor(), (s) => s);
}

// The session-invalidated flag and the way to clear it.
export function useSessionInvalidated(): [boolean, () => void] {
  const actor = useAgentActor();
  const flag = useSelector(actor, (s) => s.context.sessionInvalidated);
  return [flag, () => actor.send({ type: "SESSION_RECOVERED" })];
}

// The source-disconnected flag and the way to clear it.
export function useSourceDisconnected(): [boolean, () => void] {
  const actor = useAgentActor();
  const flag = useSelector(actor, (s) => s.context.sourceDisconnected);
  return [flag, () => actor.send({ type: "SOURCE_RECONNECTED" })];
}
