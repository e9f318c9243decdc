// @vitest-environment jsdom
// The window's own faults found in review, each through the real providers
// and screens on the in-memory bridge.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import * as E from "../events";

vi.mock("../bridge", () => import("../testing/fakeBridge").then((m) => m.fakeBridgeModule));

import { unregisterAgent } from "../overlays/ConnectedDevices";
import { Root } from "../Root";
import { bus, freshPageEachTest, settle as settleRounds } from "../testing/fakeBridge";

const settle = () => settleRounds(10);
const called = (method: string) => bus.called(method);

freshPageEachTest();

// Signed in with a stored folder, the service asking for an extract: Set path
// takes the machine to extract and the window to the migration screen.
async function migrationScreen() {
  bus.answers.CheckLoginStatusNoCtx = async () => true;
  bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "extract", source: "filefolders" });
  bus.answers.GetStoredSourcePath = async () => "/data/clients";
  bus.answers.QuickPathInfo = async () => ({ folderCount: 2 });
  window.location.hash = "#/filefolders/setup";
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  render(<Root />);
  await settle();
  act(() => void vi.advanceTimersByTime(350));
  vi.useRealTimers();
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Set path" }));
  await settle();
  expect(window.location.hash).toBe("#/filefolders/migration");
}

describe("the migration screen", () => {
  it("a retry that fails twice with the same text can be pressed a third time", async () => {
    bus.answers.StartOrchestratorNoCtx = async () => Promise.reject("source folder is not reachable");
    await migrationScreen();
    act(() => bus.deliver(E.AGENT_ERROR, "source folder is not reachable"));
    for (let press = 1; press <= 3; press++) {
      const retry = screen.getByRole("button", { name: "Retry" });
      expect(retry.hasAttribute("disabled")).toBe(false);
      fireEvent.click(retry);
      await settle();
      expect(called("StartOrchestratorNoCtx")).toHaveLength(press);
      expect(screen.getByText("source folder is not reachable")).toBeTruthy();
    }
  });

  it("the next part's packing is a quiet line; the upload row keeps its stage and percentage", async () => {
    await migrationScreen();
    const progress = (stage: string, part: number, bytes: number) =>
      act(() => bus.deliver(E.AGENT_PROGRESS, { stage, extractId: "Acme", part, partTotal: 3, bytes, total: 1048576 }));
    progress("upload", 1, 524288);
    const pct = screen.getByText(/^\d+%$/).textContent;
    progress("zip", 2, 262144);
    expect(screen.getByText(/^Uploading package… — 0\.5 MB \/ 1\.0 MB$/)).toBeTruthy();
    expect(screen.getByText(/^\d+%$/).textContent).toBe(pct);
    expect(screen.getByText("Next part: Compressing Acme (2 of 3)… — 0.3 MB / 1.0 MB")).toBeTruthy();
  });
});

describe("connected devices", () => {
  it.each<[string, () => Promise<unknown>, () => Promise<unknown>, string | null]>([
    ["unregistered and checked", async () => null, async () => null, null],
    ["the unregistration fails", () => Promise.reject("unexpected status 500 from unregister"), async () => null,
      "Failed to unregister agent: unexpected status 500 from unregister"],
    ["the check after it fails", async () => null, () => Promise.reject("poller not configured"),
      "The agent was unregistered, but checking for new instructions failed: poller not configured"],
  ])("%s: a toast at most, never this agent's error", async (_n, unregister, fetch, toast) => {
    bus.answers.UnregisterAgentByIDNoCtx = unregister;
    bus.answers.TriggerInstructionFetchNoCtx = fetch;
    await unregisterAgent("agent-other");
    expect(bus.emitted.filter(([n]) => n === E.AGENT_ERROR)).toEqual([]);
    expect(bus.emitted.filter(([n]) => n === E.TOAST_ERROR)).toEqual(toast ? [[E.TOAST_ERROR, toast]] : []);
    expect(bus.emitted.some(([n]) => n === E.AGENTS_REFRESH)).toBe(toast === null || !toast.startsWith("Failed"));
  });
});

describe("shell", () => {
  it("a keep-awake warning is shown as a toast", async () => {
    bus.answers.CheckLoginStatusNoCtx = async () => false;
    window.location.hash = "#/";
    render(<Root />);
    await settle();
    act(() => bus.deliver(E.TOAST_WARNING, "We couldn't keep your computer awake during migration. It may go to sleep if left unattended."));
    expect(screen.getByText("We couldn't keep your computer awake during migration. It may go to sleep if left unattended.")).toBeTruthy();
  });

  it("asks the backend for the agent's state again on every reconnection of the event stream", async () => {
    bus.answers.CheckLoginStatusNoCtx = async () => false;
    window.location.hash = "#/";
    render(<Root />);
    await settle();
    const resends = () => called("EmitCurrentAgentStateNoCtx").length;
    expect(resends()).toBe(1);
    act(() => bus.setConnected(false));
    expect(resends()).toBe(1);
    act(() => bus.setConnected(true));
    expect(resends()).toBe(2);
    act(() => bus.setConnected(false));
    act(() => bus.setConnected(true));
    expect(resends()).toBe(3);
  });

  it("signed out, a lost agent does not cover the sign-in screen with the reconnection dialog", async () => {
    bus.answers.CheckLoginStatusNoCtx = async () => false;
    window.location.hash = "#/";
    render(<Root />);
    await settle();
    act(() => bus.deliver(E.AGENT_SESSION_INVALIDATED));
    await settle();
    expect(screen.queryByRole("dialog", { name: "Agent reconnection required" })).toBeNull();
    expect(screen.getByRole("button", { name: "Log in with Orlank" })).toBeTruthy();
  });

  it("the waiting overlay never covers the registration screen", async () => {
    bus.answers.CheckLoginStatusNoCtx = async () => true;
    bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "wait", source: "filefolders" });
    bus.answers.GetStoredSourcePath = async () => "/data/clients";
    bus.answers.QuickPathInfo = async () => ({ folderCount: 2 });
    window.location.hash = "#/filefolders/setup";
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    render(<Root />);
    await settle();
    act(() => void vi.advanceTimersByTime(350));
    vi.useRealTimers();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Set path" }));
    await settle();
    const overlay = () => screen.queryByRole("dialog", { name: "Please wait a moment while we get things ready" });
    expect(overlay()).toBeTruthy();
    // The service forgot the agent; the user reconnects it.
    act(() => bus.deliver(E.AGENT_SESSION_INVALIDATED));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Reconnect agent" }));
    await settle();
    expect(window.location.hash).toBe("#/agent-register");
    expect(overlay()).toBeNull();
  });
});
