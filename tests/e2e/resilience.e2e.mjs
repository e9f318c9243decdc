// The window under a flaky service, through the real agent binary, headless,
// against the stand-in, in Debian's Chromium. Each case has its positive twin:
//   (a) the agent list answers 500, then 404, for six polls while the page
//       waits for work: nothing is invalidated; twin: the stand-in forgets the
//       agent and the reconnection dialog appears within two polls;
//   (b) the page's online flag goes false and back while the stand-in drops
//       every request: the user stays signed in, the page says the service
//       cannot be reached and disables what needs it, and carries on where it
//       was once the service answers; twin: the service refuses the refresh
//       token and the page shows the sign-in screen;
//   (c) a retry that fails twice with the same text can be pressed a third time;
//   (d) a client folder of several zip parts (the part size comes from the
//       agent's environment): while a part uploads, the upload row's
//       percentage never falls and its text never reads "Compressing".
// The page's timings are shortened by an init script (window.orlankTestTimings)
// and its online flag is flipped by one (navigator.onLine and the events), so
// the page still reaches its own backend. Screenshots go to $ORLANK_E2E_SHOTS.
// Usage: node resilience.e2e.mjs <agent binary> <orlank-devservice binary>
// Prints "resilience-e2e: N passed, N failed" last; exits 1 when anything failed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { randomBytes } from "node:crypto";

import { agentEnv as makeAgentEnv, axeViolations, headlessEnv, launchChromium, recordingBrowser, start, startAgent, startStandIn, stop, tally, visible, waitFor } from "./lib.mjs";

const [agentBin, serviceBin] = process.argv.slice(2);
const SHOTS = process.env.ORLANK_E2E_SHOTS ?? "";
const t = tally("resilience-e2e");
const { check } = t;

const POLL_MS = 1000;
const UNREACHABLE_TEXT = "Orlank cannot be reached right now. We'll keep trying and carry on when it answers.";
const OFFLINE_TEXT = "No internet connection. Please check your network.";
const PART_BYTES = 1024 * 1024;

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

async function axe(page, what) {
  const bad = await axeViolations(page);
  check(`no serious or critical accessibility violation: ${what}`, bad.length === 0, JSON.stringify(bad));
}

