// The only module that speaks the agent's bridge protocol.
//
// Screens use the typed wrappers (see api.ts) and the event helpers below;
// nothing else in the page knows about URLs, headers or the event stream.
//   POST /bridge/call    {"object", "method", "args"} -> {"result"} | {"error"}
//   GET  /bridge/events  server-sent events, data: {"name", "args"}
//   POST /bridge/emit    {"name", "args"}
//   POST /bridge/window  {"op": "quit"} | {"op": "openURL", "url"}
// The page is signed in by a session cookie; every POST carries
// "X-Orlank-Bridge: 1", which the server requires of cookie callers.

export type BridgeObject = "App" | "Service";
export type Listener = (...args: unknown[]) => void;
export type ConnectionListener = (connected: boolean) => void;

interface EventSourceLike {
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onerror: ((ev: Event) => unknown) | null;
  readonly readyState: number;
  close(): void;
}

export interface BridgeDeps {
  fetch: typeof fetch;
  eventSource: (url: string) => EventSourceLike;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

// Reconnection back-off of the event stream, doubling up to the maximum.
export const RECONNECT_MIN_MS = 500;
export const RECONNECT_MAX_MS = 5000;
// How long an emission waits for the stream, so the page hears its own events.
export const EMIT_WAIT_MS = 3000;

const CLOSED = 2;
const POST_HEADERS = { "Content-Type": "application/json", "X-Orlank-Bridge": "1" };

function defaultDeps(): BridgeDeps {
  return {
    fetch: (...a) => globalThis.fetch(...a),
    eventSource: (url) => new EventSource(url),
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export class Bridge {
  private deps: BridgeDeps;
  private listeners = new Map<string, Set<Listener>>();
  private anyListeners = new Set<(name: string, args: unknown[]) => void>();
  private connectionListeners = new Set<ConnectionListener>();
  private source: EventSourceLike | null = null;
  private connected = false;
  private waiters: Array<() => void> = [];
  private retryMs = RECONNECT_MIN_MS;
  private retryHandle: unknown = null;
  private stopped = false;

  constructor(deps: Partial<BridgeDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
  }

  // Calls a bound operation; resolves with its result, rejects with the
  // backend's error text.
  async call<T = unknown>(object: BridgeObject, method: string, ...args: unknown[]): Promise<T> {
    let res: Response;
    try {
      res = await this.deps.fetch("/bridge/call", {
        method: "POST",
        headers: POST_HEADERS,
        credentials: "same-origin",
        body: JSON.stringify({ object, method, args }),
      });
    } catch (e) {
      throw `bridge unreachable: ${String(e)}`;
    }
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    const obj = (body ?? {}) as { result?: unknown; error?: unknown };
    if (!res.ok) throw typeof obj.error === "string" ? obj.error : `bridge call failed: HTTP ${res.status}`;
    if (typeof obj.error === "string") throw obj.error;
    return obj.result as T;
  }

  // Subscribes to an event; the returned function removes just this listener.
  on(name: string, listener: Listener): () => void {
    this.connect();
    let set = this.listeners.get(name);
    if (!set) {
      set = new Set();
      this.listeners.set(name, set);
    }
    set.add(listener);
    return () => {
      this.listeners.get(name)?.delete(listener);
    };
  }

  // Removes every listener of the named events.
  off(name: string, ...more: string[]): void {
    for (const n of [name, ...more]) this.listeners.delete(n);
  }

  // Every event, whatever its name (diagnostic screens).
  onAny(listener: (name: string, args: unknown[]) => void): () => void {
    this.connect();
    this.anyListeners.add(listener);
    return () => this.anyListeners.delete(listener);
  }

  onConnectionChange(listener: ConnectionListener): () => void {
    this.connectionListeners.add(listener);
    return () => this.connectionListeners.delete(listener);
  }

  isConnected(): boolean {
    return this.connected;
  }

  // Sends an event to the backend's listeners and to every page, this one's
  // listeners included (they hear it through the event stream).
  async emit(name: string, ...args: unknown[]): Promise<void> {
    this.connect();
    await this.waitConnected(EMIT_WAIT_MS);
    await this.post("/bridge/emit", { name, args });
  }

  async openURL(url: string): Promise<void> {
    await this.post("/bridge/window", { op: "openURL", url });
  }

  async quit(): Promise<void> {
    await this.post("/bridge/window", { op: "quit" });
  }

  // Opens the event stream when it is not open yet.
  connect(): void {
    if (this.source || this.stopped) return;
    const es = this.deps.eventSource("/bridge/events");
    this.source = es;
    es.onopen = () => {
      this.retryMs = RECONNECT_MIN_MS;
      this.setConnected(true);
    };
    es.onmessage = (ev: MessageEvent) => this.dispatch(ev.data);
    es.onerror = () => {
      // The browser retries a dropped stream by itself, but not one the
      // server refused or ended; those we reopen after a back-off.
      this.setConnected(false);
      if (es.readyState === CLOSED) this.scheduleReconnect();
    };
  }

  // Closes the stream for good (tests, page unload).
  close(): void {
    this.stopped = true;
    if (this.retryHandle !== null) this.deps.clearTimeout(this.retryHandle);
    this.source?.close();
    this.source = null;
    this.setConnected(false);
  }

  private scheduleReconnect(): void {
    this.source?.close();
    this.source = null;
    if (this.stopped || this.retryHandle !== null) return;
    const delay = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, RECONNECT_MAX_MS);
    this.retryHandle = this.deps.setTimeout(() => {
      this.retryHandle = null;
      this.connect();
    }, delay);
  }

  private setConnected(v: boolean): void {
    if (this.connected === v) return;
    this.connected = v;
    if (v) {
      const w = this.waiters;
      this.waiters = [];
      w.forEach((fn) => fn());
    }
    this.connectionListeners.forEach((l) => {
      try {
        l(v);
      } catch (e) {
        console.error("bridge: connection listener failed", e);
      }
    });
  }

  private waitConnected(ms: number): Promise<void> {
    if (this.connected) return Promise.resolve();
    return new Promise((resolve) => {
      let done = false;
      const finish = () => {
        if (done) return;
        done = true;
        resolve();
      };
      this.waiters.push(finish);
      this.deps.setTimeout(finish, ms);
    });
  }

  private dispatch(data: string): void {
    let ev: { name?: unknown; args?: unknown };
    try {
      ev = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof ev.name !== "string") return;
    const args = Array.isArray(ev.args) ? ev.args : [];
    // One bad handler must not keep the others from their events.
    for (const l of [...(this.listeners.get(ev.name) ?? [])]) {
      try {
        l(...args);
      } catch (e) {
        console.error(`bridge: listener of ${ev.name} failed`, e);
      }
    }
    for (const l of [...this.anyListeners]) {
      try {
        l(ev.name, args);
      } catch (e) {
        console.error("bridge: event listener failed", e);
      }
    }
  }

  private async post(path: string, body: unknown): Promise<void> {
    const res = await this.deps.fetch(path, {
      method: "POST",
      headers: POST_HEADERS,
      credentials: "same-origin",
      body: JSON.stringify(body),
    });
    if (!res.ok) {
      let text = `HTTP ${res.status}`;
      try {
        const b = (await res.json()) as { error?: unknown };
        if (typeof b.error === "string") text = b.error;
      } catch {
        // keep the status text
      }
      throw text;
    }
  }
}

let shared: Bridge | null = null;
function bridge(): Bridge {
  if (!shared) shared = new Bridge();
  return shared;
}

export const call = <T = unknown>(object: BridgeObject, method: string, ...args: unknown[]) =>
  bridge().call<T>(object, method, ...args);
export const on = (name: string, listener: Listener) => bridge().on(name, listener);
export const off = (name: string, ...more: string[]) => bridge().off(name, ...more);
export const onAny = (listener: (name: string, args: unknown[]) => void) => bridge().onAny(listener);
export const onConnectionChange = (l: ConnectionListener) => bridge().onConnectionChange(l);
export const isConnected = () => bridge().isConnected();
export const emit = (name: string, ...args: unknown[]) => bridge().emit(name, ...args);
export const openURL = (url: string) => bridge().openURL(url);
export const quit = () => bridge().quit();
