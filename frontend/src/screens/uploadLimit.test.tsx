// @vitest-environment jsdom
// The upload speed limit in the Preferences and on the migration screen.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

vi.mock("../bridge", () => import("../testing/fakeBridge").then((m) => m.fakeBridgeModule));

import { Root } from "../Root";
import { TOAST_ERROR } from "../events";
import { bus, freshPageEachTest, settle as settleRounds } from "../testing/fakeBridge";
import { UploadLimitNotice } from "./UploadLimitNotice";

const called = (method: string) => bus.called(method);
const settle = () => settleRounds(10);
const stored = { enabled: false, mbps: 10, scheduled: false, days: [1, 2, 3, 4, 5], from: "08:00", to: "18:00" };

async function openPreferences() {
  window.location.hash = "#/filefolders/setup";
  bus.answers.CheckLoginStatusNoCtx = async () => true;
  render(<Root />);
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Open menu" }));
  await settle();
  fireEvent.click(screen.getByRole("button", { name: "Preferences" }));
  await settle();
}

freshPageEachTest();

// The whole page mounts for each case; a loaded machine needs more than the default 5 s.
describe("upload speed limit preference", { timeout: 30_000 }, () => {
  it("is off by default; a cap with office hours is saved through SetUploadLimit", async () => {
    bus.answers.GetUploadLimit = async () => ({ ...stored, inForce: false });
    await openPreferences();
    const limit = () => screen.getByRole("checkbox", { name: "Limit the upload speed (for a shared office line)" });
    expect(limit().getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByLabelText("Upload limit (Mbit/s)")).toBeNull();

    fireEvent.click(limit());
    fireEvent.change(screen.getByLabelText("Upload limit (Mbit/s)"), { target: { value: "40" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Only during set hours (full speed otherwise)" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "Fri" }));
    fireEvent.change(screen.getByLabelText("To"), { target: { value: "17:30" } });
    fireEvent.click(screen.getByRole("button", { name: "Save speed limit" }));
    await settle();
    expect(called("SetUploadLimit")).toEqual([
      ["SetUploadLimit", [{ enabled: true, mbps: 40, scheduled: true, days: [1, 2, 3, 4], from: "08:00", to: "17:30" }]],
    ]);
    // Saved: nothing left to save.
    expect(screen.getByRole("button", { name: "Save speed limit" }).hasAttribute("disabled")).toBe(true);
  });

  it("blocks what cannot be saved, and turning it off saves at once", async () => {
    bus.answers.GetUploadLimit = async () => ({ ...stored, enabled: true, mbps: 8, inForce: true });
    await openPreferences();
    fireEvent.change(screen.getByLabelText("Upload limit (Mbit/s)"), { target: { value: "0" } });
    expect(screen.getByText("Enter a speed between 0.1 and 100000 Mbit/s.").getAttribute("role")).toBe("alert");
    expect(screen.getByRole("button", { name: "Save speed limit" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("checkbox", { name: "Limit the upload speed (for a shared office line)" }));
    await settle();
    expect(called("SetUploadLimit")).toEqual([["SetUploadLimit", [{ ...stored, enabled: false, mbps: 8 }]]]);
  });

  it("a failed save restores the stored limit and says so", async () => {
    bus.answers.GetUploadLimit = async () => ({ ...stored, enabled: true, mbps: 8 });
    bus.answers.SetUploadLimit = async () => Promise.reject("disk full");
    await openPreferences();
    fireEvent.change(screen.getByLabelText("Upload limit (Mbit/s)"), { target: { value: "20" } });
    fireEvent.click(screen.getByRole("button", { name: "Save speed limit" }));
    await settle();
    expect(bus.emitted).toContainEqual([TOAST_ERROR, "Failed to save preference. Please try again."]);
    expect((screen.getByLabelText("Upload limit (Mbit/s)") as HTMLInputElement).value).toBe("8");
  });
});

describe("upload limit notice", () => {
  it("shows while the limit is in force and follows a change during the run", async () => {
    vi.useFakeTimers();
    let answer: object = { ...stored, enabled: true, mbps: 40, scheduled: true, inForce: true };
    bus.answers.GetUploadLimit = async () => answer;
    render(<UploadLimitNotice recheckMs={1000} />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole("status").textContent).toContain("Uploads limited to 40 Mbit/s (weekdays 08:00–18:00)");
    // The hours end: full speed, no notice.
    answer = { ...answer, inForce: false };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(screen.queryByRole("status")).toBeNull();
  });
});
