import { describe, expect, it } from "vitest";

import type { TaskProgress } from "../machine/types";
import { currentExtractTitle, stageText, taskPercent } from "./migration";

const p = (over: Partial<TaskProgress>): TaskProgress => ({ stage: "upload", step: 1, steps: 4, ...over });

describe("task percentage", () => {
  it.each<[string, Partial<TaskProgress>, number]>([
    ["upload 50 of 100 bytes at step 3 of 4", { stage: "upload", step: 3, bytes: 50, total: 100 }, 63],
    ["first step without bytes", { stage: "prepare", step: 1 }, 0],
    ["presign at step 2 of 4", { stage: "presign", step: 2 }, 25],
    ["finalize with all bytes", { stage: "finalize", step: 4, bytes: 100, total: 100 }, 100],
    ["step 0 counts as nothing done", { stage: "prepare", step: 0 }, 0],
    ["steps 0 counts as one step", { stage: "upload", step: 1, steps: 0, bytes: 1, total: 2 }, 50],
    ["bytes beyond the total are clamped", { stage: "upload", step: 3, bytes: 500, total: 100 }, 75],
    ["negative bytes are clamped", { stage: "zip", step: 1, bytes: -5, total: 100 }, 0],
    ["no total: bytes ignored", { stage: "upload", step: 3, bytes: 50 }, 50],
    ["bytes of a stage that does not count them", { stage: "presign", step: 2, bytes: 50, total: 100 }, 25],
    ["zip counts bytes", { stage: "zip", step: 1, steps: 7, bytes: 1, total: 2 }, 7],
    ["a step past the steps is capped", { stage: "prepare", step: 9, steps: 4 }, 100],
    ["one part of three, upload at half: 2/10 + 0.5/10", { stage: "upload", step: 3, steps: 10, bytes: 5, total: 10 }, 25],
    ["halves round upward (12.5 -> 13)", { stage: "upload", step: 1, steps: 4, bytes: 1, total: 2 }, 13],
  ])("%s", (_name, over, pct) => {
    expect(taskPercent(p(over))).toBe(pct);
  });
});

describe("stage text", () => {
  it.each<[Partial<TaskProgress>, string]>([
    [{ stage: "prepare" }, "Preparing manifest…"],
    [{ stage: "presign" }, "Requesting upload URL"],
    [{ stage: "upload" }, "Uploading package…"],
    [{ stage: "finalize" }, "Finalizing…"],
    [{ stage: "zip" }, "Compressing extract…"],
    [{ stage: "custom" }, "custom"],
    [{ stage: "zip", extractId: "Acme" }, "Compressing Acme…"],
    [{ stage: "zip", extractId: "Acme", part: 2, partTotal: 3 }, "Compressing Acme (2 of 3)…"],
    [{ stage: "zip", extractId: "Acme", partTotal: 3 }, "Compressing Acme (1 of 3)…"],
    [{ stage: "zip", extractId: "Acme", part: 1, partTotal: 1 }, "Compressing Acme…"],
    [{ stage: "prepare", extractId: "Acme" }, "Preparing next folder (Acme)…"],
    [{ stage: "upload", bytes: 1572864, total: 10485760 }, "Uploading package… — 1.5 MB / 10.0 MB"],
    [{ stage: "finalize", bytes: 0, total: 1048576 }, "Finalizing… — 0.0 MB / 1.0 MB"],
    [{ stage: "zip", extractId: "B", bytes: 524288, total: 1048576 }, "Compressing B… — 0.5 MB / 1.0 MB"],
    [{ stage: "presign", bytes: 1, total: 2 }, "Requesting upload URL"],
    [{ stage: "upload", bytes: 5, total: 0 }, "Uploading package…"],
  ])("%j reads %s", (over, text) => {
    expect(stageText(p(over))).toBe(text);
  });
});

describe("current extract title", () => {
  it.each<[Parameters<typeof currentExtractTitle>[0], string]>([
    [null, "Current Extract"],
    [{ id: "Acme", files: 1 }, "Current Extract (1 file)"],
    [{ id: "Acme", files: 12 }, "Current Extract (12 files)"],
    [{ id: "Acme", files: 0 }, "Current Extract (0 files)"],
    [{ id: "Acme", files: null }, "Current Extract (ID: Acme)"],
  ])("%j reads %s", (ex, text) => {
    expect(currentExtractTitle(ex)).toBe(text);
  });
});
