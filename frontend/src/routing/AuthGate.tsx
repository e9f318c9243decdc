// Route guard: nothing while the sign-in status is unknown; signed out, only
// "/" is reachable; signed in, "/" moves on to registration.
import { useEffect, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";

import { ROUTE_LOGIN, ROUTE_REGISTER } from "../machine/navigation";
import { useAuth, type AuthStatus } from "../providers/AuthProvider";

export function gateRedirect(status: AuthStatus, pathname: string): string | null {
  if (status === "loggedOut" && pathname !== ROUTE_LOGIN) return ROUTE_LOGIN;
  if (status === "loggedIn" && pathname === ROUTE_LOGIN) return ROUTE_REGISTER;
  return null;
}

export function AuthGate({ children }: { children: ReactNode }) {
  const { status } = useAuth();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const redirect = gateRedirect(status, pathname);
  useEffect(() => {
    if (redirect) void navigate(redirect, { replace: true });
  }, [redirect, navigate]);
  if (status === "checking" || (status === "loggedOut" && redirect)) return null;
  return <>{children}</>;
}
