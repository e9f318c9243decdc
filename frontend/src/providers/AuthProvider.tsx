// Sign-in status, refreshed from the backend on start, after a sign-in, when
// the network returns and when the service answers again; a logout clears
// what the account left behind. Only the backend's "signed out" signs the
// page out: a service that cannot be reached keeps the session (the backend
// still holds its tokens), and the network status says why nothing works.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { App, Service, on } from "../api";
import { AUTH_CURRENT_USER_SAVED, AUTH_LOGOUT, AUTH_SIGNIN_LOST, NETWORK_RESTORED } from "../events";
import { signInOutcome } from "../logic/session";
import { cleanAtLogout } from "../storage";
import { useNetwork } from "./NetworkProvider";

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
        (value) => signInOutcome({ ok: true, value }),
        (error) => signInOutcome({ ok: false, error }),
      )
      .then((outcome) => {
        refreshing.current = false;
        if (!mounted.current) return;
        if (outcome === "signedIn") setStatus("loggedIn");
        else if (outcome === "signedOut") setStatus("loggedOut");
        // Unreachable: the backend holds a session it could not confirm.
        else setStatus((s) => (s === "checking" ? "loggedIn" : s));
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
      // A request met a 401 the backend could not renew: ask whether the
      // session still stands (signed out when the refresh was refused).
      on(AUTH_SIGNIN_LOST, refresh),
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

  // The service answers again: confirm the session with it.
  const { connectionStatus } = useNetwork();
  const wasOffline = useRef(false);
  useEffect(() => {
    if (connectionStatus === "offline") wasOffline.current = true;
    else if (connectionStatus === "online" && wasOffline.current) {
      wasOffline.current = false;
      refresh();
    }
  }, [connectionStatus, refresh]);

  const value = useMemo(() => ({ status, refresh, signOut }), [status, refresh, signOut]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error("useAuth outside AuthProvider");
  return ctx;
}
