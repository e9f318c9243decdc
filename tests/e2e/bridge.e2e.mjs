// Browser test of the real agent: starts the binary headless, opens its page
// in Debian's Chromium (driven by playwright-core; no browser is downloaded),
// and checks what crosses the bridge:
//   - the version, read through App.GetAppVersion, is rendered;
//   - an event the backend emits (a second launch handing over a sign-in link
//     without "state" makes the running instance emit "auth:error") arrives;
//   - quitting through the bridge ends the process with status 0.
// Usage: node bridge.e2e.mjs <path to orlank-file-migration-agent> [expected version]
// Prints "e2e: N passed, N failed" last; exits 1 when anything failed.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../../frontend/package.json"));
const { chromium } = require("playwright-core");

const binary = process.argv[2];
const expectedVersion = process.argv[3] ?? "1.5.4";
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const STEP_TIMEOUT_MS = 20000;

let passed = 0;
let failed = 0;
function check(name, ok, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok   ${name}`);
  } else {
    failed++;
    console.log(`FAIL ${name}${detail ? `: ${detail}` : ""}`);
  }
}

async function waitFor(fn, timeoutMs = STEP_TIMEOUT_MS, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

function run(args, env) {
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { stdout: "", stderr: "", code: null };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  out.exited = new Promise((resolve) =>
    child.on("exit", (code) => {
      out.code = code;
      resolve(code);
    }),
  );
  out.child = child;
  return out;
}

async function main() {
  if (!binary || !existsSync(binary)) {
    check("agent binary exists", false, String(binary));
    return;
  }
  const work = mkdtempSync(path.join(tmpdir(), "orlank-e2e-"));
  const infoFile = path.join(work, "ui.json");
  const env = {
    ...process.env,
    AppData: work,
    ORLANK_LOG_DIR: path.join(work, "logs"),
    ORLANK_CREDENTIAL_STORE: "memory",
    ORLANK_BASE_URL: "http://127.0.0.1:9",
    BROWSER: "/bin/false",
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  const agent = run(["--headless", `--ui-info-file=${infoFile}`], env);
  let browser;
  try {
    const info = await waitFor(() => {
      try {
        return JSON.parse(readFileSync(infoFile, "utf8"));
      } catch {
        return null;
      }
    });
    check("agent writes its UI info file", info !== null, agent.stderr);
    if (!info) return;
    check(
      "agent prints its UI address",
      await waitFor(() => agent.stdout.includes(`Orlank File Migration Agent UI: ${info.url}?token=`)),
      agent.stdout,
    );

    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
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
    const second = run(["orlank-file-migration-agent://auth-response?code=c1"], env);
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
    if (agent.code === null) agent.child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  check("e2e run", false, e?.stack ?? String(e));
}
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
