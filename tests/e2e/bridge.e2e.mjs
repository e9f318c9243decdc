// Browser test of the real agent: starts the binary headless, opens its page
// in Debian's Chromium (driven by playwright-core; no browser is downloaded),
// and checks what crosses the bridge:
//   - the version, read through App.GetAppVersion, is rendered;
//   - an event the backend emits (a second launch handing over a sign-in link
//     without "state" makes the running instance emit "auth:error") arrives;
//   - quitting through the bridge ends the process with status 0.
// Usage: node bridge.e2e.mjs <path to orlank-file-migration-agent> [expected version]
// Prints "e2e: N passed, N failed" last; exits 1 when anything failed.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { agentEnv, headlessEnv, launchChromium, start, startAgent, stop, tally, waitFor } from "./lib.mjs";

const binary = process.argv[2];
const expectedVersion = process.argv[3] ?? "1.5.4";
const STEP_TIMEOUT_MS = 20000;
const t = tally("e2e");
const { check } = t;

async function main() {
  if (!binary || !existsSync(binary)) {
    check("agent binary exists", false, String(binary));
    return;
  }
  const work = mkdtempSync(path.join(tmpdir(), "orlank-e2e-"));
  // No service answers at this address: the test needs none.
  const env = agentEnv(headlessEnv(), work, { baseURL: "http://127.0.0.1:9", appData: work });
  let agent;
  let browser;
  try {
    const started = await startAgent(binary, work, env);
    agent = started.agent;
    const { info } = started;
    check("agent writes its UI info file", info !== null, agent.stderr);
    if (!info) return;
    check(
      "agent prints its UI address",
      await waitFor(() => agent.stdout.includes(`Orlank File Migration Agent UI: ${info.url}?token=`)),
      agent.stdout,
    );

    browser = await launchChromium();
    const page = await browser.newPage();
    const consoleErrors = [];
    page.on("pageerror", (e) => consoleErrors.push(String(e)));
    await page.goto(`${info.url}?token=${info.token}`);
    check("token leaves the address bar", page.url() === info.url, page.url());
    check("page title", (await page.title()) === "toorlank-go");

    const version = page.getByText(`v${expectedVersion}`, { exact: true });
    try {
      await version.waitFor({ timeout: STEP_TIMEOUT_MS });
      check("version rendered through the bridge", true);
    } catch {
      check("version rendered through the bridge", false, await page.locator("body").innerText());
    }

    // A second launch hands its link to the running instance and exits 0.
    const second = start(binary, ["orlank-file-migration-agent://auth-response?code=c1"], env);
    const secondCode = await Promise.race([
      second.exited,
      new Promise((r) => setTimeout(() => r("timeout"), STEP_TIMEOUT_MS)),
    ]);
    check("second launch exits 0 without a window", secondCode === 0, `${secondCode} ${second.stderr}`);
    check("second launch prints no UI address", !second.stdout.includes("UI: http"), second.stdout);
    try {
      await page.getByText("Authentication failed: missing required parameters").waitFor({ timeout: STEP_TIMEOUT_MS });
      check("backend event arrives in the page", true);
    } catch {
      check("backend event arrives in the page", false, await page.locator("body").innerText());
    }

    // Requests from another origin are refused even with the session cookie.
    const foreign = await page.evaluate(async () => {
      const r = await fetch("/bridge/call", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ object: "App", method: "GetAppVersion", args: [] }),
      });
      return r.status;
    });
    check("cookie call without the bridge header is refused", foreign === 403, String(foreign));
    check("no script errors in the page", consoleErrors.length === 0, consoleErrors.join("; "));

    const res = await fetch(`${info.url}bridge/window`, {
      method: "POST",
      headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ op: "quit" }),
    });
    check("quit accepted", res.status === 204, String(res.status));
    const code = await Promise.race([
      agent.exited,
      new Promise((r) => setTimeout(() => r("timeout"), STEP_TIMEOUT_MS)),
    ]);
    check("agent ends with status 0 after quit", code === 0, `${code} ${agent.stderr}`);
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stop(agent);
    rmSync(work, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  check("e2e run", false, e?.stack ?? String(e));
}
console.log(`e2e: ${t.passed} passed, ${t.failed} failed`);
process.exit(t.failed === 0 && t.passed > 0 ? 0 : 1);
