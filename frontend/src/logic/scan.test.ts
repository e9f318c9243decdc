import { describe, expect, it } from "vitest";

import { pathNotice, TEXTS } from "../screens/SourceSetupScreen";
import {
  addIssue,
  addLargeFile,
  applyScanProgress,
  cleanPath,
  issuesText,
  largeFilesText,
  renameDialogText,
  rescanNames,
  samePath,
  withoutFolders,
  type ScanProgress,
} from "./scan";

const SRC = "/data/clients";
const at = (folderCount: number, fileCount: number, totalFolders = 0): ScanProgress => ({ folderCount, fileCount, totalFolders });

describe("scan progress events", () => {
  it.each<[string, ScanProgress, unknown, ScanProgress]>([
    ["counts move forward", at(1, 5), { path: SRC, folderCount: 2, fileCount: 9 }, at(2, 9)],
    ["more files in the same folder", at(2, 5), { folderCount: 2, fileCount: 6 }, at(2, 6)],
    ["fewer folders is ignored", at(3, 5), { folderCount: 2, fileCount: 50 }, at(3, 5)],
    ["same folders, fewer files is ignored", at(3, 5), { folderCount: 3, fileCount: 4 }, at(3, 5)],
    ["the total is taken", at(1, 1), { folderCount: 1, fileCount: 1, totalFolders: 4 }, at(1, 1, 4)],
    ["a zero total is not taken", at(1, 1, 4), { folderCount: 1, fileCount: 2, totalFolders: 0 }, at(1, 2, 4)],
    ["the total is taken even when counts go backwards", at(3, 3), { folderCount: 1, fileCount: 1, totalFolders: 9 }, at(3, 3, 9)],
    ["another source path is ignored", at(1, 1), { sourcePath: "/other", folderCount: 5, fileCount: 5 }, at(1, 1)],
    ["the same source path is taken", at(1, 1), { sourcePath: SRC, folderCount: 5, fileCount: 5 }, at(5, 5)],
    ["another path is ignored", at(1, 1), { path: "/other", folderCount: 5, fileCount: 5 }, at(1, 1)],
    ["counts that are not numbers are ignored", at(1, 1), { folderCount: "5", fileCount: 5 }, at(1, 1)],
    ["a missing file count is ignored", at(1, 1), { folderCount: 5 }, at(1, 1)],
    ["not an object", at(1, 1), null, at(1, 1)],
  ])("%s", (_n, prev, payload, want) => {
    expect(applyScanProgress(prev, payload, SRC)).toEqual(want);
  });
});

describe("the typed folder and the backend's", () => {
  it.each<[string, string]>([
    ["/data/clients/", "/data/clients"],
    ["/data/./clients//", "/data/clients"],
    ["/data/x/../clients", "/data/clients"],
    ["./clients/", "clients"],
    ["clients/../other", "other"],
    ["../up", "../up"],
    [".", "."],
    ["C:\\Data\\Clients\\", "C:/Data/Clients"],
    ["/", "/"],
  ])("cleanPath(%j) is %j", (p, want) => expect(cleanPath(p)).toBe(want));

  it.each<[string, string, boolean]>([
    ["/data/clients/", "/data/clients", true],
    ["./clients", "/home/me/clients", true],
    ["clients/", "/home/me/clients", true],
    ["work/clients", "/home/me/work/clients", true],
    ["clients", "/home/me/myclients", false],
    [".", "/home/me", true],
    ["../clients", "/home/clients", false],
    ["/data/clients", "/data/other", false],
    ["C:\\Data\\Clients", "C:/Data/Clients", true],
  ])("samePath(%j, %j) is %s", (a, b, want) => {
    expect(samePath(a, b)).toBe(want);
    expect(samePath(b, a)).toBe(want);
  });

  // The backend reports the folder it walks, resolved and cleaned, and the
  // source path as it was given.
  it.each<[string, string]>([
    ["a trailing separator", "/data/clients/"],
    ["a leading ./", "./clients"],
    ["a relative path", "clients"],
  ])("counts move for %s", (_n, typed) => {
    const payload = { path: "/data/clients", sourcePath: typed, folderCount: 2, fileCount: 3 };
    expect(applyScanProgress(at(0, 0), payload, typed)).toEqual(at(2, 3));
  });
});

