// @vitest-environment jsdom
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import * as E from "./events";

vi.mock("./bridge", () => import("./testing/fakeBridge").then((m) => m.fakeBridgeModule));

import { SERVICE_UNREACHABLE_TEXT } from "./logic/session";
import { Root } from "./Root";
import { NetworkProvider, useNetwork, type NetworkState } from "./providers/NetworkProvider";
import { cleanAtStartup } from "./storage";
import { bus, freshPageEachTest, setOnline, settle } from "./testing/fakeBridge";


async function mount(hash = "#/", signedIn = false) {
  window.location.hash = hash;
  bus.answers.CheckLoginStatusNoCtx = async () => signedIn;
  render(<Root />);
  await settle();
}

freshPageEachTest();

const emittedNames = () => bus.emitted.map(([n]) => n);

describe("routes and guard", () => {
  it.each<[string, boolean, string]>([
    ["#/", false, "#/"],
    ["#/filefolders/setup", false, "#/"],
    ["#/upload-complete", false, "#/"],
    ["#/", true, "#/agent-register"],
    ["#/docit/setup", true, "#/docit/setup"],
  ])("%s signed in=%s lands on %s", async (hash, signedIn, want) => {
    await mount(hash, signedIn);
    expect(window.location.hash).toBe(want);
  });

  it("shows the sign-in screen signed out, and a sign-in error from the backend", async () => {
    bus.answers.GetAppVersion = async () => "1.5.4";
    await mount("#/", false);
    expect(screen.getByRole("heading", { name: "Sign in" })).toBeTruthy();
    expect(screen.getByText("v1.5.4")).toBeTruthy();
    act(() => bus.deliver(E.AUTH_ERROR, ""));
    expect(screen.getByText("An error occurred during authentication. Please try again.")).toBeTruthy();
    expect(screen.getByText("Please try again or contact your data migration specialist for help.")).toBeTruthy();
  });
});

