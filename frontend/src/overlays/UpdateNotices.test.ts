import { describe, expect, it } from "vitest";

import { downloadHint } from "./UpdateNotices";

describe("downloadHint", () => {
  it.each([
    ["https://cdn.test/file-migration/linux/orlank-file-migration-agent_amd64.deb", true],
    ["https://cdn.test/file-migration/linux/ORLANK.DEB?x=1", true],
    ["https://cdn.test/file-migration/windows/file-migration-agent-installer.exe", false],
    ["https://cdn.test/releases/deb", false],
    ["not a url.deb", false],
    [undefined, false],
  ])("%s offers the package manager: %s", (url, debian) => {
    const hint = downloadHint(url);
    expect(hint !== null).toBe(debian);
    if (debian) expect(hint).toMatch(/package manager/);
  });
});