describe("scan findings", () => {
  it.each<[string, unknown, number]>([
    ["a path and a reason", { path: "A/x?.txt", reason: "reserved character" }, 2],
    ["a listed path again", { path: "A/a:b", reason: "other" }, 1],
    ["no reason", { path: "A/y" }, 1],
    ["no path", { reason: "r" }, 1],
    ["another source", { path: "A/z", reason: "r", sourcePath: "/other" }, 1],
  ])("issue with %s -> %d listed", (_n, payload, n) => {
    expect(addIssue([{ path: "A/a:b", reason: "colon" }], payload, SRC)).toHaveLength(n);
  });

  it.each<[string, unknown, number]>([
    ["path, name and size", { path: "A/big.iso", filename: "big.iso", size: "3 GB" }, 2],
    ["a numeric size", { path: "A/b2.iso", filename: "b2.iso", size: 3221225472 }, 2],
    ["the same path", { path: "A/huge.bin", filename: "huge.bin", size: "4 GB" }, 1],
    ["no size", { path: "A/c.iso", filename: "c.iso" }, 1],
    ["no file name", { path: "A/c.iso", size: "3 GB" }, 1],
    ["another source", { path: "A/c.iso", filename: "c.iso", size: "3 GB", sourcePath: "/x" }, 1],
  ])("large file with %s -> %d listed", (_n, payload, n) => {
    expect(addLargeFile([{ path: "A/huge.bin", filename: "huge.bin", size: "4 GB" }], payload, SRC)).toHaveLength(n);
  });

  it("a rescan names the distinct client folders of issues and large files, and drops their entries", () => {
    const issues = [
      { path: "ClientA", reason: "trailing dot" },
      { path: "ClientA/x?.txt", reason: "r" },
      { path: "ClientB/y:z", reason: "r" },
    ];
    const large = [{ path: "ClientC/big.iso", filename: "big.iso", size: "3 GB" }, { path: "ClientB/b.iso", filename: "b.iso", size: "3 GB" }];
    const names = rescanNames(issues, large);
    expect(names).toEqual(["ClientA", "ClientB", "ClientC"]);
    expect(withoutFolders(issues, ["ClientA"])).toEqual([{ path: "ClientB/y:z", reason: "r" }]);
    expect(rescanNames([{ path: "ClientA", reason: "r" }], [])).toEqual(["ClientA"]);
    expect(rescanNames([], [])).toEqual([]);
  });

  it.each<[number, string, string, string]>([
    [
      1,
      'We found 1 item with names that need to be fixed before continuing. You can click "Fix issues" to automatically rename them, or fix them manually and click "Rescan".',
      "1 file exceeds the 2 GB limit and will not be uploaded automatically. After the uploading process completes, you will need to manually upload them. ",
      "The following 1 file or folder will be renamed to remove problematic characters:",
    ],
    [
      2,
      'We found 2 items with names that need to be fixed before continuing. You can click "Fix issues" to automatically rename them, or fix them manually and click "Rescan".',
      "2 files exceed the 2 GB limit and will not be uploaded automatically. After the uploading process completes, you will need to manually upload them. ",
      "The following 2 files and/or folders will be renamed to remove problematic characters:",
    ],
  ])("texts for %d", (n, issues, large, rename) => {
    expect(issuesText(n)).toBe(issues);
    expect(largeFilesText(n)).toBe(large);
    expect(renameDialogText(n)).toBe(rename);
  });
});

describe("path check notices", () => {
  it.each<[Parameters<typeof pathNotice>[0], string | null]>([
    [{ ok: true, folderCount: 3 }, null],
    [{ ok: true, folderCount: 0 }, TEXTS.noSubfolders],
    [{ ok: false, error: "stat /x: no such file or directory" }, TEXTS.notFound],
    [{ ok: false, error: "/x/file.txt: not a directory" }, TEXTS.notFound],
    [{ ok: false, error: "permission denied" }, "permission denied"],
    [{ ok: false, error: "" }, TEXTS.unableToValidate],
  ])("%j gives %j", (r, notice) => {
    expect(pathNotice(r)).toBe(notice);
  });
});
