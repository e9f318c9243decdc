import { describe, expect, it } from "vitest";

import type { Stats } from "../machine/types";
import { formatBytes, formatCount, formatDuration, plural } from "./format";
import { currentExtractTitle } from "./migration";
import { issuesText, largeFilesText, renameDialogText } from "./scan";
import { skippedHeadline, uploadSummary } from "./skipped";
import { waitInfoText } from "./texts";

const noStats: Stats = { filesDone: 0, filesTodo: 0, filesTotal: 0, foldersDone: 0, foldersTodo: 0, foldersTotal: 0 };

describe("formatBytes", () => {
  it.each<[number, string]>([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1100, "1.07 KB"],
    [1048576, "1 MB"],
    [1572864 + 4000, "1.5 MB"],
    [1578107, "1.51 MB"],
    [3221225472, "3 GB"],
    [2147483649, "2 GB"],
    [1099511627776, "1 TB"],
    [1024 ** 5 * 3, "3072 TB"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("counts and plural forms", () => {
  it.each<[number, string, string]>([
    [0, "files", "0 files"],
    [1, "file", "1 file"],
    [2, "files", "2 files"],
  ])("%d takes %s", (n, word) => {
    expect(plural(n, "file", "files")).toBe(word);
  });
  it("groups thousands by the locale", () => {
    expect(formatCount(1234567, "en-US")).toBe("1,234,567");
    expect(formatCount(1234567, "de-DE")).toBe("1.234.567");
  });
});

describe("formatDuration", () => {
  it.each<[number, string]>([
    [0, "0 s"],
    [44.6, "45 s"],
    [59, "59 s"],
    [60, "1 min"],
    [150, "3 min"],
    [3599, "1 h"],
    [3600, "1 h"],
    [3900, "1 h 5 min"],
  ])("%d seconds read %s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe("every count the reader sees is grouped for the locale", () => {
  const n = 12345;
  const grouped = formatCount(n);
  it.each<[string, string]>([
    ["upload summary, folders", uploadSummary({ ...noStats, foldersDone: n }, 0)[0]],
    ["upload summary, files", uploadSummary({ ...noStats, filesDone: n }, 1)[1]],
    ["skipped headline", skippedHeadline(n)],
    ["naming issues", issuesText(n)],
    ["large files", largeFilesText(n)],
    ["rename dialog", renameDialogText(n)],
    ["current extract", currentExtractTitle({ id: "A", files: n })],
    ["wait information", waitInfoText({ manifestBuilding: false, manifestProcessing: true, manifestFoldersProcessed: n, manifestEntriesProcessed: 1 }) ?? ""],
  ])("%s", (_n, text) => {
    expect(grouped).not.toBe(String(n));
    expect(text).toContain(grouped);
    expect(text).not.toContain(String(n));
  });
});
