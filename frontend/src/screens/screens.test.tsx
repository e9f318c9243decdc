// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import * as E from "../events";

vi.mock("../bridge", () => import("../testing/fakeBridge").then((m) => m.fakeBridgeModule));

import { Root } from "../Root";
import { bus, freshPageEachTest, settle as settleRounds } from "../testing/fakeBridge";

const called = (method: string) => bus.called(method);
const settle = () => settleRounds(10);

async function mount(hash: string) {
  window.location.hash = hash;
  bus.answers.CheckLoginStatusNoCtx = async () => true;
  render(<Root />);
  await settle();
}

freshPageEachTest();

describe("source setup", () => {
  it("typing quickly runs one folder check, 350 ms after the last keystroke; no subfolders keeps Set path disabled", async () => {
    bus.answers.QuickPathInfo = async () => ({ folderCount: 0 });
    await mount("#/filefolders/setup");
    vi.useFakeTimers();
    const field = screen.getByPlaceholderText("Or paste folder location here");
    for (const text of ["/d", "/da", "/dat", "/data"]) {
      fireEvent.change(field, { target: { value: text } });
      act(() => void vi.advanceTimersByTime(100));
    }
    expect(called("QuickPathInfo")).toEqual([]);
    act(() => void vi.advanceTimersByTime(250));
    await settle();
    expect(called("QuickPathInfo")).toEqual([["QuickPathInfo", ["/data"]]]);
    expect(
      screen.getByText("This folder doesn't contain any subfolders. Please choose the parent folder that contains your client folders."),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "Set path" }).hasAttribute("disabled")).toBe(true);
  });

  it("a good folder enables Set path, which stores it and confirms it to the machine", async () => {
    bus.answers.QuickPathInfo = async () => ({ folderCount: 4 });
    bus.answers.GetActiveTenantIDNoCtx = async () => "tenant-demo";
    bus.answers.StartKeepAwakeForMigration = async () => Promise.reject("no logind");
    await mount("#/filefolders/setup");
    vi.useFakeTimers();
    fireEvent.change(screen.getByPlaceholderText("Or paste folder location here"), { target: { value: "/data/clients" } });
    act(() => void vi.advanceTimersByTime(350));
    vi.useRealTimers();
    await settle();
    expect(screen.getByText("Client folder count: 4")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Set path" }));
    await settle();
    const setPathCalls = bus.calls.map(([m]) => m).slice(bus.calls.findIndex(([m]) => m === "ValidateSourcePathLight"));
    expect(setPathCalls.filter((m) => m !== "GetActiveTenantIDNoCtx")).toEqual([
      "ValidateSourcePathLight",
      "ClearSkippedEntries",
      "SetStoredSourcePath",
      "StartKeepAwakeForMigration",
      "RefreshInstructionPollStatus",
      "GetAgentInstructionNoCtx",
    ]);
    expect(called("ClearSkippedEntries")[0][1]).toEqual(["tenant-demo"]);
    expect(bus.emitted).toContainEqual([
      E.TOAST_WARNING,
      "We couldn't keep your computer awake during migration. It may go to sleep if left unattended.",
    ]);
  });

  it("a failure to store the path shows its text below the buttons", async () => {
    bus.answers.QuickPathInfo = async () => ({ folderCount: 2 });
    bus.answers.SetStoredSourcePath = async () => Promise.reject("path does not exist: stat /x: no such file or directory");
    await mount("#/filefolders/setup");
    vi.useFakeTimers();
    fireEvent.change(screen.getByPlaceholderText("Or paste folder location here"), { target: { value: "/x" } });
    act(() => void vi.advanceTimersByTime(350));
    vi.useRealTimers();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Set path" }));
    await settle();
    expect(screen.getByText("path does not exist: stat /x: no such file or directory")).toBeTruthy();
  });

  it("an unknown source kind has no setup page", async () => {
    await mount("#/sharepoint/setup");
    expect(screen.getByText("Source sharepoint does not yet have a setup page")).toBeTruthy();
  });
});