describe("network", () => {
  it("announces the start online, then going offline and back", async () => {
    await mount();
    expect(emittedNames()).toContain(E.NETWORK_RESTORED);
    expect(bus.methods()).toContain("TriggerInstructionFetch");
    expect(screen.queryByText("No internet connection. Please check your network.")).toBeNull();

    setOnline(false);
    act(() => void window.dispatchEvent(new Event("offline")));
    expect(emittedNames().at(-1)).toBe(E.NETWORK_LOST);
    expect(screen.getByText("No internet connection. Please check your network.")).toBeTruthy();

    const checksBefore = bus.called("CheckLoginStatusNoCtx").length;
    bus.emitted = [];
    setOnline(true);
    act(() => void window.dispatchEvent(new Event("online")));
    await settle();
    expect(emittedNames()).toEqual([E.NETWORK_RESTORED]);
    // The network check and the sign-in refresh both ask the backend again.
    expect(bus.called("CheckLoginStatusNoCtx").length).toBeGreaterThanOrEqual(checksBefore + 2);
    expect(screen.queryByText("No internet connection. Please check your network.")).toBeNull();
  });

  it("starting offline shows the banner and announces the loss; the browser's flag wins over the check", async () => {
    setOnline(false);
    window.location.hash = "#/";
    const answers: Array<(v: boolean) => void> = [];
    bus.answers.CheckLoginStatusNoCtx = () => new Promise<boolean>((r) => answers.push(r));
    render(<Root />);
    await settle();
    expect(emittedNames()).toContain(E.NETWORK_LOST);
    expect(emittedNames()).not.toContain(E.NETWORK_RESTORED);
    expect(screen.getByText("No internet connection. Please check your network.")).toBeTruthy();
    await act(async () => answers.forEach((answer) => answer(false)));
    await settle();
    expect(screen.getByText("No internet connection. Please check your network.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Log in with Orlank" }).hasAttribute("disabled")).toBe(true);
  });

  // [what the sign-in check answers, signed in after, the banner's text]
  it.each<[string, () => Promise<unknown>, boolean, string | null]>([
    ["true", async () => true, true, null],
    ["false: signed out, and the service was reached", async () => false, false, null],
    ["the service out of reach: signed in, and says so", () => Promise.reject("SERVICE_UNREACHABLE: Get \"http://svc/wg/users/0\": Connection refused"), true, SERVICE_UNREACHABLE_TEXT],
    ["the page's backend out of reach", () => Promise.reject("bridge unreachable: TypeError: Failed to fetch"), true, SERVICE_UNREACHABLE_TEXT],
    ["another failure counts as signed out", () => Promise.reject("auth service not initialized"), false, null],
  ])("at start the check answers %s", async (_n, answer, signedIn, banner) => {
    window.location.hash = "#/filefolders/setup";
    bus.answers.CheckLoginStatusNoCtx = answer;
    render(<Root />);
    await settle();
    expect(window.location.hash).toBe(signedIn ? "#/filefolders/setup" : "#/");
    if (banner) expect(screen.getByText(banner)).toBeTruthy();
    else expect(screen.queryByRole("status", { name: /reached|internet/ })).toBeNull();
  });

  it("while the service is out of reach the page checks again with a growing pause, then carries on where it was", async () => {
    window.location.hash = "#/filefolders/setup";
    let down = true;
    bus.answers.CheckLoginStatusNoCtx = async () => (down ? Promise.reject("SERVICE_UNREACHABLE: Get: timeout") : true);
    bus.answers.QuickPathInfo = async () => ({ folderCount: 2 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    render(<Root />);
    await settle();
    expect(screen.getByText(SERVICE_UNREACHABLE_TEXT)).toBeTruthy();
    expect(screen.getAllByText(`Unavailable while offline: ${SERVICE_UNREACHABLE_TEXT}`).length).toBeGreaterThan(0);
    const checks = () => bus.called("CheckLoginStatusNoCtx").length;
    // Pauses of 2, 4 and 8 s: nothing before each ends, one check after it.
    for (const pause of [2000, 4000, 8000]) {
      const before = checks();
      act(() => void vi.advanceTimersByTime(pause - 1));
      await settle();
      expect(checks()).toBe(before);
      act(() => void vi.advanceTimersByTime(1));
      await settle();
      expect(checks()).toBe(before + 1);
    }
    down = false;
    act(() => void vi.advanceTimersByTime(16000));
    await settle();
    vi.useRealTimers();
    expect(screen.queryByText(SERVICE_UNREACHABLE_TEXT)).toBeNull();
    expect(window.location.hash).toBe("#/filefolders/setup");
    expect(screen.getByRole("heading", { name: "Choose the folder that contains your client folders" })).toBeTruthy();
  });
});

describe("updates", () => {
  it("a normal update shows the banner until Later, and a new event shows it again", async () => {
    await mount();
    act(() => bus.deliver(E.UPDATE_AVAILABLE, { version: "1.6.0", level: "normal", downloadUrl: "https://u.test/i.exe" }));
    expect(screen.getByText("Update available: v1.6.0")).toBeTruthy();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByText("Update available: v1.6.0")).toBeNull();
    act(() => bus.deliver(E.UPDATE_AVAILABLE, { version: "1.6.1" }));
    expect(screen.getByText("Update available: v1.6.1")).toBeTruthy();
  });

  it("a critical update blocks with a dialog that Escape does not close", async () => {
    await mount();
    act(() =>
      bus.deliver(E.UPDATE_AVAILABLE, { version: "2.0.0", level: "critical", releaseNotes: "Line one\nLine two" }),
    );
    const dialog = screen.getByRole("alertdialog", { name: "Critical Update Required" });
    expect(dialog.textContent).toContain("A critical update (v2.0.0) is required to continue using this application.");
    expect(dialog.textContent).toContain("What's New:");
    expect(screen.queryByText(/Update available/)).toBeNull();
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Quit" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Download Update" })).toBeTruthy();
  });
});

