// Helpers shared by the browser tests: the check tally, polling, processes,
// the launch of the stand-in, the agent and Chromium, and axe-core. Tests
// import what they need; nothing starts on import.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const require = createRequire(path.join(here, "../../frontend/package.json"));
export const AXE = require.resolve("axe-core/axe.min.js");
export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Tally of checks; a skipped check is reported as such and counts neither way.
export function tally(prefix) {
  const t = { passed: 0, failed: 0, skipped: 0 };
  t.check = (name, ok, detail = "") => {
    if (ok) {
      t.passed++;
      console.log(`ok   ${name}`);
    } else {
      t.failed++;
      console.log(`FAIL ${name}${detail ? `: ${detail}` : ""}`);
    }
    return ok;
  };
  t.skip = (name, why) => {
    t.skipped++;
    console.log(`SKIP ${name}: ${why}`);
  };
  t.summary = () => `${prefix}: ${t.passed} passed, ${t.failed} failed, ${t.skipped} skipped`;
  return t;
}

export async function waitFor(fn, timeoutMs = 20000, stepMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export function readJSON(file) {
  try {
    return JSON.parse(readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

export function start(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const out = { child, stdout: "", stderr: "", code: null };
  child.stdout.on("data", (d) => (out.stdout += d));
  child.stderr.on("data", (d) => (out.stderr += d));
  out.exited = new Promise((resolve) => child.on("exit", (code) => resolve((out.code = code))));
  return out;
}

export async function stop(p) {
  if (!p || p.code !== null) return;
  p.child.kill("SIGTERM");
  await Promise.race([p.exited, new Promise((r) => setTimeout(r, 5000))]);
  if (p.code === null) p.child.kill("SIGKILL");
}

export async function visible(locator, timeoutMs = 20000) {
  try {
    await locator.first().waitFor({ state: "visible", timeout: timeoutMs });
    return true;
  } catch {
    return false;
  }
}

// Serious and critical axe-core violations of the page as it is now.
export async function axeViolations(page) {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 3) }));
  });
  return result.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// The environment of a headless run: without a display the agent serves its
// page only, and no dialog or window can appear.
export function headlessEnv() {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// The agent's environment for a run in `work`: app-data and logs of its own,
// an in-memory credential store, the service at baseURL and a "system
// browser" (a program that gets the URL to open). `extra` adds or overrides.
export function agentEnv(env, work, { baseURL, browser = "/bin/false", appData = path.join(work, "app"), ...extra } = {}) {
  return {
    ...env,
    AppData: appData,
    ORLANK_LOG_DIR: path.join(work, "logs"),
    ORLANK_CREDENTIAL_STORE: "memory",
    ORLANK_BASE_URL: baseURL,
    BROWSER: browser,
    ...extra,
  };
}

// Starts the stand-in service with its data in work/svc and waits for its
// info file. Resolves to { service (the process), svc (its info, null when it
// never came), base (its URL without the final "/") }.
export async function startStandIn(bin, work, env, args = []) {
  const infoFile = path.join(work, "svc.json");
  const service = start(bin, ["--data", path.join(work, "svc"), "--info-file", infoFile, ...args], env);
  const svc = await waitFor(() => readJSON(infoFile));
  return { service, svc, base: svc ? svc.url.replace(/\/$/, "") : "" };
}

// Starts the agent headless with its UI info file in work/ui.json and waits
// for it. Resolves to { agent (the process), info ({url, token, pid}, null
// when it never came) }.
export async function startAgent(bin, work, env, args = []) {
  const infoFile = path.join(work, "ui.json");
  const agent = start(bin, ["--headless", `--ui-info-file=${infoFile}`, ...args], env);
  const info = await waitFor(() => readJSON(infoFile));
  return { agent, info };
}

// Debian's Chromium, headless, driven by playwright-core.
export function launchChromium() {
  const { chromium } = require("playwright-core");
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// A file over the 2 GiB size limit, made sparse so that it costs no disk.
export const BIG = 2 * 1024 * 1024 * 1024 + 1;

// Writes a source tree below root from { "relative path": content }: a string
// is the file's text, a number that many pseudo-random bytes, BIG a sparse
// file over the size limit.
export function makeTree(root, tree) {
  let seed = 7;
  for (const [rel, content] of Object.entries(tree)) {
    const file = path.join(root, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    if (content === BIG) {
      writeFileSync(file, "");
      truncateSync(file, BIG);
    } else if (typeof content === "number") {
      const b = Buffer.alloc(content);
      for (let i = 0; i < content; i++) b[i] = (seed = (seed * 1103515245 + 12345) & 0x7fffffff) & 0xff;
      writeFileSync(file, b);
    } else {
      writeFileSync(file, content);
    }
  }
}

// The stand-in's sign-in pages as the user goes through them in the system
// browser (a context of its own, not the agent's window): the password, the
// approval. Resolves to the deep link the approval page shows.
export async function approveSignIn(browser, loginURL) {
  const systemBrowser = await browser.newContext();
  try {
    const web = await systemBrowser.newPage();
    await web.goto(loginURL);
    await web.fill("#password", "demo");
    await web.click("#submit");
    await web.waitForSelector("#approve");
    await web.click("#approve");
    await web.waitForSelector("#deep-link", { state: "attached" });
    return await web.getAttribute("#deep-link", "href");
  } finally {
    await systemBrowser.close();
  }
}

// The agent's "system browser" in a test: a script in dir that notes each
// address it is asked to open. firstURL() answers the first one noted (null
// before any).
export function recordingBrowser(dir) {
  const log = path.join(dir, "opened-urls.txt");
  const script = path.join(dir, "browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const firstURL = () => {
    try {
      return readFileSync(log, "utf8").split("\n").find((l) => l.startsWith("http")) ?? null;
    } catch {
      return null;
    }
  };
  return { script, firstURL };
}

// A Linux path as an agent under Wine sees it (drive Z: is the host's root).
export const winPath = (p) => `Z:${p.replaceAll("/", "\\")}`;
