// Browser test of the update dialog against the packages `make package` built:
// the stand-in serves them on its update site (--downloads), its update
// manifest announces a critical release whose "downloadUrl" is the Windows
// installer (the manifest every platform reads), and the Linux agent, headless
// in Debian's Chromium, shows the blocking dialog. Its "Download Update" opens
// the Debian package, never the Windows installer, with the package-manager
// hint beside it, and that address fetches the .deb that was built, byte for
// byte.
// Usage: node update.e2e.mjs <agent binary> <orlank-devservice binary> <package dir>
// Prints "update-e2e: N passed, N failed, N skipped" last; exits 1 when anything failed.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { agentEnv, headlessEnv, launchChromium, startAgent, startStandIn, stop, tally, visible, waitFor } from "./lib.mjs";

const [agentBin, serviceBin, packageDir] = process.argv.slice(2);
const t = tally("update-e2e");
const { check } = t;
const DEB = "linux/orlank-file-migration-agent_amd64.deb";

async function main() {
  for (const [what, file] of [["agent", agentBin], ["stand-in", serviceBin], ["built .deb", packageDir && path.join(packageDir, DEB)]]) {
    if (!file || !existsSync(file)) {
      check(`${what} exists`, false, String(file));
      return;
    }
  }
  const work = mkdtempSync(path.join(tmpdir(), "orlank-update-e2e-"));
  const env = headlessEnv();
  let service;
  let agent;
  let browser;
  try {
    const standIn = await startStandIn(serviceBin, work, env, ["--downloads", packageDir]);
    service = standIn.service;
    check("stand-in writes its info file", standIn.svc !== null, service.stderr);
    if (!standIn.svc) return;
    const { base } = standIn;
    const site = `${base}/file-migration`;
    const put = await fetch(`${base}/admin/updates`, {
      method: "PUT",
      headers: { Authorization: `Bearer ${standIn.svc.admin_token}`, "Content-Type": "application/json" },
      body: JSON.stringify([
        { version: "1.0.0", level: "normal" },
        { version: "99.0.0", level: "critical", releaseNotes: "A newer agent.", downloadUrl: `${site}/windows/file-migration-agent-installer.exe` },
      ]),
    });
    check("the stand-in announces a newer release", put.status === 204, String(put.status));

    // The agent's "system browser" records what it is asked to open.
    const opened = path.join(work, "opened.txt");
    const browserScript = path.join(work, "open-url.sh");
    writeFileSync(browserScript, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${opened}'\n`, { mode: 0o700 });
    const started = await startAgent(
      agentBin,
      work,
      agentEnv(env, work, { baseURL: base, browser: browserScript, ORLANK_UPDATE_BASE_URL: site }),
    );
    agent = started.agent;
    const { info } = started;
    check("agent writes its UI info file", info !== null, agent.stderr);
    if (!info) return;

    browser = await launchChromium();
    const page = await (await browser.newContext()).newPage();
    await page.goto(`${info.url}?token=${info.token}`);
    check("the page is up", await visible(page.getByRole("heading", { name: "Sign in" })));
    // The scheduled first check may have come before the page listened: a
    // check by hand announces the release again.
    const checked = await fetch(`${info.url}bridge/call`, {
      method: "POST",
      headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ object: "App", method: "CheckForUpdates", args: [] }),
    }).then((r) => r.json());
    check("the agent finds the newer release", checked?.result?.version === "99.0.0", JSON.stringify(checked));
    const dialog = page.getByRole("alertdialog", { name: "Critical Update Required" });
    check("the announcement shows the blocking dialog", await visible(dialog));
    check("the dialog offers the package manager", await visible(dialog.getByText(/update through your package manager/)));
    await dialog.getByRole("button", { name: "Download Update" }).click();
    const url = (await waitFor(() => (existsSync(opened) ? readFileSync(opened, "utf8").trim() : null), 10000)) ?? "";
    check("Download Update opens the Debian package, not the Windows installer", url === `${site}/${DEB}`, url);
    const res = await fetch(url).catch((e) => ({ ok: false, status: String(e) }));
    const body = res.ok ? Buffer.from(await res.arrayBuffer()) : Buffer.alloc(0);
    check("the link fetches the .deb that was built", res.ok && body.equals(readFileSync(path.join(packageDir, DEB))), `${res.status}, ${body.length} bytes`);
  } finally {
    if (browser) await browser.close();
    await stop(agent);
    await stop(service);
    rmSync(work, { recursive: true, force: true });
  }
}

main()
  .catch((e) => check("update test ran", false, String(e?.stack ?? e)))
  .finally(() => {
    console.log(t.summary());
    process.exitCode = t.failed > 0 ? 1 : 0;
  });