describe("folder scan", () => {
  // The walk to the scan: a stored folder pre-filled, checked and set while
  // the service asks for a manifest.
  async function scanScreen() {
    bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "manifest", source: "filefolders" });
    bus.answers.GetStoredSourcePath = async () => "/data/clients";
    bus.answers.QuickPathInfo = async () => ({ folderCount: 2 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await mount("#/filefolders/setup");
    act(() => void vi.advanceTimersByTime(350));
    vi.useRealTimers();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Set path" }));
    await settle();
    expect(window.location.hash).toBe("#/filefolders/manifest");
  }

  it("re-entering for the same folder shows the cached statistics at once and offers Next", async () => {
    bus.answers.GetCachedManifestStats = async () => ({ folderCount: 3, fileCount: 12, totalSize: 1536 });
    await scanScreen();
    expect(screen.getByText("Folder count: 3")).toBeTruthy();
    expect(screen.getByText("Files to upload: 12")).toBeTruthy();
    expect(screen.getByText("Total upload size: 1.5 KB")).toBeTruthy();
    expect(screen.getByText("No blocking issues")).toBeTruthy();
    expect(called("PrepareManifestNoCtx")).toEqual([]);
    expect(screen.getByRole("button", { name: "Next" }).hasAttribute("disabled")).toBe(false);
  });

  it("an issue in ClientA makes Rescan name ClientA alone and drop its old issues first", async () => {
    let finish: (v: unknown) => void = () => {};
    bus.answers.PrepareManifestNoCtx = () => new Promise((r) => (finish = r));
    let rescanned: (v: unknown) => void = () => {};
    bus.answers.RescanManifestFoldersNoCtx = () => new Promise((r) => (rescanned = r));
    await scanScreen();
    act(() => {
      bus.deliver(E.SCAN_PROGRESS, { path: "/data/clients", sourcePath: "/data/clients", folderCount: 1, fileCount: 4, totalFolders: 2 });
      bus.deliver(E.SCAN_PROGRESS, { sourcePath: "/elsewhere", folderCount: 9, fileCount: 99 });
      bus.deliver(E.SCAN_UNSAFE_PATH, { path: "ClientA/bad:name.txt", reason: "reserved character", sourcePath: "/data/clients" });
    });
    expect(screen.getByText("Client folder count: 1")).toBeTruthy();
    expect(screen.getByText("Total file count: 4")).toBeTruthy();
    expect(screen.getByText("Scanning clients")).toBeTruthy();
    await act(async () => finish({ folderCount: 2, fileCount: 4, totalSize: 10 }));
    await settle();
    expect(screen.getByText("ClientA/bad:name.txt — reserved character")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Rescan" }));
    await settle();
    expect(called("RescanManifestFoldersNoCtx")).toEqual([["RescanManifestFoldersNoCtx", ["/data/clients", ["ClientA"]]]]);
    expect(screen.queryByText("ClientA/bad:name.txt — reserved character")).toBeNull();
    await act(async () => rescanned({ folderCount: 2, fileCount: 4, totalSize: 10 }));
    await settle();
    expect(screen.getByText("No blocking issues found. Click Next to continue.")).toBeTruthy();
  });

  it("Next asks first; a failed start shows its text", async () => {
    bus.answers.GetCachedManifestStats = async () => ({ folderCount: 1, fileCount: 1, totalSize: 1 });
    bus.answers.StartOrchestratorNoCtx = async () => Promise.reject("");
    await scanScreen();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(screen.getByRole("dialog", { name: "Ready to begin?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "I understand, continue" }));
    await settle();
    expect(called("StartOrchestratorNoCtx")).toEqual([["StartOrchestratorNoCtx", ["/data/clients"]]]);
    expect(screen.getByText("Unable to start manifest upload")).toBeTruthy();
  });
});

describe("preferences", () => {
  it("unchecking keep-awake and choosing Nevermind saves nothing; Allow saves false", async () => {
    bus.answers.GetPreference = async () => true;
    bus.answers.GetCachedCurrentUserNoCtx = async () => ({ users: { name: "Dana Demo", email: "demo@orlank.example" } });
    await mount("#/filefolders/setup");
    fireEvent.click(screen.getByRole("button", { name: "Open menu" }));
    await settle();
    expect(screen.getByText("Dana Demo")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Preferences" }));
    await settle();
    const box = () => screen.getByRole("checkbox", { name: "Keep my computer awake during the whole migration process" });
    fireEvent.click(box());
    fireEvent.click(screen.getByRole("button", { name: "Nevermind, keep computer awake (suggested)" }));
    await settle();
    expect(called("SetPreference")).toEqual([]);
    expect(box().getAttribute("aria-checked")).toBe("true");
    fireEvent.click(box());
    fireEvent.click(screen.getByRole("button", { name: "Allow computer to sleep" }));
    await settle();
    expect(called("SetPreference")).toEqual([["SetPreference", ["keep_computer_awake", false]]]);
    expect(box().getAttribute("aria-checked")).toBe("false");
  });
});
