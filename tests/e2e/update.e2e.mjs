// Browser test of the update dialog against the packages `make package` built:
// the stand-in serves them on its update site (--downloads), its update
// manifest announces a critical release whose "downloadUrl" is the Windows
// installer (the manifest every platform reads), and the Linux agent, headless
// in Debian's Chromium, shows the blocking dialog. Its "Download Update" opens
// the Debian package, never the Windows installer, with the package-manager
// hint beside it, and that address fetches the .deb that was built, byte for
// byte. Given the Windows executable and wine64 as well (the installer was
// built), the Windows agent under Wine shows the same dialog, and its link
// fetches the installer that was built.
// Usage: node update.e2e.mjs <agent binary> <orlank-devservice binary> <package dir> [<agent .exe> <wine64>]
// Prints "update-e2e: N passed, N failed, N skipped" last; exits 1 when anything failed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { agentEnv, headlessEnv, launchChromium, readJSON, recordingBrowser, start, startAgent, startStandIn, stop, tally, visible, waitFor, winPath } from "./lib.mjs";

const [agentBin, serviceBin, packageDir, windowsExe, wine] = process.argv.slice(2);
const t = tally("update-e2e");
const { check } = t;
const DEB = "linux/orlank-file-migration-agent_amd64.deb";
const INSTALLER = "windows/file-migration-agent-installer.exe";

// Opens the agent's page, has it check for updates, presses "Download Update"
// in the blocking dialog and answers the address the agent opened.
async function downloadLink(browser, info, systemBrowser, what) {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${info.url}?token=${info.token}`);
  check(`${what}: the page is up`, await visible(page.getByRole("heading", { name: "Sign in" }), 60000));
  // The scheduled first check may have come before the page listened: a
  // check by hand announces the release again.
  const checked = await fetch(`${info.url}bridge/call`, {
    method: "POST",
    headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ object: "App", method: "CheckForUpdates", args: [] }),
  }).then((r) => r.json());
  check(`${what}: the agent finds the newer release`, checked?.result?.version === "99.0.0", JSON.stringify(checked));
  const dialog = page.getByRole("alertdialog", { name: "Critical Update Required" });
  check(`${what}: the announcement shows the blocking dialog`, await visible(dialog));
  await dialog.getByRole("button", { name: "Download Update" }).click();
  const url = (await waitFor(systemBrowser.firstURL, 30000)) ?? "";
  return { page, dialog, url };
}

async function fetchesBuilt(url, file, what) {
  const res = await fetch(url).catch((e) => ({ ok: false, status: String(e) }));
  const body = res.ok ? Buffer.from(await res.arrayBuffer()) : Buffer.alloc(0);
  check(what, res.ok && body.equals(readFileSync(file)), `${res.status}, ${body.length} bytes`);
}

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
  let winAgent;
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
    const systemBrowser = recordingBrowser(work);
    const started = await startAgent(
      agentBin,
      work,
      agentEnv(env, work, { baseURL: base, browser: systemBrowser.script, ORLANK_UPDATE_BASE_URL: site }),
    );
    agent = started.agent;
    const { info } = started;
    check("agent writes its UI info file", info !== null, agent.stderr);
    if (!info) return;

    browser = await launchChromium();
    const linux = await downloadLink(browser, info, systemBrowser, "Linux");
    check("the dialog offers the package manager", await visible(linux.dialog.getByText(/update through your package manager/)));
    check("Download Update opens the Debian package, not the Windows installer", linux.url === `${site}/${DEB}`, linux.url);
    await fetchesBuilt(linux.url, path.join(packageDir, DEB), "the link fetches the .deb that was built");

    if (windowsExe && wine && existsSync(path.join(packageDir, INSTALLER))) {
      const winWork = path.join(work, "windows");
      const winInfo = path.join(winWork, "ui.json");
      mkdirSync(winWork);
      const winBrowser = recordingBrowser(winWork);
      winAgent = start(wine, [windowsExe, "--headless", `--ui-info-file=${winPath(winInfo)}`], agentEnv(env, winWork, {
        baseURL: base,
        browser: winPath(winBrowser.script),
        ORLANK_APP_DATA: winPath(path.join(winWork, "app")),
        ORLANK_LOG_DIR: winPath(path.join(winWork, "logs")),
        ORLANK_UPDATE_BASE_URL: site,
      }));
      const wInfo = await waitFor(() => readJSON(winInfo), 120000);
      if (check("the Windows agent under Wine writes its UI info file", wInfo !== null, winAgent.stderr)) {
        const windows = await downloadLink(browser, wInfo, winBrowser, "Windows");
        check("Download Update on Windows opens the installer", windows.url === `${site}/${INSTALLER}`, windows.url);
        await fetchesBuilt(windows.url, path.join(packageDir, INSTALLER), "the link fetches the installer that was built");
      }
    }
  } finally {
    if (browser) await browser.close();
    await stop(agent);
    await stop(winAgent);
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
