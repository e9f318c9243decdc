import { describe, expect, it } from "vitest";

import type { AgentInstructionResponse, RegisterAgentResponse } from "../types";
import { fetchInstructionWithRetries, routeAfterRegistration, runRegistration, TEXT, type RegistrationDeps } from "./registration";

type Answer<T> = T | Error;

// A scripted backend: each call takes the next answer of its list (the last
// one repeats); sleeps are recorded, never waited.
function backend(script: {
  id?: Answer<string>;
  instructions?: Array<Answer<AgentInstructionResponse | null>>;
  ensure?: Answer<RegisterAgentResponse>;
  register?: Answer<RegisterAgentResponse>;
}) {
  const calls: string[] = [];
  const lines: string[] = [];
  const sleeps: number[] = [];
  const remembered: string[] = [];
  const take = <T>(list: Array<Answer<T>>): Promise<T> => {
    const a = list.length > 1 ? list.shift()! : list[0];
    return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
  };
  const instructions = [...(script.instructions ?? [null])];
  const deps: RegistrationDeps = {
    getCurrentAgentID: () => (calls.push("id"), take([script.id ?? ""])),
    getInstruction: () => (calls.push("instruction"), take(instructions)),
    ensureRegistered: () => (calls.push("ensure"), take([script.ensure ?? reg("new-1")])),
    registerAgent: () => (calls.push("register"), take([script.register ?? reg("new-2")])),
    refreshPollStatus: async () => calls.push("refresh"),
    remember: (a) => remembered.push(a.source),
    sleep: async (ms) => void sleeps.push(ms),
    line: (t) => lines.push(t),
  };
  return { deps, calls, lines, sleeps, remembered };
}

const reg = (id: string, action = "manifest", source = "filefolders"): RegisterAgentResponse => ({ agent_id: id, action, source, stats: { agents: 2 } });
const ins = (action: string, extra: Partial<AgentInstructionResponse> = {}): AgentInstructionResponse => ({ action, ...extra });

describe("fetching the instruction with retries", () => {
  it.each<[string, Array<Answer<AgentInstructionResponse | null>>, number, string, number[]]>([
    ["first answer", [ins("wait")], 2, "ok", []],
    ["two failures then an answer", [new Error("timeout"), new Error("timeout"), ins("wait")], 2, "ok", [700, 700]],
    ["NO_WORKLOAD stops at once", [new Error("get instruction: NO_WORKLOAD")], 3, "blocked:NO_WORKLOAD", []],
    ["AGENT_INVALIDATED retried, then stops on the last attempt", [new Error("AGENT_INVALIDATED")], 2, "blocked:AGENT_INVALIDATED", [700, 700]],
    ["other failures end with the last error", [new Error("a"), new Error("b"), new Error("c")], 2, "error:c", [700, 700]],
  ])("%s", async (_n, answers, retries, want, sleeps) => {
    const b = backend({ instructions: answers });
    let got: string;
    try {
      await fetchInstructionWithRetries(b.deps, retries, 700);
      got = "ok";
    } catch (e) {
      got = e && typeof e === "object" && "marker" in e ? `blocked:${(e as { marker: string }).marker}` : `error:${String(e)}`;
    }
    expect(got).toBe(want);
    expect(b.sleeps).toEqual(sleeps);
  });
});

describe("registration procedure", () => {
  it("registers a new agent and reports the number of agents", async () => {
    const b = backend({ instructions: [ins("manifest", { source: "filefolders", stats: { agents: 3 } })] });
    const out = await runRegistration(b.deps, null);
    expect(out).toMatchObject({ kind: "done", agent: { agentId: "new-1", action: "manifest", source: "filefolders", reconnected: false } });
    expect(b.lines).toEqual([TEXT.checking, TEXT.noneFound, `${TEXT.registered}3`]);
    expect(b.calls).toEqual(["id", "ensure", "instruction", "refresh"]);
    expect(b.remembered).toEqual(["filefolders"]);
  });

  it("reconnects a remembered agent, taking the remembered source kind when the service names none", async () => {
    const b = backend({ id: "old-7", instructions: [ins("extract", { extract: { id: "Acme", files: 4 } })] });
    const out = await runRegistration(b.deps, "filecabinetcs");
    expect(out).toMatchObject({ kind: "done", agent: { agentId: "old-7", source: "filecabinetcs", action: "extract", reconnected: true } });
    expect(b.lines).toEqual([TEXT.checking, TEXT.found, `${TEXT.reconnected}—`]);
  });

  it("registers anew when the remembered agent cannot be reached", async () => {
    const b = backend({ id: "old-7", instructions: [new Error("x"), new Error("x"), new Error("x"), ins("manifest")] });
    const out = await runRegistration(b.deps, null);
    expect(out).toMatchObject({ kind: "done", agent: { agentId: "new-1", reconnected: false } });
    expect(b.lines).toEqual([TEXT.checking, TEXT.found, TEXT.couldNotReconnect, `${TEXT.registered}2`]);
  });

  it("falls back to a fresh registration when the remembered one is invalidated", async () => {
    const b = backend({ ensure: new Error("verify agent: AGENT_INVALIDATED"), instructions: [ins("wait")] });
    const out = await runRegistration(b.deps, null);
    expect(out).toMatchObject({ kind: "done", agent: { agentId: "new-2" } });
    expect(b.calls).toEqual(["id", "ensure", "register", "instruction", "refresh"]);
  });

  it.each<[string, Partial<Parameters<typeof backend>[0]>, string]>([
    ["no workload on the instruction", { instructions: [new Error("NO_WORKLOAD")] }, TEXT.noWorkload],
    ["the agent is not ready", { instructions: [new Error("AGENT_INVALIDATED")] }, TEXT.notReady],
    ["a new agent with an unknown action", { ensure: reg("n", "unregister"), instructions: [null] }, TEXT.noWorkload],
    ["a new agent without an id", { ensure: reg("", "manifest"), instructions: [null] }, TEXT.noWorkload],
  ])("blocks: %s", async (_n, script, text) => {
    const out = await runRegistration(backend(script).deps, null);
    expect(out).toEqual({ kind: "blocked", text });
  });

  it("fails with the error of another failure", async () => {
    const out = await runRegistration(backend({ ensure: new Error("service unavailable") }).deps, null);
    expect(out).toEqual({ kind: "failed", error: "service unavailable" });
  });

  it("pauses 900 ms after each progress line", async () => {
    const b = backend({ instructions: [ins("wait")] });
    await runRegistration(b.deps, null);
    expect(b.sleeps).toEqual([900, 900, 900]);
  });

  it.each<[string, string, string]>([
    ["extract", "filefolders", "/filefolders/migration"],
    ["EXTRACT", "docit", "/docit/migration"],
    ["complete", "filefolders", "/upload-complete"],
    ["manifest", "filecabinetcs", "/filecabinetcs/setup"],
    ["wait", "filefolders", "/filefolders/setup"],
  ])("action %s of %s goes to %s", (action, source, route) => {
    expect(routeAfterRegistration(action, source)).toBe(route);
  });
});
