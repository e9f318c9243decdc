// Screens of the walk from sign-in to upload. These hold the routes while
// the full screens are built; the sign-in screen already shows the version
// and sign-in errors.
import { useEffect, useState } from "react";
import { useParams } from "react-router";

import { App, off, on } from "../api";
import { AUTH_ERROR } from "../events";

export const AUTH_ERROR_FALLBACK = "An error occurred during authentication. Please try again.";

export function LoginScreen() {
  const [version, setVersion] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    App.GetAppVersion().then(setVersion, () => setVersion(null));
    on(AUTH_ERROR, (p) => setError(typeof p === "string" && p !== "" ? p : AUTH_ERROR_FALLBACK));
    return () => off(AUTH_ERROR);
  }, []);
  return (
    <section className="screen" aria-labelledby="login-title">
      <h1 id="login-title">Sign in</h1>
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

function Placeholder({ title }: { title: string }) {
  const { source } = useParams();
  return (
    <section className="screen" data-source={source}>
      <h1>{title}</h1>
    </section>
  );
}

export const AgentRegistrationScreen = () => <Placeholder title="Preparing your agent" />;
export const SourceSetupScreen = () => <Placeholder title="Set path" />;
export const FolderScanScreen = () => <Placeholder title="Scan files" />;
export const MigrationScreen = () => <Placeholder title="Extract & Upload" />;
export const UploadCompleteScreen = () => <Placeholder title="Upload Complete!" />;
