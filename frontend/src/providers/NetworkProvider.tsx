// Network status: the web view's own online flag plus a connectivity check
// through the backend. A generation counter and a single-flight check keep a
// late answer from overwriting a newer state. The check ends "offline" when
// the browser is offline or the backend cannot reach the service; while the
// service does not answer, it checks again with a growing pause.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { Service, emit } from "../api";
import { NETWORK_LOST, NETWORK_RESTORED, TOAST_ERROR, TOAST_SUCCESS } from "../events";
import { RETRY_BASE_MS, SERVICE_UNREACHABLE_TEXT, retryDelay, signInOutcome, testTiming } from "../logic/session";

export type ConnectionStatus = "checking" | "online" | "offline";

export const OFFLINE_TEXT = "No internet connection. Please check your network.";
export const FAILED_TEXT = "Something went wrong. Please try again.";

export interface RequestOptions {
  offlineText?: string;
  errorText?: string;
}

export interface NetworkState {
  isOnline: boolean;
  connectionStatus: ConnectionStatus;
  // Why actions that need the service are unavailable: the browser is
  // offline, or the service does not answer; null while online.
  offlineReason: string | null;
  inFlight: boolean;
  // True when a screen may act: online and no wrapped request running.
  canAct: boolean;
  // Runs an action that must not run offline; rejects (after a toast) when
  // offline or when the action fails.
  request: <T>(action: () => Promise<T>, opts?: RequestOptions) => Promise<T>;
  toast: (level: "error" | "success", text: string) => void;
}

const NetworkContext = createContext<NetworkState | null>(null);

function send(name: string, payload?: unknown) {
  const p = payload === undefined ? emit(name) : emit(name, payload);
  void p.catch((e) => console.warn(`network: ${name} not sent`, e));
}

export function NetworkProvider({ children }: { children: ReactNode }) {
  const [isOnline, setIsOnline] = useState(() => navigator.onLine);
  const [connectionStatus, setStatus] = useState<ConnectionStatus>(() => (navigator.onLine ? "checking" : "offline"));
  const [unreachable, setUnreachable] = useState(false);
  const [inFlight, setInFlight] = useState(false);
  const generation = useRef(0);
  const checking = useRef(false);
  const mounted = useRef(true);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const failures = useRef(0);

  const cancelRetry = () => {
    if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    retryTimer.current = null;
  };

  const check = useCallback(() => {
    const run = () => {
      if (checking.current) return;
      checking.current = true;
      cancelRetry();
      const mine = generation.current;
      void Service.CheckLoginStatusNoCtx()
        .then(
          (value) => signInOutcome({ ok: true, value }),
          (error) => signInOutcome({ ok: false, error }),
        )
        .then((outcome) => {
          checking.current = false;
          if (!mounted.current) return;
          if (mine !== generation.current) return run();
          if (!navigator.onLine) {
            // The browser's own flag wins; its online event checks again.
            setStatus("offline");
            setUnreachable(false);
            return;
          }
          // A signed-out answer still came from the service.
          const reached = outcome !== "unreachable";
          setStatus(reached ? "online" : "offline");
          setUnreachable(!reached);
          if (reached) {
            failures.current = 0;
            return;
          }
          const delay = retryDelay(failures.current++, testTiming("serviceRetryMs", RETRY_BASE_MS));
          retryTimer.current = setTimeout(() => {
            retryTimer.current = null;
            run();
          }, delay);
        });
    };
    run();
  }, []);

  // The side of going on- or offline that is not React state; the initial
  // state above already matches the flag at mount.
  const announceOnline = useCallback(() => {
    send(NETWORK_RESTORED);
    void Service.TriggerInstructionFetch().catch(() => {});
    generation.current++;
    check();
  }, [check]);
  const announceOffline = useCallback(() => {
    generation.current++;
    cancelRetry();
    failures.current = 0;
    send(NETWORK_LOST);
  }, []);

  const wentOnline = useCallback(() => {
    setIsOnline(true);
    setStatus("checking");
    announceOnline();
  }, [announceOnline]);

  const wentOffline = useCallback(() => {
    setIsOnline(false);
    setStatus("offline");
    announceOffline();
  }, [announceOffline]);

  useEffect(() => {
    mounted.current = true;
    if (navigator.onLine) {
      announceOnline();
    } else {
      announceOffline();
      check();
    }
    window.addEventListener("online", wentOnline);
    window.addEventListener("offline", wentOffline);
    return () => {
      mounted.current = false;
      cancelRetry();
      window.removeEventListener("online", wentOnline);
      window.removeEventListener("offline", wentOffline);
    };
  }, [check, announceOnline, announceOffline, wentOnline, wentOffline]);

  const toast = useCallback((level: "error" | "success", text: string) => {
    send(level === "error" ? TOAST_ERROR : TOAST_SUCCESS, text);
  }, []);

  const request = useCallback(
    async <T,>(action: () => Promise<T>, opts: RequestOptions = {}): Promise<T> => {
      if (connectionStatus !== "online") {
        const text = opts.offlineText ?? (unreachable && isOnline ? SERVICE_UNREACHABLE_TEXT : OFFLINE_TEXT);
        toast("error", text);
        throw text;
      }
      setInFlight(true);
      try {
        return await action();
      } catch (e) {
        toast("error", opts.errorText ?? FAILED_TEXT);
        throw e;
      } finally {
        if (mounted.current) setInFlight(false);
      }
    },
    [connectionStatus, unreachable, isOnline, toast],
  );

  const offlineReason = connectionStatus !== "offline" ? null : !isOnline || !unreachable ? OFFLINE_TEXT : SERVICE_UNREACHABLE_TEXT;
  const value = useMemo<NetworkState>(
    () => ({
      isOnline,
      connectionStatus,
      offlineReason,
      inFlight,
      canAct: connectionStatus === "online" && !inFlight,
      request,
      toast,
    }),
    [isOnline, connectionStatus, offlineReason, inFlight, request, toast],
  );
  return <NetworkContext.Provider value={value}>{children}</NetworkContext.Provider>;
}

export function useNetwork(): NetworkState {
  const ctx = useContext(NetworkContext);
  if (!ctx) throw new Error("useNetwork outside NetworkProvider");
  return ctx;
}
