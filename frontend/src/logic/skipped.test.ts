import { describe, expect, it } from "vitest";

import type { SkippedEntry } from "../machine/types";
import type { Stats } from "../machine/types";
import { csvField, displayReason, groupSkipped, moreLine, skippedCSV, skippedHeadline, toCSV, uploadSummary } from "./skipped";

const entry = (extractId: string, path: string, reason?: string): SkippedEntry => ({ extractId, path, reason });

const stats = (foldersDone: number, filesDone: number): Stats => ({
  foldersDone,
  filesDone,
  foldersTodo: 0,
  filesTodo: 0,
  foldersTotal: foldersDone,
  filesTotal: filesDone,
});

describe("upload summary", () => {
  // The service's counts include the files the agent skipped: with any on
  // record the file line must not call them uploaded.
  it.each<[string, Stats | null, number, [string, string]]>([
    ["nothing skipped", stats(3, 7), 0, ["3 folders uploaded", "7 files uploaded"]],
    ["one of each", stats(1, 1), 0, ["1 folder uploaded", "1 file uploaded"]],
    ["one skipped file among the service's count", stats(3, 8), 1, ["3 folders uploaded", "8 files processed (skipped files included)"]],
    ["a single file, skipped", stats(1, 1), 1, ["1 folder uploaded", "1 file processed (skipped files included)"]],
    ["no statistics", null, 0, ["0 folders uploaded", "0 files uploaded"]],
  ])("%s", (_name, s, skipped, lines) => {
    expect(uploadSummary(s, skipped)).toEqual(lines);
  });
});

describe("skipped summary", () => {
  it.each<[string | undefined, string | undefined]>([
    ["file size 3221225472 bytes exceeds maximum of 2147483648 bytes", "too large (3 GB)"],
    ["file size 2147483649 bytes exceeds threshold", "too large (2 GB)"],
    ["permission denied", "permission denied"],
    ["file size unknown", "file size unknown"],
    ["", undefined],
    [undefined, undefined],
  ])("reason %j shows as %j", (reason, shown) => {
    expect(displayReason(reason)).toBe(shown);
  });

  it.each<[number, string]>([
    [1, "1 file was skipped during the upload. These files will need to be uploaded manually to your Orlank account."],
    [2, "2 files were skipped during the upload. These files will need to be uploaded manually to your Orlank account."],
  ])("headline for %d", (n, text) => {
    expect(skippedHeadline(n)).toBe(text);
  });

  it("groups by extract id in order of appearance, unknown for a missing id", () => {
    const groups = groupSkipped([entry("B", "b1"), entry("A", "a1", "x"), entry("", "u1"), entry("B", "b2")]);
    expect(groups.map((g) => [g.extractId, g.count, g.shown.map((e) => e.path)])).toEqual([
      ["B", 2, ["b1", "b2"]],
      ["A", 1, ["a1"]],
      ["unknown", 1, ["u1"]],
    ]);
  });

  it.each<[number, number, string | null]>([
    [10, 10, null],
    [11, 10, "Showing first 10 of 11 items."],
    [12, 10, "Showing first 10 of 12 items."],
    [3, 3, null],
  ])("a folder of %d entries lists %d, more line %j", (n, shown, more) => {
    const list = Array.from({ length: n }, (_, i) => entry("Acme", `f${i}.txt`));
    const [g] = groupSkipped(list);
    expect(g.shown).toHaveLength(shown);
    expect(g.shown[0].path).toBe("f0.txt");
    expect(moreLine(g)).toBe(more);
  });
});

describe("CSV", () => {
  it.each<[string, string]>([
    ["plain", "plain"],
    ["", ""],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["line\nbreak", '"line\nbreak"'],
    ["carriage\rreturn", '"carriage\rreturn"'],
    ['all, "of"\r\nit', '"all, ""of""\r\nit"'],
    ["  blanks kept  ", "  blanks kept  "],
    ["Ünïcødé/путь", "Ünïcødé/путь"],
  ])("field %j is written %j", (v, want) => {
    expect(csvField(v)).toBe(want);
  });

  it("rows end in CRLF, fields are joined by commas", () => {
    expect(toCSV([["a", "b"], ["c,d", ""]])).toBe('a,b\r\n"c,d",\r\n');
  });

  it("the skipped list has a header and every entry, not only the first ten of a folder", () => {
    const list = [
      ...Array.from({ length: 12 }, (_, i) => entry("Acme", `f${i}.txt`)),
      entry("Clark, Holdings", 'Minutes "March".txt', "file size 3221225472 bytes exceeds maximum of 2147483648 bytes"),
      { extractId: "", path: "orphan.txt" } as SkippedEntry,
    ];
    const lines = skippedCSV(list).split("\r\n");
    expect(lines[0]).toBe("Folder,Path,Reason");
    expect(lines).toHaveLength(1 + 14 + 1); // header, entries, the empty tail after the last CRLF
    expect(lines[13]).toBe('"Clark, Holdings","Minutes ""March"".txt",file size 3221225472 bytes exceeds maximum of 2147483648 bytes');
    expect(lines[14]).toBe("unknown,orphan.txt,");
  });
});
