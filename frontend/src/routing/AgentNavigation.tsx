// Follows the agent machine from screen to screen.
import { useSelector } from "@xstate/react";
import { useEffect } from "react";
import { useLocation, useNavigate } from "react-router";

import type { AgentStateName } from "../machine/agentMachine";
import { navigationTarget } from "../machine/navigation";
import { useAgentActor } from "../providers/AgentStateProvider";
import { useAuth } from "../providers/AuthProvider";

export function AgentNavigation() {
  const actor = useAgentActor();
  const state = useSelector(actor, (s) => s.value as AgentStateName);
  const source = useSelector(actor, (s) => s.context.source);
  const currentAction = useSelector(actor, (s) => s.context.currentAction);
  const registrationComplete = useSelector(actor, (s) => s.context.registrationComplete);
  const registrationBlocked = useSelector(actor, (s) => s.context.registrationBlocked);
  const { status } = useAuth();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  useEffect(() => {
    const target = navigationTarget({
      state,
      source,
      currentAction,
      registrationComplete,
      registrationBlocked,
      pathname,
      authStatus: status,
    });
    if (target) void navigate(target, { replace: true });
  }, [state, source, currentAction, registrationComplete, registrationBlocked, pathname, status, navigate]);
  return null;
}
