// The placeholder screen: the version read through the bridge and every event
// the page receives, newest first. The real screens replace it.
import { useEffect, useState, useSyncExternalStore } from "react";

import { App } from "./api";
import { isConnected, onConnectionChange } from "./bridge";
import { snapshot, subscribe } from "./eventLog";
import logo from "./assets/orlank_logo_dark.svg";

export function AppRoot() {
  const [version, setVersion] = useState<string | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  const events = useSyncExternalStore(subscribe, snapshot);

  useEffect(() => {
    App.GetAppVersion()
      .then(setVersion)
      .catch((e) => setVersionError(String(e)));
  }, []);

  useEffect(() => {
    const offConn = onConnectionChange(setConnected);
    // The stream may have opened before this screen mounted.
    setConnected(isConnected());
    return () => {
      offConn();
    };
  }, []);

  return (
    <main className="home">
      <div className="brand-mark" aria-hidden="true" />
      <section className="card">
        <img className="logo" src={logo} alt="Orlank" />
        <p className="tagline">Move your client documents to the cloud, safely.</p>
        <p className="version" data-testid="version">
          {version !== null ? `Version ${version}` : versionError ? `Version unavailable: ${versionError}` : "Loading…"}
        </p>
        <p className={connected ? "status online" : "status"} data-testid="connection">
          {connected ? "Connected to the agent" : "Connecting to the agent…"}
        </p>
        <h2>Events</h2>
        <ul className="events" data-testid="events">
          {events.length === 0 && <li className="empty">No events yet</li>}
          {events.map((ev) => (
            <li key={ev.id} data-event={ev.name}>
              <code className="name">{ev.name}</code>
              {ev.args.length > 0 && <code className="args">{JSON.stringify(ev.args[0])}</code>}
            </li>
          ))}
        </ul>
      </section>
    </main>
  );
}
