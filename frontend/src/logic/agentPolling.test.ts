import { describe, expect, it } from "vitest";

import type { PolledAgent } from "./agents";
import { AgentPoller, type AgentPollDeps, type CheckLatch } from "./agentPolling";

// A poller on a hand-driven clock: timers fire only when the test says so.
function harness(opts: { lists: Array<unknown | Error>; ownId?: string | Error; check?: () => Promise<void>; latch?: CheckLatch }) {
  const calls: string[] = [];
  const results: Array<{ agents: PolledAgent[]; ownId: string | null }> = [];
  const timers = new Map<number, () => void>();
  let nextTimer = 1;
  const lists = [...opts.lists];
  const deps: AgentPollDeps = {
    listAgents: async () => {
      calls.push("list");
      const next = lists.length > 1 ? lists.shift() : lists[0];
      if (next instanceof Error) throw next.message;
      return next;
    },
    currentAgentId: async () => {
      calls.push("id");
      if (opts.ownId instanceof Error) throw opts.ownId.message;
      return opts.ownId ?? "";
    },
    checkRegistration: async () => {
      calls.push("check");
      await opts.check?.();
    },
    onAgents: (agents, ownId) => results.push({ agents, ownId }),
    setTimeout: (fn, ms) => {
      expect(ms).toBe(5000);
      const id = nextTimer++;
      timers.set(id, fn);
      return id;
    },
    clearTimeout: (h) => timers.delete(h as number),
  };
  const latch: CheckLatch = opts.latch ?? { asked: false };
  const poller = new AgentPoller(deps, latch);
  const settle = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const fire = async () => {
    const pending = [...timers.entries()];
    timers.clear();
    pending.forEach(([, fn]) => fn());
    await settle();
  };
  return { poller, calls, results, timers, settle, fire, latch };
}

const agent = (id: string) => ({ agent_id: id, last_contact: "2026-12-16T10:00:00Z" });

describe("agent-list polling", () => {
  it.each<[string, Array<unknown | Error>, string[], string[]]>([
    ["a listing with the own agent", [[agent("me"), agent("b")]], ["list", "id"], ["me", "b"]],
    ["one failure is retried once", [new Error("boom"), [agent("me")]], ["list", "list", "id"], ["me"]],
    // A failed listing proves nothing about this agent: no check, no invalidation.
    ["two failures give an empty list and nothing else", [new Error("a"), new Error("b")], ["list", "list", "id"], []],
    ["a result that is not a list gives none; the backend is asked to check", [{ nope: true }], ["list", "id", "check"], []],
    ["an empty list (the 404 answer) asks the backend to check", [[]], ["list", "id", "check"], []],
    ["the own agent missing asks the backend to check", [[agent("b")]], ["list", "id", "check"], ["b"]],
  ])("%s", async (_n, lists, calls, ids) => {
    const h = harness({ lists, ownId: "me" });
    h.poller.setActive(true);
    await h.settle();
    expect(h.calls).toEqual(calls);
    expect(h.results.at(-1)!.agents.map((a) => a.agent_id)).toEqual(ids);
  });

  // A check asked for during a passing fault (a 404 listing) must not keep the
  // page from asking when the agent is really gone on the very next poll.
  it("asks again on every poll that lacks the own agent once the last check came back", async () => {
    const h = harness({ lists: [[], [], [agent("me")], [agent("b")]], ownId: "me" });
    h.poller.setActive(true);
    await h.settle();
    await h.fire();
    await h.fire();
    await h.fire();
    expect(h.calls.filter((c) => c === "check")).toHaveLength(3);
    expect(h.latch.asked).toBe(false);
  });

  it("the window's pollers ask for one check at a time", async () => {
    let answer = () => {};
    const pending = new Promise<void>((r) => (answer = r));
    const latch: CheckLatch = { asked: false };
    const drawer = harness({ lists: [[]], ownId: "me", check: () => pending, latch });
    const overlay = harness({ lists: [[]], ownId: "me", latch });
    drawer.poller.setActive(true);
    await drawer.settle();
    overlay.poller.setActive(true);
    await overlay.settle();
    expect(drawer.calls).toContain("check");
    expect(overlay.calls).not.toContain("check");
    answer();
    await drawer.settle();
    expect(latch.asked).toBe(false);
    await overlay.fire();
    expect(overlay.calls).toContain("check");
  });

  it("six polls of a failing list never ask for anything but the list", async () => {
    const h = harness({ lists: [new Error("500 Internal Server Error")], ownId: "me" });
    h.poller.setActive(true);
    await h.settle();
    for (let i = 0; i < 5; i++) await h.fire();
    expect(new Set(h.calls)).toEqual(new Set(["list", "id"]));
    expect(h.calls.filter((c) => c === "list")).toHaveLength(12);
  });

  it("without an own id nothing is forced", async () => {
    const h = harness({ lists: [[]], ownId: new Error("not registered") });
    h.poller.setActive(true);
    await h.settle();
    expect(h.calls).toEqual(["list", "id"]);
    expect(h.results).toEqual([{ agents: [], ownId: null }]);
  });

  it("polls at once, then on each interval; stops when inactive", async () => {
    const h = harness({ lists: [[agent("me")]], ownId: "me" });
    expect(h.calls).toEqual([]);
    h.poller.setActive(true);
    await h.settle();
    expect(h.timers.size).toBe(1);
    await h.fire();
    await h.fire();
    expect(h.calls.filter((c) => c === "list")).toHaveLength(3);
    h.poller.setActive(false);
    expect(h.timers.size).toBe(0);
    h.poller.trigger();
    await h.settle();
    expect(h.calls.filter((c) => c === "list")).toHaveLength(3);
  });

  it("runs one poll at a time; an extra trigger while one runs is dropped", async () => {
    const h = harness({ lists: [[agent("me")]], ownId: "me" });
    h.poller.setActive(true);
    h.poller.trigger();
    h.poller.trigger();
    await h.settle();
    expect(h.calls.filter((c) => c === "list")).toHaveLength(1);
    h.poller.trigger();
    await h.settle();
    expect(h.calls.filter((c) => c === "list")).toHaveLength(2);
    expect(h.timers.size).toBe(1);
  });

  it("a poll that ends after deactivation reports nothing and arms no timer", async () => {
    const h = harness({ lists: [[agent("me")]], ownId: "me" });
    h.poller.setActive(true);
    h.poller.setActive(false);
    await h.settle();
    expect(h.results).toEqual([]);
    expect(h.timers.size).toBe(0);
  });
});
