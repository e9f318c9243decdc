import { describe, expect, it, vi } from "vitest";

import { Bridge, RECONNECT_MAX_MS, RECONNECT_MIN_MS } from "./bridge";

class FakeEventSource {
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onerror: ((ev: Event) => unknown) | null = null;
  readyState = 0;
  closed = false;
  constructor(public url: string) {}
  open() {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  send(name: string, ...args: unknown[]) {
    this.onmessage?.({ data: JSON.stringify({ name, args }) } as MessageEvent);
  }
  fail(closed: boolean) {
    this.readyState = closed ? 2 : 0;
    this.onerror?.(new Event("error"));
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
}

function jsonResponse(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

function setup(fetchImpl?: (url: string, init: RequestInit) => Promise<Response>) {
  const sources: FakeEventSource[] = [];
  const timers: Array<{ fn: () => void; ms: number }> = [];
  const fetchMock = vi.fn(fetchImpl ?? (async () => new Response(null, { status: 204 })));
  const bridge = new Bridge({
    fetch: fetchMock as unknown as typeof fetch,
    eventSource: (url) => {
      const s = new FakeEventSource(url);
      sources.push(s);
      return s;
    },
    setTimeout: (fn, ms) => {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimeout: () => {},
  });
  return { bridge, sources, timers, fetchMock };
}

describe("call", () => {
  it("posts the operation and resolves with its result", async () => {
    const { bridge, fetchMock } = setup(async () => jsonResponse(200, { result: "1.5.4" }));
    await expect(bridge.call("App", "GetAppVersion")).resolves.toBe("1.5.4");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/bridge/call");
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>)["X-Orlank-Bridge"]).toBe("1");
    expect(JSON.parse(init.body as string)).toEqual({ object: "App", method: "GetAppVersion", args: [] });
  });

  it.each([
    ["an operation error", 200, { error: "path is required" }, "path is required"],
    ["a refused argument", 400, { error: "App.X: argument 1: type must be string, but is number" }, "App.X: argument 1: type must be string, but is number"],
    ["an answer without a body", 500, undefined, "bridge call failed: HTTP 500"],
  ])("rejects with the backend's text on %s", async (_what, status, body, want) => {
    const { bridge } = setup(async () => jsonResponse(status, body));
    await expect(bridge.call("Service", "X", 1)).rejects.toBe(want);
  });

  it("resolves null for an operation that returns only an error", async () => {
    const { bridge } = setup(async () => jsonResponse(200, { result: null }));
    await expect(bridge.call("App", "ClearStoredSourcePath")).resolves.toBeNull();
  });
});

describe("events", () => {
  it("dispatches stream events to listeners by name, and off removes them all", () => {
    const { bridge, sources } = setup();
    const a = vi.fn();
    const b = vi.fn();
    const any = vi.fn();
    bridge.on("auth:error", a);
    bridge.on("auth:error", b);
    bridge.onAny(any);
    expect(sources).toHaveLength(1); // one stream for every listener
    sources[0].open();
    sources[0].send("auth:error", "Authentication failed: missing required parameters");
    expect(a).toHaveBeenCalledWith("Authentication failed: missing required parameters");
    expect(b).toHaveBeenCalledTimes(1);
    expect(any).toHaveBeenCalledWith("auth:error", ["Authentication failed: missing required parameters"]);
    bridge.off("auth:error");
    sources[0].send("auth:error", "again");
    expect(a).toHaveBeenCalledTimes(1);
  });

  it("keeps delivering when one listener throws", () => {
    const { bridge, sources } = setup();
    const good = vi.fn();
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("x", () => {
      throw new Error("bad payload");
    });
    bridge.on("x", good);
    sources[0].send("x");
    expect(good).toHaveBeenCalledTimes(1);
    spy.mockRestore();
  });

  it("reopens a refused stream with a growing back-off, and resets it once connected", () => {
    const { bridge, sources, timers } = setup();
    bridge.on("x", () => {});
    sources[0].fail(true);
    expect(timers.map((t) => t.ms)).toEqual([RECONNECT_MIN_MS]);
    timers[0].fn();
    expect(sources).toHaveLength(2);
    for (let i = 1; i < 6; i++) {
      sources[i].fail(true);
      timers[i].fn();
    }
    expect(timers.at(-1)!.ms).toBe(RECONNECT_MAX_MS);
    sources.at(-1)!.open();
    sources.at(-1)!.fail(true);
    expect(timers.at(-1)!.ms).toBe(RECONNECT_MIN_MS);
  });

  it("leaves a dropped stream to the browser's own retry", () => {
    const { bridge, sources, timers } = setup();
    const conn = vi.fn();
    bridge.onConnectionChange(conn);
    bridge.on("x", () => {});
    sources[0].open();
    sources[0].fail(false);
    expect(timers).toHaveLength(0);
    expect(conn.mock.calls).toEqual([[true], [false]]);
  });

  it("emits once the stream is open, so the page hears its own event", async () => {
    const { bridge, sources, fetchMock } = setup();
    const done = bridge.emit("agent:instruction", "—");
    await Promise.resolve();
    expect(fetchMock).not.toHaveBeenCalled();
    sources[0].open();
    await done;
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/bridge/emit");
    expect(JSON.parse(init.body as string)).toEqual({ name: "agent:instruction", args: ["—"] });
  });
});

describe("window operations", () => {
  it("sends quit and openURL, rejecting with the server's refusal", async () => {
    const { bridge, fetchMock } = setup(async (_u, init) => {
      const body = JSON.parse(init.body as string);
      if (body.op === "openURL" && !String(body.url).startsWith("https:")) {
        return jsonResponse(400, { error: 'refusing to open URL with scheme "file"' });
      }
      return new Response(null, { status: 204 });
    });
    await bridge.quit();
    await bridge.openURL("https://example.test/login");
    await expect(bridge.openURL("file:///etc/passwd")).rejects.toBe('refusing to open URL with scheme "file"');
    expect(fetchMock.mock.calls.map((c) => JSON.parse(c[1].body as string))).toEqual([
      { op: "quit" },
      { op: "openURL", url: "https://example.test/login" },
      { op: "openURL", url: "file:///etc/passwd" },
    ]);
  });
});
