// An in-memory bridge for component tests: events the page emits reach its
// own listeners, as they do through the real event stream; calls are recorded
// with their arguments and answered from a table (null when no answer is set).
// A test file replaces the bridge module with it and reads `bus`:
//   vi.mock("./bridge", () => import("./testing/fakeBridge").then((m) => m.fakeBridgeModule));
//   import { bus } from "./testing/fakeBridge";
// and calls bus.reset() before each test (freshPageEachTest() does that and more).
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";

type Listener = (...args: unknown[]) => void;

export const bus = {
  listeners: new Map<string, Set<Listener>>(),
  emitted: [] as Array<[string, unknown]>,
  calls: [] as Array<[string, unknown[]]>,
  answers: {} as Record<string, (...args: unknown[]) => Promise<unknown>>,
  connected: true,
  connectionListeners: new Set<(connected: boolean) => void>(),
  // The event stream drops or comes back.
  setConnected(v: boolean) {
    this.connected = v;
    for (const l of [...this.connectionListeners]) l(v);
  },
  deliver(name: string, ...args: unknown[]) {
    for (const l of [...(this.listeners.get(name) ?? [])]) l(...args);
  },
  // The names of the methods called, in call order.
  methods(): string[] {
    return this.calls.map(([m]) => m);
  },
  // The calls of one method, each as [method, arguments].
  called(method: string): Array<[string, unknown[]]> {
    return this.calls.filter(([m]) => m === method);
  },
  reset() {
    this.listeners.clear();
    this.emitted = [];
    this.calls = [];
    this.answers = {};
    this.connected = true;
    this.connectionListeners.clear();
  },
};

export const fakeBridgeModule = {
  call: (_object: string, method: string, ...args: unknown[]) => {
    bus.calls.push([method, args]);
    return (bus.answers[method] ?? (async () => null))(...args);
  },
  on: (name: string, l: Listener) => {
    if (!bus.listeners.has(name)) bus.listeners.set(name, new Set());
    bus.listeners.get(name)!.add(l);
    return () => bus.listeners.get(name)?.delete(l);
  },
  off: (...names: string[]) => names.forEach((n) => bus.listeners.delete(n)),
  emit: async (name: string, ...args: unknown[]) => {
    bus.emitted.push([name, args[0]]);
    bus.deliver(name, ...args);
  },
  isConnected: () => bus.connected,
  onConnectionChange: (l: (connected: boolean) => void) => {
    bus.connectionListeners.add(l);
    return () => bus.connectionListeners.delete(l);
  },
  openURL: vi.fn(async () => {}),
  quit: vi.fn(async () => {}),
};

export function setOnline(v: boolean) {
  Object.defineProperty(window.navigator, "onLine", { configurable: true, get: () => v });
}

// Lets pending promise callbacks (bridge answers and what follows them) run.
export async function settle(rounds = 5) {
  await act(async () => {
    for (let i = 0; i < rounds; i++) await Promise.resolve();
  });
}

// Registers the hooks a file that mounts the whole page needs: each test
// starts on a bridge without answers, online, with empty local storage, and
// ends with its tree unmounted and real timers back.
export function freshPageEachTest() {
  beforeEach(() => {
    bus.reset();
    setOnline(true);
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}
