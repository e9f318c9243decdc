import { describe, expect, it } from "vitest";

import { RateWindow, type UploadSample } from "./rate";

const OPTS = { windowMs: 10000, minSpanMs: 2000, minSamples: 3 };
const s = (at: number, bytes: number, over: Partial<UploadSample> = {}): UploadSample => ({
  at,
  bytes,
  total: 1000,
  part: 1,
  partTotal: 1,
  extractId: "A",
  ...over,
});

function run(samples: UploadSample[]) {
  const w = new RateWindow(OPTS);
  samples.forEach((x) => w.add(x));
  return w.estimate();
}

describe("rate window", () => {
  it.each<[string, UploadSample[], { rate: number; left: number } | null]>([
    ["no samples", [], null],
    ["too few samples", [s(0, 0), s(3000, 300)], null],
    ["span too short", [s(0, 0), s(500, 50), s(1000, 100)], null],
    ["steady 100 B/s", [s(0, 0), s(1000, 100), s(2000, 200)], { rate: 100, left: 8 }],
    ["bytes not moving", [s(0, 100), s(1000, 100), s(2000, 100)], null],
    [
      "old samples leave the window (rate of the last 10 s only)",
      [s(0, 0), s(1000, 10), s(12000, 110), s(13000, 210), s(14000, 310)],
      { rate: 100, left: 6.9 },
    ],
    [
      "a new part starts afresh",
      [s(0, 0), s(1000, 100), s(2000, 200), s(3000, 0, { part: 2, partTotal: 2 }), s(4000, 100, { part: 2, partTotal: 2 })],
      null,
    ],
    [
      "another extract starts afresh",
      [s(0, 0), s(1000, 100), s(2000, 200), s(3000, 10, { extractId: "B" })],
      null,
    ],
    [
      "bytes going backwards (a retried upload) start afresh",
      [s(0, 0), s(1000, 100), s(2000, 200), s(3000, 50), s(4000, 60)],
      null,
    ],
    [
      "later parts count as large as this one",
      [s(0, 0, { part: 1, partTotal: 3 }), s(1000, 100, { part: 1, partTotal: 3 }), s(2000, 200, { part: 1, partTotal: 3 })],
      { rate: 100, left: 28 },
    ],
  ])("%s", (_name, samples, want) => {
    const got = run(samples);
    if (want === null) {
      expect(got).toBeNull();
    } else {
      expect(got).not.toBeNull();
      expect(got!.bytesPerSecond).toBeCloseTo(want.rate, 6);
      expect(got!.secondsLeft).toBeCloseTo(want.left, 6);
    }
  });

  it("reset forgets everything", () => {
    const w = new RateWindow(OPTS);
    [s(0, 0), s(1000, 100), s(2000, 200)].forEach((x) => w.add(x));
    expect(w.estimate()).not.toBeNull();
    w.reset();
    expect(w.estimate()).toBeNull();
  });
});
