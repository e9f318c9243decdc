import { describe, expect, it } from "vitest";

import { badgeLabel, badgeTooltip, isStale, normalizeAgents, orderAgents, parseLastContact, type PolledAgent } from "./agents";

describe("last-contact parsing", () => {
  it.each<[string | null | undefined, string | null]>([
    ["2026-12-16T10:00:00Z", "2026-12-16T10:00:00.000Z"],
    ["  2026-12-16T10:00:00Z  ", "2026-12-16T10:00:00.000Z"],
    ["2026-12-16T10:00:00", "2026-12-16T10:00:00.000Z"],
    ["2026-12-16T10:00:00.123456789Z", "2026-12-16T10:00:00.123Z"],
    ["2026-12-16T10:00:00.123456", "2026-12-16T10:00:00.123Z"],
    ["2026-12-16T12:00:00+02:00", "2026-12-16T10:00:00.000Z"],
    ["2026-12-16T10:00:00.5-01:00", "2026-12-16T11:00:00.500Z"],
    ["not a time", null],
    ["", null],
    ["   ", null],
    [null, null],
    [undefined, null],
  ])("%j reads as %j", (text, iso) => {
    const ms = parseLastContact(text);
    expect(ms === null ? null : new Date(ms).toISOString()).toBe(iso);
  });
});

describe("agent listing", () => {
  it("keeps agents with a text id and takes their fields", () => {
    const agents = normalizeAgents([
      { agent_id: "a1", last_contact: "2026-12-16T10:00:00Z", action: "EXTRACT", extract: { id: "X" } },
      { agent_id: "", action: "wait" },
      { agent_id: 7 },
      "junk",
      { agent_id: "a2", last_contact: "  ", action: " " },
    ]);
    expect(agents).toEqual([
      { agent_id: "a1", last_contact: "2026-12-16T10:00:00Z", lastContactAt: Date.UTC(2026, 11, 16, 10), action: "EXTRACT", extract: { id: "X" } },
      { agent_id: "a2", lastContactAt: null },
    ]);
  });

  it.each<[unknown]>([[null], [{}], ["text"], [undefined]])("a listing that is not a list (%j) gives none", (v) => {
    expect(normalizeAgents(v)).toEqual([]);
  });

  it("orders the own agent first and the rest by id", () => {
    const a = (id: string): PolledAgent => ({ agent_id: id, lastContactAt: null });
    expect(orderAgents([a("c"), a("a"), a("me"), a("b")], "me").map((x) => x.agent_id)).toEqual(["me", "a", "b", "c"]);
    expect(orderAgents([a("c"), a("a")], null).map((x) => x.agent_id)).toEqual(["a", "c"]);
  });
});

describe("badges", () => {
  const now = Date.UTC(2026, 11, 16, 12, 0, 0);
  const ago = (min: number) => now - min * 60000;
  it.each<[string, Partial<PolledAgent>, string | null, { label: string; stale: boolean; tooltip: string }]>([
    ["own, fresh, acting", { agent_id: "me", lastContactAt: ago(1), action: "EXTRACT" }, "me", { label: "me (You)", stale: false, tooltip: "Last action: extract" }],
    ["another, 6 minutes old, no action", { agent_id: "b", lastContactAt: ago(6) }, "me", { label: "b", stale: true, tooltip: "Last action: not responding" }],
    ["another, 6 minutes old, with action", { agent_id: "b", lastContactAt: ago(6), action: "wait" }, "me", { label: "b", stale: true, tooltip: "Last action: wait" }],
    ["exactly 5 minutes is not stale", { agent_id: "b", lastContactAt: ago(5) }, "me", { label: "b", stale: false, tooltip: "Last action: unknown" }],
    ["no last contact", { agent_id: "b", lastContactAt: null }, null, { label: "b", stale: false, tooltip: "Last action: unknown" }],
    ["no id", { agent_id: "", lastContactAt: null }, "me", { label: "(unknown)", stale: false, tooltip: "Last action: unknown" }],
  ])("%s", (_n, over, own, want) => {
    const a = { agent_id: "x", lastContactAt: null, ...over } as PolledAgent;
    expect({ label: badgeLabel(a, own), stale: isStale(a, now), tooltip: badgeTooltip(a, now) }).toEqual(want);
  });
});
