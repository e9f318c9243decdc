// Sign-in: starts the browser sign-in and shows what went wrong with it.
import { useEffect, useState } from "react";
import { useNavigate } from "react-router";

import { App, Service, off, on, openURL } from "../api";
import { AUTH_ERROR } from "../events";
import { ROUTE_REGISTER } from "../machine/navigation";
import { NeedsServiceNote } from "../overlays/OfflineBanner";
import { useAuth } from "../providers/AuthProvider";
import { useNetwork } from "../providers/NetworkProvider";
import { Button } from "../ui/kit";

export const AUTH_ERROR_FALLBACK = "An error occurred during authentication. Please try again.";
export const LOGIN_FAILED_TEXT = "Failed to start login process. Please try again.";

export function useAppVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    App.GetAppVersion().then(setVersion, () => setVersion(null));
  }, []);
  return version;
}

export function LoginScreen() {
  const version = useAppVersion();
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const { status } = useAuth();
  const navigate = useNavigate();

  useEffect(() => {
    on(AUTH_ERROR, (p) => setError(typeof p === "string" && p !== "" ? p : AUTH_ERROR_FALLBACK));
    return () => off(AUTH_ERROR);
  }, []);

  useEffect(() => {
    if (status === "loggedIn") void navigate(ROUTE_REGISTER, { replace: true });
  }, [status, navigate]);

  const logIn = async () => {
    setError(null);
    setStarting(true);
    try {
      const url = await Service.StartPKCELoginNoCtx();
      await openURL(url);
    } catch {
      setError(LOGIN_FAILED_TEXT);
    } finally {
      setStarting(false);
    }
  };

  const online = useNetwork().connectionStatus !== "offline";
  return (
    <section className="screen screen-login" aria-labelledby="login-title">
      <h1 id="login-title">Sign in</h1>
      <Button className="login-button" onClick={() => void logIn()} loading={starting} disabled={!online}>
        Log in with Orlank
      </Button>
      <NeedsServiceNote />
      {error && (
        <div className="error-box" role="alert">
          <p>
            <strong>Error:</strong> {error}
          </p>
          <p>Please try again or contact your data migration specialist for help.</p>
        </div>
      )}
      <footer className="version">{version !== null ? `v${version}` : ""}</footer>
    </section>
  );
}
