// The placeholder screen: the version read through the bridge and every event
// the page receives, newest first. The real screens replace it.
import { useEffect, useState } from "react";

import { App } from "./api";
import { onAny, onConnectionChange } from "./bridge";
import logo from "./assets/orlank_logo_dark.svg";

interface Received {
  id: number;
  name: string;
  args: unknown[];
}

const MAX_EVENTS = 200;

export function AppRoot() {
  const [version, setVersion] = useState<string | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  const [events, setEvents] = useState<Received[]>([]);

  useEffect(() => {
    App.GetAppVersion()
      .then(setVersion)
      .catch((e) => setVersionError(String(e)));
  }, []);

  useEffect(() => {
    let next = 1;
    const offEvents = onAny((name, args) => {
      const id = next++;
      setEvents((prev) => [{ id, name, args }, ...prev].slice(0, MAX_EVENTS));
    });
    const offConn = onConnectionChange(setConnected);
    return () => {
      offEvents();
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
