// When the service forgets this agent: on the registration and closing
// screens nothing is to be done; elsewhere the cached instruction goes, and
// the reconnection dialog takes over.
import { useEffect, type ReactNode } from "react";

import { Service } from "../api";
import { ROUTE_COMPLETE, ROUTE_REGISTER } from "../machine/navigation";
import { useSessionInvalidated } from "./AgentStateProvider";

export function currentRoute(): string {
  const hash = window.location.hash.replace(/^#/, "");
  return hash === "" ? "/" : hash;
}

export function AgentSessionEffectsProvider({ children }: { children: ReactNode }) {
  const [invalidated, markRecovered] = useSessionInvalidated();
  useEffect(() => {
    if (!invalidated) return;
    const route = currentRoute();
    if (route.startsWith(ROUTE_REGISTER) || route.startsWith(ROUTE_COMPLETE)) {
      markRecovered();
    } else {
      void Service.InvalidateInstructionCacheNoCtx().catch(() => {});
    }
    // markRecovered is a fresh closure each render; the flag alone drives this.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [invalidated]);
  return <>{children}</>;
}
