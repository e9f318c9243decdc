// Browser test of the UI shell: the real agent binary, headless, against the
// stand-in service, in Debian's Chromium (playwright-core, no downloaded
// browser). Signed out, the page shows the sign-in route; a backend
// "update:available" of level "critical" blocks with its dialog; going offline
// shows the offline banner and coming back announces "network:restored"
// through the backend; axe-core finds no serious or critical violation; the
// page logs no errors. Screenshots go to $ORLANK_E2E_SHOTS when set.
// Usage: node ui.e2e.mjs <agent binary> <orlank-devservice binary>
// Prints "ui-e2e: N passed, N failed" last; exits 1 when anything failed.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { agentEnv, axeViolations, headlessEnv, launchChromium, startAgent, startStandIn, stop, tally, visible, waitFor } from "./lib.mjs";

const [agentBin, serviceBin] = process.argv.slice(2);
const SHOTS = process.env.ORLANK_E2E_SHOTS ?? "";
const t = tally("ui-e2e");
const { check } = t;

async function axeCheck(page, what) {
  const bad = await axeViolations(page);
  check(`no serious or critical accessibility violation: ${what}`, bad.length === 0, JSON.stringify(bad));
}

async function main() {
  for (const [what, bin] of [["agent", agentBin], ["stand-in", serviceBin]]) {
    if (!bin || !existsSync(bin)) {
      check(`${what} binary exists`, false, String(bin));
      return;
    }
  }
  const work = mkdtempSync(path.join(tmpdir(), "orlank-ui-e2e-"));
  const env = headlessEnv();
  let service;
  let agent;
  let browser;
  try {
    const standIn = await startStandIn(serviceBin, work, env);
    service = standIn.service;
    check("stand-in writes its info file", standIn.svc !== null, service.stderr);
    if (!standIn.svc) return;
    const started = await startAgent(agentBin, work, agentEnv(env, work, { baseURL: standIn.base }));
    agent = started.agent;
    const { info } = started;
    check("agent writes its UI info file", info !== null, agent.stderr);
    if (!info) return;

    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    const errors = [];
    let offlinePhase = false;
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      // While the browser is offline its own failed loads are expected.
      if (m.type() === "error" && !(offlinePhase && /ERR_INTERNET_DISCONNECTED|Failed to load resource|Failed to fetch/.test(m.text()))) {
        errors.push(m.text());
      }
    });
    const requests = [];
    page.on("request", (r) => requests.push(r.url()));

    await page.goto(`${info.url}?token=${info.token}`);
    check("page title", (await page.title()) === "toorlank-go");
    check("signed out, the sign-in route shows", await visible(page.getByRole("heading", { name: "Sign in" })));
    check("route is the index", new URL(page.url()).hash === "#/" || new URL(page.url()).hash === "", page.url());
    await page.goto(`${info.url}#/filefolders/setup`);
    check("another route signed out lands on the sign-in route", await waitFor(() => new URL(page.url()).hash === "#/"), page.url());
    await visible(page.getByRole("heading", { name: "Sign in" }));
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "signed-out.png") });
    await axeCheck(page, "sign-in");

    // A page-side observer of the event stream, to see the page's own emissions come back.
    await page.evaluate(() => {
      window.__seen = [];
      const es = new EventSource("/bridge/events");
      es.onmessage = (ev) => window.__seen.push(JSON.parse(ev.data).name);
    });

    const emit = (name, arg) =>
      fetch(`${info.url}bridge/emit`, {
        method: "POST",
        headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ name, args: arg === undefined ? [] : [arg] }),
      });
    const res = await emit("update:available", {
      version: "1.6.0",
      level: "critical",
      date: "2026-12-01",
      releaseNotes: "Faster uploads\nSafer sign-in",
      downloadUrl: "https://updates.example.test/windows/file-migration-agent-installer.exe",
    });
    check("update event accepted", res.status === 204, String(res.status));
    const dialog = page.getByRole("alertdialog", { name: "Critical Update Required" });
    check("critical update shows the blocking dialog", await visible(dialog));
    await page.keyboard.press("Escape");
    check("Escape does not close it", await dialog.isVisible());
    check("no update banner beside it", (await page.getByText(/^Update available/).count()) === 0);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "critical-update.png") });
    await axeCheck(page, "critical-update dialog");

    offlinePhase = true;
    await context.setOffline(true);
    const banner = page.getByText("No internet connection. Please check your network.", { exact: true });
    check("going offline shows the offline banner", await visible(banner));
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, "offline.png") });
    await context.setOffline(false);
    check("coming back hides the banner", await waitFor(async () => !(await banner.isVisible())));
    offlinePhase = false;
    const restored = await waitFor(() => page.evaluate(() => window.__seen.includes("network:restored")));
    check("network:restored goes through the backend and back", restored === true);

    const foreign = requests.filter((u) => !u.startsWith(info.url) && !u.startsWith("data:"));
    check("the page loads nothing from elsewhere", foreign.length === 0, foreign.join(" "));
    check("no errors in the page", errors.length === 0, errors.join("; "));
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stop(agent);
    await stop(service);
    rmSync(work, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  check("ui e2e run", false, e?.stack ?? String(e));
}
console.log(`ui-e2e: ${t.passed} passed, ${t.failed} failed`);
process.exit(t.failed === 0 && t.passed > 0 ? 0 : 1);