describe("local storage", () => {
  it("start-up drops the last action and source", () => {
    localStorage.setItem("cfa:lastAction", "extract");
    localStorage.setItem("cfa:source", "docit");
    localStorage.setItem("cfa:devMenuOpen", "true");
    cleanAtStartup();
    expect(Object.keys(localStorage).sort()).toEqual(["cfa:devMenuOpen"]);
  });

  it("logout clears the account's keys and the stored source path, and resets to the sign-in route", async () => {
    await mount("#/docit/setup", true);
    for (const k of ["cfa:lastAction", "cfa:source", "cfa:resumeRoute", "cfa:sourcePath:a", "cfa:sourcePath:b", "cfa:devMenuOpen", "other"]) {
      localStorage.setItem(k, "x");
    }
    act(() => bus.deliver(E.AUTH_LOGOUT));
    await settle();
    expect(Object.keys(localStorage).sort()).toEqual(["cfa:devMenuOpen", "other"]);
    expect(bus.methods()).toContain("ClearStoredSourcePath");
    expect(window.location.hash).toBe("#/");
  });
});

describe("a sign-in the backend could not renew", () => {
  it.each<[string, boolean | "unreachable", string]>([
    ["the refresh was refused", false, "#/"],
    ["the session still stands", true, "#/docit/setup"],
    ["the service cannot be reached", "unreachable", "#/docit/setup"],
  ])("%s: the page checks again and keeps the source path", async (_name, answer, want) => {
    await mount("#/docit/setup", true);
    localStorage.setItem("cfa:sourcePath:a", "x");
    bus.answers.CheckLoginStatusNoCtx =
      answer === "unreachable" ? () => Promise.reject("SERVICE_UNREACHABLE: down") : async () => answer;
    const checksBefore = bus.called("CheckLoginStatusNoCtx").length;
    act(() => bus.deliver(E.AUTH_SIGNIN_LOST));
    await settle();
    expect(bus.called("CheckLoginStatusNoCtx").length).toBe(checksBefore + 1);
    expect(window.location.hash).toBe(want);
    expect(localStorage.getItem("cfa:sourcePath:a")).toBe("x");
    expect(bus.methods()).not.toContain("ClearStoredSourcePath");
  });
});

