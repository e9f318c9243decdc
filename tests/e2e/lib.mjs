// Helpers shared by the browser tests: the check tally, polling, processes
// and axe-core. Tests import what they need; nothing here starts anything.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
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
