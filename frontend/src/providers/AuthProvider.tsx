// Sign-in status, refreshed from the backend on start, after a sign-in and
// when the network returns; a logout clears what the account left behind.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { App, Service, on } from "../api";
import { AUTH_CURRENT_USER_SAVED, AUTH_LOGOUT, NETWORK_RESTORED } from "../events";
import { cleanAtLogout } from "../storage";

export type AuthStatus = "checking" | "loggedIn" | "loggedOut";

export interface AuthState {
  status: AuthStatus;
  refresh: () => void;
  // Never fails: the logout event drives the rest.
  signOut: () => Promise<void>;
}

const AuthContext = createContext<AuthState | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<AuthStatus>("checking");
  const refreshing = useRef(false);
  const mounted = useRef(true);

  const refresh = useCallback(() => {
    if (refreshing.current) return;
    refreshing.current = true;
    void Service.CheckLoginStatusNoCtx()
      .then(
        (ok) => (ok === true ? "loggedIn" : "loggedOut"),
        () => "loggedOut" as const,
      )
      .then((s) => {
        refreshing.current = false;
        if (mounted.current) setStatus(s);
      });
  }, []);

  const signOut = useCallback(async () => {
    try {
      await Service.LogoutNoCtx();
    } catch (e) {
      console.warn("auth: sign-out failed", e);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    refresh();
    const offs = [
      on(AUTH_CURRENT_USER_SAVED, refresh),
      on(NETWORK_RESTORED, refresh),
      on(AUTH_LOGOUT, () => {
        setStatus("loggedOut");
        void App.ClearStoredSourcePath().catch(() => {});
        cleanAtLogout();
      }),
    ];
    return () => {
      mounted.current = false;
      offs.forEach((off) => off());
    };
  }, [refresh]);

  const value = useMemo(() => ({ status, refresh, signOut }), [status, refresh, signOut]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error("useAuth outside AuthProvider");
  return ctx;
}