describe("toasts", () => {
  it("shows both of two quick toasts and removes each after six seconds", async () => {
    await mount();
    vi.useFakeTimers();
    try {
      act(() => bus.deliver(E.TOAST_ERROR, "first"));
      act(() => vi.advanceTimersByTime(1000));
      act(() => bus.deliver(E.TOAST_SUCCESS, "second"));
      expect(screen.getByRole("alert").textContent).toContain("first");
      expect(screen.getByText("second")).toBeTruthy();
      act(() => vi.advanceTimersByTime(5000));
      expect(screen.queryByText("first")).toBeNull();
      expect(screen.getByText("second")).toBeTruthy();
      act(() => vi.advanceTimersByTime(1000));
      expect(screen.queryByText("second")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("agent holders and dialogs", () => {
  it("asks the backend to re-send its state, follows the machine to a route, and releases keep-awake on complete", async () => {
    localStorage.setItem("cfa:source", "docit");
    bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "wait" });
    await mount("#/docit/migration", true);
    expect(bus.methods()).toContain("EmitCurrentAgentStateNoCtx");
    expect(window.location.hash).toBe("#/docit/setup");
    expect(bus.methods()).not.toContain("StopKeepAwakeForMigration");
    act(() => bus.deliver(E.AGENT_INSTRUCTION, "complete"));
    await settle();
    expect(window.location.hash).toBe("#/upload-complete");
    expect(bus.called("StopKeepAwakeForMigration")).toHaveLength(1);
    expect(bus.emitted).toContainEqual([E.GI_PAYLOAD, { action: "complete", stats: null, extract: null }]);
  });

  it("an invalidated session on a wizard route drops the cached instruction and asks to reconnect", async () => {
    localStorage.setItem("cfa:source", "docit");
    bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "wait" });
    await mount("#/docit/setup", true);
    act(() => bus.deliver(E.AGENT_SESSION_INVALIDATED));
    await settle();
    expect(bus.methods()).toContain("InvalidateInstructionCacheNoCtx");
    screen.getByRole("dialog", { name: "Agent reconnection required" });
    fireEvent.click(screen.getByRole("button", { name: "Reconnect agent" }));
    await settle();
    expect(window.location.hash).toBe("#/agent-register");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("an invalidated session on the closing screen is marked recovered at once", async () => {
    bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "complete" });
    localStorage.setItem("cfa:source", "filefolders");
    await mount("#/upload-complete", true);
    act(() => bus.deliver(E.AGENT_SESSION_INVALIDATED));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bus.methods()).not.toContain("InvalidateInstructionCacheNoCtx");
  });

  it("the disconnection dialog checks the drive and reconnects only when it is back", async () => {
    localStorage.setItem("cfa:source", "filefolders");
    bus.answers.GetSourcePath = async () => "/mnt/share";
    bus.answers.GetAgentInstructionNoCtx = async () => ({ action: "complete" });
    let reachable = false;
    bus.answers.CheckSourcePath = async () => reachable;
    await mount("#/upload-complete", true);
    act(() => bus.deliver(E.AGENT_INSTRUCTION, "extract"));
    await settle();
    expect(window.location.hash).toBe("#/filefolders/migration");
    act(() => bus.deliver(E.AGENT_SOURCE_DISCONNECTED));
    await settle();
    screen.getByRole("dialog", { name: "Source drive disconnected" });
    fireEvent.click(screen.getByRole("button", { name: "Check Connection" }));
    await settle();
    expect(screen.getByText("Drive is still unreachable. Please check your network connection.")).toBeTruthy();
    reachable = true;
    fireEvent.click(screen.getByRole("button", { name: "Check Connection" }));
    await settle();
    expect(bus.methods()).toContain("TriggerInstructionFetchNoCtx");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("request wrapper", () => {
  let net: NetworkState | null = null;
  function Probe() {
    net = useNetwork();
    return null;
  }

  it.each<[string, boolean, () => Promise<unknown>, { offlineText?: string; errorText?: string }, string | null, boolean]>([
    ["offline, default text", false, async () => 1, {}, SERVICE_UNREACHABLE_TEXT, false],
    ["offline, caller's text", false, async () => 1, { offlineText: "Unable to sign out while offline. Please try again when you're back online." },
      "Unable to sign out while offline. Please try again when you're back online.", false],
    ["failure, default text", true, () => Promise.reject("boom"), {}, "Something went wrong. Please try again.", false],
    ["failure, caller's text", true, () => Promise.reject("boom"), { errorText: "Unable to set path" }, "Unable to set path", false],
    ["success", true, async () => 1, {}, null, true],
  ])("%s", async (_n, reachable, action, opts, toast, ok) => {
    bus.answers.CheckLoginStatusNoCtx = reachable ? async () => true : () => Promise.reject("SERVICE_UNREACHABLE: down");
    render(
      <NetworkProvider>
        <Probe />
      </NetworkProvider>,
    );
    await settle();
    expect(net!.canAct).toBe(reachable);
    bus.emitted = [];
    let result: unknown = "rejected";
    await act(async () => {
      result = await net!.request(action, opts).catch(() => "rejected");
    });
    expect(result === 1).toBe(ok);
    expect(bus.emitted).toEqual(toast === null ? [] : [[E.TOAST_ERROR, toast]]);
    expect(net!.inFlight).toBe(false);
  });
});