// One stand-in, one agent, one page: the pieces every scenario needs.
async function setUp(work, { svcConfig, agentExtra = {}, beforeSignIn = async () => {} }) {
  const env = headlessEnv();
  writeFileSync(path.join(work, "svc-config.json"), JSON.stringify({ auto_sign_in: true, auto_approve: true, ...svcConfig }));
  const standIn = await startStandIn(serviceBin, work, env, ["--config", path.join(work, "svc-config.json")]);
  if (!check("stand-in writes its info file", standIn.svc !== null, standIn.service.stderr)) return { standIn };
  const adminToken = readFileSync(path.join(work, "svc", "admin-token"), "utf8").trim();
  const admin = async (p, body) => {
    const r = await fetch(`${standIn.base}${p}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  };
  const systemBrowser = recordingBrowser(work);
  const agentEnv = makeAgentEnv(env, work, {
    baseURL: standIn.base,
    browser: systemBrowser.script,
    ORLANK_CLIENT_SECRET: env.ORLANK_CLIENT_SECRET ?? "OrlankDemo7Client2Secret9Local",
    ...agentExtra,
  });
  const { agent, info } = await startAgent(agentBin, work, agentEnv);
  if (!check("agent writes its UI info file", info !== null, agent.stderr)) return { standIn, agent };
  const bridge = async (object, method, ...args) => {
    const r = await fetch(`${info.url}bridge/call`, {
      method: "POST",
      headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ object, method, args }),
    });
    return r.json();
  };
  const emit = (name, arg) =>
    fetch(`${info.url}bridge/emit`, {
      method: "POST",
      headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ name, args: arg === undefined ? [] : [arg] }),
    });

  const browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 } });
  await context.addInitScript((pollMs) => {
    window.orlankTestTimings = { agentPollMs: pollMs, serviceRetryMs: 300 };
    let online = true;
    Object.defineProperty(Navigator.prototype, "onLine", { configurable: true, get: () => online });
    window.__setOnline = (v) => {
      online = v;
      window.dispatchEvent(new Event(v ? "online" : "offline"));
    };
  }, POLL_MS);
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // The page's bound calls, by method, in order.
  const calls = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/bridge/call")) return;
    try {
      calls.push(JSON.parse(r.postData() ?? "{}").method);
    } catch {
      // not ours
    }
  });
  await page.goto(`${info.url}?token=${info.token}`);
  await page.evaluate(() => {
    window.__seen = [];
    const es = new EventSource("/bridge/events");
    es.onmessage = (ev) => window.__seen.push(JSON.parse(ev.data).name);
  });

  await beforeSignIn(admin);
  // Sign-in: the page opens the stand-in's sign-in in the "system browser";
  // the stand-in signs in and approves at once, and its deep link goes to a
  // second launch, which hands it over.
  const logIn = page.getByRole("button", { name: "Log in with Orlank" });
  await visible(logIn);
  await logIn.click();
  const loginURL = await waitFor(systemBrowser.firstURL);
  let deepLink = null;
  if (loginURL) {
    const frag = new URL(loginURL).hash.slice(1);
    // The login URL carries the authorize URL encoded twice.
    let authorize = new URLSearchParams(frag.slice(frag.indexOf("?") + 1)).get("redirect_url") ?? "";
    while (/^https?%3A/i.test(authorize)) authorize = decodeURIComponent(authorize);
    const r = await fetch(authorize, { redirect: "manual" });
    deepLink = r.headers.get("location");
  }
  check("the stand-in answers the sign-in with the deep link", /^orlank-file-migration-agent:\/\/auth-response\?/.test(deepLink ?? ""), String(deepLink));
  if (deepLink) {
    const second = start(agentBin, [deepLink], agentEnv);
    await Promise.race([second.exited, new Promise((r) => setTimeout(r, 20000))]);
  }
  const hashIs = (h, ms = 30000) => waitFor(() => new URL(page.url()).hash === h, ms);
  return { standIn, agent, info, admin, bridge, emit, browser, page, pageErrors, calls, hashIs };
}

async function typePath(page, folder, clients) {
  const field = page.getByPlaceholder("Or paste folder location here");
  await field.fill("");
  await field.focus();
  await page.keyboard.type(folder);
  return visible(page.getByText(`Client folder count: ${clients}`));
}

// ---- (a) and (b) -------------------------------------------------------------

async function flakyService(work) {
  const source = path.join(work, "source");
  for (const c of ["Acme Ltd", "Baker & Sons"]) {
    mkdirSync(path.join(source, c), { recursive: true });
    writeFileSync(path.join(source, c, "notes.txt"), `${c}\n`);
  }
  // Another PC holds the manifest work, so this agent is told to wait.
  const s = await setUp(work, {
    svcConfig: { agent_stale_after_ms: 3600000, processing_time_ms: 3600000 },
    beforeSignIn: async (admin) => {
      const other = await admin("/admin/agents", { tenant_id: "tenant-demo" });
      check("another PC's agent is registered first", other.status === 200 && typeof other.body?.agent_id === "string", JSON.stringify(other));
    },
  });
  if (!s.page) return s;
  const { admin, bridge, page, calls, hashIs } = s;

  if (!check("signed in and registered, the setup screen shows", await hashIs("#/filefolders/setup", 60000), page.url())) return s;
  check("the folder is checked", await typePath(page, source, 2));
  const setPath = page.getByRole("button", { name: "Set path" });
  check("Set path is enabled", await waitFor(() => setPath.isEnabled()));

  // (b) the browser goes offline and back while the service drops everything.
  await admin("/admin/faults", { kind: "drop", duration_ms: 600000 });
  await page.evaluate(() => window.__setOnline(false));
  check("(b) offline, the banner says so", await visible(page.getByRole("status").filter({ hasText: OFFLINE_TEXT })));
  await page.evaluate(() => window.__setOnline(true));
  const unreachable = page.getByRole("status").filter({ hasText: UNREACHABLE_TEXT });
  check("(b) back online with the service out of reach: the page says the service cannot be reached", await visible(unreachable));
  check("(b) the user stays signed in, on the same screen", new URL(page.url()).hash === "#/filefolders/setup", page.url());
  check("(b) Set path is disabled", await setPath.isDisabled());
  check("(b) with the reason shown beside it", await visible(page.getByText(`Unavailable while offline: ${UNREACHABLE_TEXT}`)));
  await shot(page, "b-service-unreachable");
  await axe(page, "service out of reach");
  // A few more checks go unanswered; the page stays put.
  await waitFor(() => calls.filter((m) => m === "CheckLoginStatusNoCtx").length >= 6, 30000);
  check("(b) still signed in after repeated unanswered checks", new URL(page.url()).hash === "#/filefolders/setup", page.url());
  await admin("/admin/faults", { kind: "clear" });
  check("(b) when the service answers again the banner goes", await waitFor(async () => !(await unreachable.isVisible()), 30000));
  check("(b) and the page is where it was", new URL(page.url()).hash === "#/filefolders/setup" && (await page.getByPlaceholder("Or paste folder location here").inputValue()) === source);
  check("(b) Set path is enabled again", await waitFor(() => setPath.isEnabled()));
  check("(b) the backend still holds the session", (await bridge("Service", "CheckLoginStatusNoCtx")).result === true);
  await shot(page, "b-service-back");

  // The page waits for work.
  await setPath.click();
  const overlay = page.getByRole("dialog", { name: "Please wait a moment while we get things ready" });
  if (!check("the wait instruction covers the window", await visible(overlay, 30000))) {
    await shot(page, "debug-no-overlay");
    const seen = await page.evaluate(() => window.__seen.slice(-30));
    console.log(`page ${page.url()}: ${(await page.textContent("body"))?.slice(0, 400)}\nseen ${JSON.stringify(seen)}`);
    console.log(`instruction ${JSON.stringify(await bridge("Service", "GetAgentInstructionNoCtx"))}`);
    return s;
  }
  check("the overlay says another agent is scanning", await visible(overlay.getByText("Another agent is scanning and preparing the folders for upload…")));
  await shot(page, "a-waiting");
  const ownID = (await bridge("Service", "GetCurrentAgentID")).result;
  check("this agent has an ID", typeof ownID === "string" && ownID !== "", String(ownID));
  const reconnect = page.getByRole("dialog", { name: "Agent reconnection required" });

  // (a) the agent list fails for six polls, with 500 and then with 404.
  for (const [status, count] of [
    [500, 12], // every poll lists twice (one retry)
    [404, 6],
  ]) {
    const before = calls.filter((m) => m === "ListAgentsNoCtx").length;
    await admin("/admin/faults", { kind: "agent_list_status", status, count });
    const polled = await waitFor(() => calls.filter((m) => m === "ListAgentsNoCtx").length - before >= count, 60000);
    check(`(a) the agent list answered ${status} for six polls`, !!polled && (await admin("/admin/state")).body.faults.length === 0);
    await new Promise((r) => setTimeout(r, 300)); // the last answer reaches the page
    check(`(a) after ${status}s the agent keeps its ID`, (await bridge("Service", "GetCurrentAgentID")).result === ownID);
    check(`(a) after ${status}s nothing is invalidated`, !(await page.evaluate(() => window.__seen.includes("agent:session_invalidated"))));
    check(`(a) after ${status}s no reconnection dialog`, !(await reconnect.isVisible()) && (await overlay.isVisible()));
  }
  check("(a) the page never asked for an invalidation", !calls.includes("ForceAgentInvalidationNoCtx"));

  // Twin of (a): the service forgets the agent.
  // Polls are counted from the moment the stand-in has forgotten: a list sent
  // just before may still have found the agent.
  const forgot = await admin(`/admin/agents/${encodeURIComponent(ownID)}/forget`, {});
  const listsBefore = calls.filter((m) => m === "ListAgentsNoCtx").length;
  check("the stand-in forgets the agent", forgot.status === 204, JSON.stringify(forgot));
  const shown = await visible(reconnect, 30000);
  const polls = calls.filter((m) => m === "ListAgentsNoCtx").length - listsBefore;
  check("(a twin) the reconnection dialog appears", shown);
  check("(a twin) within two polls", shown && polls <= 2, `${polls} polls`); console.log(`DEBUG polls ${polls}`);
  await shot(page, "a-twin-reconnection");
  await axe(page, "reconnection dialog");

  // Twin of (b): reconnected, then the service refuses the refresh token.
  await reconnect.getByRole("button", { name: "Reconnect agent" }).click();
  check("reconnecting registers again", await hashIs("#/filefolders/setup", 60000), page.url());
  await admin("/admin/tokens/revoke", {});
  await page.evaluate(() => window.__setOnline(false));
  await page.evaluate(() => window.__setOnline(true));
  check("(b twin) the refused refresh token signs the page out", await hashIs("#/", 30000), page.url());
  check("(b twin) the sign-in screen shows", await visible(page.getByRole("heading", { name: "Sign in" })));
  await shot(page, "b-twin-signed-out");
  return s;
}

// ---- (c) and (d) -------------------------------------------------------------

async function partsAndRetry(work) {
  const source = path.join(work, "source");
  const BIG = "Big Client";
  const bigFiles = 4;
  for (let i = 1; i <= bigFiles; i++) {
    mkdirSync(path.join(source, BIG), { recursive: true });
    // Random bytes: deflate cannot shrink them, so each file fills most of a part.
    writeFileSync(path.join(source, BIG, `scan-${i}.bin`), randomBytes(Math.floor(PART_BYTES * 0.8)));
  }
  mkdirSync(path.join(source, "Small Client"), { recursive: true });
  writeFileSync(path.join(source, "Small Client", "a.txt"), "small\n");
  const s = await setUp(work, { svcConfig: { processing_time_ms: 300 }, agentExtra: { ORLANK_TEST_PART_BYTES: String(PART_BYTES) } });
  if (!s.page) return s;
  const { admin, emit, page, calls, hashIs } = s;
  if (!check("signed in and registered, the setup screen shows", await hashIs("#/filefolders/setup", 60000), page.url())) return s;
  check("the folder is checked", await typePath(page, source, 2));
  await page.getByRole("button", { name: "Set path" }).click();
  if (!check("the scan screen shows", await hashIs("#/filefolders/manifest"), page.url())) return s;
  check("the scan finds nothing blocking", await visible(page.getByText("No blocking issues found. Click Next to continue."), 60000));
  // Slow uploads down, so the next part is packed while one goes up.
  await admin("/admin/faults", { kind: "delay", scope: "put", delay_ms: 1500, count: 10 });
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("dialog", { name: "Ready to begin?" }).getByRole("button", { name: "I understand, continue" }).click();
  if (!check("the migration screen shows", await hashIs("#/filefolders/migration", 60000), page.url())) return s;

  // (d) sample the upload row until the migration completes.
  const bigTitle = `Current Extract (${bigFiles} files)`;
  const samples = [];
  let shots = 0;
  const end = Date.now() + 180000;
  const done = page.getByRole("heading", { name: "Upload Complete!" });
  while (Date.now() < end && !(await done.isVisible())) {
    const sample = await page.evaluate(() => {
      const card = document.querySelector(".progress-card");
      if (!card) return null;
      return {
        title: card.querySelector("h2")?.textContent ?? "",
        pct: Number((card.querySelector(".progress-pct")?.textContent ?? "").replace("%", "")),
        stage: card.querySelector(".progress-stage")?.textContent ?? "",
        packing: card.querySelector(".progress-packing")?.textContent ?? "",
      };
    });
    if (sample) {
      samples.push(sample);
      if (sample.packing && shots < 3 && SHOTS) {
        await shot(page, `d-two-tasks-${++shots}`);
        if (shots === 1) await axe(page, "migration with a part being packed");
      }
    }
    await new Promise((r) => setTimeout(r, 40));
  }
  check("(d) the migration completes", await done.isVisible());
  const big = samples.filter((x) => x.title === bigTitle);
  const packed = big.filter((x) => x.packing !== "");
  const state = (await admin("/admin/state")).body;
  const parts = state.uploads.filter((u) => u.type === "package" && u.extract_id === BIG && u.verdict === "ok");
  check("(d) the big folder went up in at least three parts", parts.length >= 3, `${parts.length} parts`);
  check("(d) a part was packed while another uploaded, on a line of its own", packed.length > 0 && packed.every((x) => x.packing.startsWith("Next part: Compressing")), String(packed.length));
  let uploading = false;
  let last = -1;
  const problems = [];
  for (const x of big) {
    if (x.stage.startsWith("Uploading package")) uploading = true;
    if (uploading && x.stage.startsWith("Compressing")) problems.push(`reads "${x.stage}" after an upload began`);
    if (x.pct < last) problems.push(`falls from ${last}% to ${x.pct}%`);
    last = x.pct;
  }
  check("(d) while parts upload the row's percentage never falls and its text never reads Compressing", uploading && problems.length === 0, problems.slice(0, 5).join("; "));
  console.log(`     (${big.length} samples of the big folder, ${packed.length} with a part being packed)`);

  // (c) a retry that fails twice with the same text. The poller is paused so
  // the service's "complete" does not take the page away meanwhile, and the
  // service answers the start's registration check with 503 every time.
  await emit("network:lost");
  try {
    await emit("agent:instruction", "extract");
    if (!check("(c) an extract instruction shows the migration screen again", await hashIs("#/filefolders/migration"), page.url())) return s;
    await emit("agent:error", "The upload of this folder failed.");
    const retry = page.getByRole("button", { name: "Retry" });
    check("(c) the error offers Retry", await visible(retry));
    await admin("/admin/faults", { kind: "instruction_status", status: 503, count: 50 });
    const starts = () => calls.filter((m) => m === "StartOrchestratorNoCtx").length;
    const errorText = () => page.locator(".migration-error .notice").textContent().catch(() => "");
    const texts = [];
    for (let press = 1; press <= 3; press++) {
      const enabled = await waitFor(() => retry.isEnabled().catch(() => false), 20000);
      if (!check(`(c) Retry can be pressed (${press})`, !!enabled, `${page.url()} ${await errorText()}`)) break;
      if (press === 3) await shot(page, "c-retry-third-press");
      await retry.click();
      const failed = await waitFor(async () => starts() >= press && /^failed to verify agent /.test(await errorText()), 20000);
      texts.push(await errorText());
      check(`(c) press ${press} starts the work runner, which fails`, !!failed, texts.at(-1));
    }
    check("(c) with the same text each time", texts.length === 3 && new Set(texts).size === 1, JSON.stringify(texts));
    await admin("/admin/faults", { kind: "clear" });
  } finally {
    await emit("network:restored");
  }
  return s;
}

async function run(name, fn) {
  const work = mkdtempSync(path.join(tmpdir(), `orlank-resilience-${name}-`));
  let s = {};
  try {
    s = (await fn(work)) ?? {};
    if (s.pageErrors) check(`${name}: no script errors in the page`, s.pageErrors.length === 0, s.pageErrors.join("; "));
  } catch (e) {
    check(`${name} run`, false, e?.stack ?? String(e));
  } finally {
    if (s.browser) await s.browser.close().catch(() => {});
    await stop(s.agent);
    await stop(s.standIn?.service);
    rmSync(work, { recursive: true, force: true });
  }
}

for (const [what, bin] of [["agent", agentBin], ["stand-in", serviceBin]]) {
  if (!bin || !existsSync(bin)) check(`${what} binary exists`, false, String(bin));
}
if (t.failed === 0) {
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });
  // ORLANK_E2E_ONLY=<name> runs one scenario (while working on it).
  const only = process.env.ORLANK_E2E_ONLY ?? "";
  for (const [name, fn] of [
    ["flaky-service", flakyService],
    ["parts-and-retry", partsAndRetry],
  ]) {
    if (!only || only === name) await run(name, fn);
  }
}
console.log(`resilience-e2e: ${t.passed} passed, ${t.failed} failed`);
process.exit(t.failed === 0 && t.passed > 0 ? 0 : 1);
