import { describe, expect, it } from "vitest";

import { DEFAULT_UPLOAD_LIMIT, normalizeUploadLimit, toSetting, uploadLimitProblem, uploadLimitText } from "./uploadLimit";

const on = { ...DEFAULT_UPLOAD_LIMIT, enabled: true, mbps: 40 };

describe("upload limit", () => {
  it("finds the first problem as a sentence, and none while off", () => {
    const cases: Array<[string, object, string | null]> = [
      ["off, whatever it holds", { enabled: false, mbps: -1 }, null],
      ["a plain cap", {}, null],
      ["too slow", { mbps: 0.05 }, "Enter a speed between 0.1 and 100000 Mbit/s."],
      ["not a number", { mbps: Number.NaN }, "Enter a speed between 0.1 and 100000 Mbit/s."],
      ["hours without days", { scheduled: true, days: [] }, "Choose at least one day."],
      ["a bad time", { scheduled: true, from: "8:00" }, "Enter the hours as HH:MM."],
      ["same start and end", { scheduled: true, from: "09:00", to: "09:00" }, "The hours must start and end at different times."],
      ["overnight is fine", { scheduled: true, from: "22:00", to: "06:00" }, null],
    ];
    for (const [name, patch, want] of cases) expect(uploadLimitProblem({ ...on, ...patch }), name).toBe(want);
  });

  it("describes the cap and its hours", () => {
    expect(uploadLimitText(on)).toBe("Uploads limited to 40 Mbit/s");
    expect(uploadLimitText({ ...on, scheduled: true })).toBe("Uploads limited to 40 Mbit/s (weekdays 08:00–18:00)");
    expect(uploadLimitText({ ...on, mbps: 2.25, scheduled: true, days: [6, 0], from: "22:00", to: "06:00" })).toBe(
      "Uploads limited to 2.3 Mbit/s (weekends 22:00–06:00, overnight)",
    );
    expect(uploadLimitText({ ...on, scheduled: true, days: [1, 3] })).toBe("Uploads limited to 40 Mbit/s (Mon, Wed 08:00–18:00)");
  });

  it("reads partial answers with defaults and sends only the stored members", () => {
    expect(normalizeUploadLimit(null)).toEqual({ ...DEFAULT_UPLOAD_LIMIT, inForce: false });
    expect(normalizeUploadLimit({ enabled: true, mbps: 5, days: [9, 2], inForce: true })).toEqual({
      ...DEFAULT_UPLOAD_LIMIT,
      enabled: true,
      mbps: 5,
      days: [2],
      inForce: true,
    });
    expect(toSetting({ ...on, days: [5, 1], inForce: true })).toEqual({ ...on, days: [1, 5] });
  });
});
