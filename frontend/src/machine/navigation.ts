// Where the machine's state sends the user (AgentNavigation applies it).
import type { AgentStateName } from "./agentMachine";

export const ROUTE_LOGIN = "/";
export const ROUTE_REGISTER = "/agent-register";
export const ROUTE_COMPLETE = "/upload-complete";
export const setupRoute = (source: string) => `/${source}/setup`;
export const manifestRoute = (source: string) => `/${source}/manifest`;
export const migrationRoute = (source: string) => `/${source}/migration`;

export interface NavigationInput {
  state: AgentStateName;
  source: string | undefined;
  currentAction: string | null;
  registrationComplete: boolean;
  registrationBlocked: boolean;
  pathname: string;
  authStatus: "checking" | "loggedIn" | "loggedOut";
}

// The route to replace the current one with, or null to stay.
export function navigationTarget(i: NavigationInput): string | null {
  if (i.authStatus !== "loggedIn" || i.pathname === ROUTE_REGISTER) return null;
  if (!i.registrationComplete || i.registrationBlocked || !i.source) return null;
  let target: string | null;
  switch (i.state) {
    case "setup":
      target = setupRoute(i.source);
      break;
    case "waiting":
      target = i.currentAction === "manifest" ? manifestRoute(i.source) : setupRoute(i.source);
      break;
    case "extract":
      target = migrationRoute(i.source);
      break;
    case "complete":
      target = ROUTE_COMPLETE;
      break;
    default:
      target = null;
  }
  return target !== null && target !== i.pathname ? target : null;
}
