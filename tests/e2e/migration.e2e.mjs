// A whole migration driven through the window: the real agent binary,
// headless, against the stand-in service, in Debian's Chromium.
//   sign in through the stand-in's pages (the deep link handed back by a
//   second launch) -> registration -> a typed source folder -> the scan with
//   its unsafe name fixed -> the start -> manifest and extracts -> "Upload
//   Complete!" with the folder and file counts and the skipped file; the
//   stand-in's admin state then holds every file.
// On the way it opens the menu, the preferences and the developer menu, runs
// axe-core on every screen and checks that the controls are reached by
// keyboard. When the backend does not offer the work runner yet
// (Service.StartOrchestratorNoCtx unbound), the steps after the start are
// reported as skipped, and the migration and completion screens are checked
// with the events the backend would send, emitted through the bridge.
// The skipped list is saved as CSV through the save dialog, whose answer the
// headless agent takes from ORLANK_HEADLESS_SAVE_ANSWER.
// Screenshots go to $ORLANK_E2E_SHOTS when set.
// Usage: node migration.e2e.mjs <agent binary> <orlank-devservice binary>
// Prints "migration-e2e: N passed, N failed, N skipped" last; exits 1 when
// anything failed.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { agentEnv as makeAgentEnv, approveSignIn, axeViolations, BIG, headlessEnv, launchChromium, makeTree, recordingBrowser, start, startAgent, startStandIn, stop, tally, visible, waitFor } from "./lib.mjs";

const [agentBin, serviceBin] = process.argv.slice(2);
const SHOTS = process.env.ORLANK_E2E_SHOTS ?? "";
const RUN_TIMEOUT_MS = Number(process.env.ORLANK_E2E_RUN_TIMEOUT_MS ?? 240000);
const t = tally("migration-e2e");
const { check } = t;

// The source: three client folders, one name the cloud cannot store, one file
// over the 2 GiB limit (sparse, so it costs no disk), and entries that are
// never migrated (a hidden file, desktop.ini).
const UNSAFE = "Clark Holdings/Minutes: March?.txt";
const TREE = {
  "Acme Ltd/Letters/Welcome.txt": "Welcome to Orlank, Acme Ltd.\n",
  "Acme Ltd/2024/Invoice 001.pdf": 48000,
  "Acme Ltd/2024/Invoice 002.pdf": 52000,
  "Acme Ltd/.hidden-notes.txt": "never migrated\n",
  "Baker & Sons/Notes.txt": "Year-end notes.\n",
  "Baker & Sons/Tax return 2023.xlsx": 36000,
  "Baker & Sons/desktop.ini": "[.ShellClassInfo]\r\n",
  "Baker & Sons/Archive/disk-image.iso": BIG,
  [UNSAFE]: "A name with reserved characters.\n",
  "Clark Holdings/Board pack.docx": 64000,
};
const CLIENTS = 3;
const MIGRATED_FILES = 7; // all but the hidden file, desktop.ini and the big one


async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

async function axe(page, what) {
  const bad = await axeViolations(page);
  check(`no serious or critical accessibility violation: ${what}`, bad.length === 0, JSON.stringify(bad));
}

// Presses Tab until each named control has had the focus (or the budget is
// spent); returns the names never reached.
async function unreachedByTab(page, names, budget = 40) {
  const left = new Set(names);
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  for (let i = 0; i < budget && left.size; i++) {
    await page.keyboard.press("Tab");
    const name = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "";
      return (el.getAttribute("aria-label") || el.getAttribute("placeholder") || el.textContent || "").trim();
    });
    for (const n of left) if (name === n || name.startsWith(n)) left.delete(n);
  }
  return [...left];
}

async function pressOn(locator, key = "Enter") {
  await locator.focus();
  await locator.press(key);
}

async function main() {
  for (const [what, bin] of [["agent", agentBin], ["stand-in", serviceBin]]) {
    if (!bin || !existsSync(bin)) {
      check(`${what} binary exists`, false, String(bin));
      return;
    }
  }
  const work = mkdtempSync(path.join(tmpdir(), "orlank-migration-e2e-"));
  const env = headlessEnv();
  const source = path.join(work, "source");
  makeTree(source, TREE);
  // The "system browser": remembers the address it was asked to open.
  const systemBrowser = recordingBrowser(work);
  writeFileSync(path.join(work, "svc-config.json"), JSON.stringify({ processing_time_ms: 500 }));

  let service;
  let agent;
  let browser;
  try {
    const standIn = await startStandIn(serviceBin, work, env, ["--config", path.join(work, "svc-config.json")]);
    service = standIn.service;
    check("stand-in writes its info file", standIn.svc !== null, service.stderr);
    if (!standIn.svc) return;
    const { base } = standIn;
    // The answer of the agent's save dialog (it has no window to show one).
    const savedCSV = path.join(work, "saved", "skipped-files.csv");
    mkdirSync(path.dirname(savedCSV));
    const agentEnv = makeAgentEnv(env, work, {
      baseURL: base,
      browser: systemBrowser.script,
      // The stand-in's demo client secret (a setting of the local deployment).
      ORLANK_CLIENT_SECRET: env.ORLANK_CLIENT_SECRET ?? "OrlankDemo7Client2Secret9Local",
      ORLANK_HEADLESS_SAVE_ANSWER: savedCSV,
    });
    const started = await startAgent(agentBin, work, agentEnv);
    agent = started.agent;
    const { info } = started;
    check("agent writes its UI info file", info !== null, agent.stderr);
    if (!info) return;
    const bridge = (p, body) =>
      fetch(`${info.url}${p}`, {
        method: "POST",
        headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    const emit = (name, arg) => bridge("bridge/emit", { name, args: arg === undefined ? [] : [arg] });

    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1100, height: 800 }, acceptDownloads: true });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const hashIs = (h) => waitFor(() => new URL(page.url()).hash === h);

    // ---- sign-in ---------------------------------------------------------
    await page.goto(`${info.url}?token=${info.token}`);
    await page.evaluate(() => {
      window.__seen = [];
      const es = new EventSource("/bridge/events");
      es.onmessage = (ev) => window.__seen.push(JSON.parse(ev.data).name);
    });
    const login = page.getByRole("button", { name: "Log in with Orlank" });
    check("sign-in screen shows its button", await visible(login));
    check("the version is shown", await visible(page.getByText(/^v\d+\.\d+\.\d+|^vdev$/)));
    await shot(page, "01-sign-in");
    await axe(page, "sign-in");
    check("sign-in button is reached by keyboard", (await unreachedByTab(page, ["Log in with Orlank"])).length === 0);
    await pressOn(login);
    const loginURL = await waitFor(systemBrowser.firstURL);
    check("the sign-in page is opened in the system browser", !!loginURL, loginURL ?? "nothing opened");
    if (!loginURL) return;
    check("it is the stand-in's sign-in page", loginURL.startsWith(base), loginURL);

    // The system browser is not the agent's window: a context of its own.
    const deepLink = await approveSignIn(browser, loginURL);
    check("the approval page shows the deep link", /^orlank-file-migration-agent:\/\/auth-response\?/.test(deepLink ?? ""), deepLink);
    // The system would start a second process for the link; it hands it over and ends.
    const second = start(agentBin, [deepLink], agentEnv);
    const secondCode = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r("timeout"), 20000))]);
    check("a second launch hands the link over and ends with 0", secondCode === 0, `${secondCode} ${second.stderr}`);

    // ---- registration ------------------------------------------------------
    if (!check("signed in, the page moves to registration", await hashIs("#/agent-register"), page.url())) {
      const status = await (await bridge("bridge/call", { object: "Service", method: "CheckLoginStatusNoCtx", args: [] })).text();
      const seen = await page.evaluate(() => window.__seen);
      console.log(`agent log:\n${agent.stderr.slice(-4000)}\npage: ${(await page.textContent("body"))?.slice(0, 500)}\nstatus ${status} seen ${JSON.stringify(seen)}`);
      return;
    }
    // The service may have registered the agent at sign-in already; then it reconnects.
    check(
      "registration reports the agent",
      await visible(page.getByText(/^(Agent successfully registered|Reconnected to existing agent)! Current number of active agents: \d+/)),
    );
    await shot(page, "02-registration");
    await axe(page, "registration");

    // ---- source setup ------------------------------------------------------
    if (!check("the manifest instruction leads to the setup screen", await hashIs("#/filefolders/setup"), page.url())) return;
    check("setup heading", await visible(page.getByRole("heading", { name: "Choose the folder that contains your client folders" })));
    const field = page.getByPlaceholder("Or paste folder location here");
    const setPath = page.getByRole("button", { name: "Set path" });
    check("steps: Set path is the current step", (await page.locator('[aria-current="step"]').textContent())?.includes("Set path"));
    await field.focus();
    await page.keyboard.type(path.join(work, "no-such-folder"));
    check(
      "a missing folder is reported",
      await visible(page.getByText("This folder could not be found. Please check that the path is correct and the drive is connected.")),
    );
    check("and Set path stays disabled", await setPath.isDisabled());
    await page.getByRole("button", { name: "Clear" }).click();
    await field.focus();
    await page.keyboard.type(path.join(source, "Acme Ltd", "Letters"));
    check(
      "a folder without subfolders is reported",
      await visible(page.getByText("This folder doesn't contain any subfolders. Please choose the parent folder that contains your client folders.")),
    );
    await field.fill("");
    await field.focus();
    await page.keyboard.type(source);
    check("the typed folder is checked: three client folders", await visible(page.getByText(`Client folder count: ${CLIENTS}`)));
    check("Set path is enabled", await waitFor(() => setPath.isEnabled()));
    await shot(page, "03-source-setup");
    await axe(page, "source setup");
    const unreached = await unreachedByTab(page, ["Browse", "Folder location", "Clear", "Set path", "Open menu"]);
    check("setup controls are reached by keyboard", unreached.length === 0, unreached.join(", "));
    await pressOn(setPath);

    // ---- scan ----------------------------------------------------------------
    if (!check("the path confirmed, the scan screen shows", await hashIs("#/filefolders/manifest"), page.url())) return;
    check("scan heading", await visible(page.getByRole("heading", { name: "Let's scan your folder to check for any issues" })));
    check(
      "the unsafe name is reported",
      await visible(page.getByText('We found 1 item with names that need to be fixed before continuing. You can click "Fix issues" to automatically rename them, or fix them manually and click "Rescan".'), 60000),
    );
    check("the unsafe path is listed", await visible(page.getByText(new RegExp(`^${UNSAFE.replace(/[?]/g, "\\?")} — `))));
    check("the statistics show the folders", await visible(page.getByText(`Folder count: ${CLIENTS}`)));
    await shot(page, "04-scan-issues");
    await axe(page, "scan with a naming issue");
    // The large-file tab, through the keyboard.
    await page.getByRole("tab", { name: /Naming Issues/ }).focus();
    await page.keyboard.press("ArrowRight");
    check(
      "the large file is noted as not blocking",
      await visible(page.getByText(/^1 file exceeds the 2 GB limit and will not be uploaded automatically\./)),
    );
    check("the large file is listed with its size", await visible(page.getByText(/^Baker & Sons\/Archive\/disk-image\.iso — 2(\.00)? GB$/)));
    await shot(page, "05-scan-large-files");
    await page.keyboard.press("ArrowLeft");

    await pressOn(page.getByRole("button", { name: "Fix issues" }));
    const renameDialog = page.getByRole("dialog", { name: "Rename these files?" });
    check("the rename dialog opens", await visible(renameDialog));
    check(
      "it names one file or folder",
      await visible(renameDialog.getByText("The following 1 file or folder will be renamed to remove problematic characters:")),
    );
    const proposal = await renameDialog.locator("li strong").first().textContent();
    check("it proposes a safe name", !!proposal && !/[:?]/.test(proposal), proposal);
    await shot(page, "06-rename-dialog");
    await axe(page, "rename dialog");
    await pressOn(renameDialog.getByRole("button", { name: "Rename all" }));
    check("after the rename the rescan finds no blocking issue", await visible(page.getByText("No blocking issues found. Click Next to continue."), 60000));
    check("the file was renamed on disk", !existsSync(path.join(source, UNSAFE)) && !!proposal && existsSync(path.join(source, proposal)), proposal);
    check("no blocking issues tab text", await visible(page.getByText("No blocking issues", { exact: true })));
    await shot(page, "07-scan-clean");
    await axe(page, "scan without issues");

    // ---- start ------------------------------------------------------------------
    // Which operations the backend offers (an unknown one answers 404; a known
    // one called without its arguments answers 400 and does nothing).
    const bound = async (method, object = "Service") => (await bridge("bridge/call", { object, method, args: [] })).status !== 404;
    const runnerBound = await bound("StartOrchestratorNoCtx");
    const listBound = await bound("ListAgentsNoCtx");
    if (!listBound) {
      // Without the listing the page would find its own agent missing and
      // force an invalidation; until the backend lists agents, the page gets
      // this agent alone, marked as such in the report.
      t.skip("agent listing from the backend", "Service.ListAgentsNoCtx is not offered yet; the page gets a listing of this agent from the test");
      const own = (await (await bridge("bridge/call", { object: "Service", method: "GetCurrentAgentID", args: [] })).json()).result;
      await page.route("**/bridge/call", async (route) => {
        const body = JSON.parse(route.request().postData() ?? "{}");
        if (body.method !== "ListAgentsNoCtx") return route.continue();
        await route.fulfill({
          contentType: "application/json",
          body: JSON.stringify({ result: [{ agent_id: own, last_contact: new Date().toISOString(), action: "wait" }] }),
        });
      });
    }
    await pressOn(page.getByRole("button", { name: "Next" }));
    const ready = page.getByRole("dialog", { name: "Ready to begin?" });
    check("Next asks for confirmation", await visible(ready));
    await shot(page, "12-ready-to-begin");
    await axe(page, "start confirmation");

    if (runnerBound) {
      await pressOn(ready.getByRole("button", { name: "I understand, continue" }));
      await realRun({ page, hashIs, base, svcDir: path.join(work, "svc"), savedCSV });
    } else {
      for (const step of [
        "the migration screen moves through manifest and extracts",
        "Upload Complete! with the folder and file counts and the skipped file",
        "the stand-in received every file",
      ]) {
        t.skip(step, "the backend does not offer Service.StartOrchestratorNoCtx yet");
      }
      await pressOn(ready.getByRole("button", { name: "Cancel" }));
      await emittedRun({ page, hashIs, emit, savedCSV: (await bound("SaveCSVFile", "App")) ? savedCSV : null });
    }
    await menus(page);
    check("no script errors in the page", pageErrors.length === 0, pageErrors.join("; "));
  } finally {
    if (browser) await browser.close().catch(() => {});
    await stop(agent);
    await stop(service);
    rmSync(work, { recursive: true, force: true });
  }
}

// The side menu, the preferences and the developer menu.
async function menus(page) {
  await pressOn(page.getByRole("button", { name: "Open menu" }));
  const drawer = page.getByRole("dialog", { name: "Menu" });
  check("the menu opens", await visible(drawer));
  check("the menu names the user", await visible(drawer.getByText("demo@orlank.example")));
  check("the connected devices list this agent", await visible(drawer.getByRole("button", { name: /\(You\)$/ }), 15000));
  await shot(page, "15-menu");
  await axe(page, "menu");
  await pressOn(drawer.getByRole("button", { name: /\(You\)$/ }));
  const ownItem = page.getByRole("menuitem", { name: "Cannot unregister this agent" });
  check("this agent cannot be unregistered", (await visible(ownItem)) && (await ownItem.getAttribute("aria-disabled")) === "true");
  await page.keyboard.press("Escape");
  await pressOn(drawer.getByRole("button", { name: "Preferences" }));
  const prefs = page.getByRole("dialog", { name: "Preferences" });
  const keepAwake = prefs.getByRole("checkbox", { name: "Keep my computer awake during the whole migration process" });
  check("preferences show keep-awake checked", (await visible(keepAwake)) && (await keepAwake.getAttribute("aria-checked")) === "true");
  await pressOn(keepAwake, " ");
  const sure = page.getByRole("dialog", { name: "Are you sure?" });
  check("unchecking keep-awake asks first", await visible(sure));
  await shot(page, "16-keep-awake-confirm");
  await axe(page, "keep-awake confirmation");
  await pressOn(sure.getByRole("button", { name: "Nevermind, keep computer awake (suggested)" }));
  check("nevermind keeps it checked", (await visible(keepAwake)) && (await keepAwake.getAttribute("aria-checked")) === "true");
  const debugBox = prefs.getByRole("checkbox", { name: "Enable debug mode (show developer tools)" });
  await pressOn(debugBox, " ");
  check("debug mode turns on", await waitFor(async () => (await debugBox.getAttribute("aria-checked")) === "true"));
  await shot(page, "17-preferences");
  await axe(page, "preferences");
  // The upload speed limit: off by default; a cap during office hours.
  const limitBox = prefs.getByRole("checkbox", { name: "Limit the upload speed (for a shared office line)" });
  check("the upload limit is off by default", (await visible(limitBox)) && (await limitBox.getAttribute("aria-checked")) === "false");
  await pressOn(limitBox, " ");
  await prefs.getByLabel("Upload limit (Mbit/s)").fill("40");
  await pressOn(prefs.getByRole("checkbox", { name: "Only during set hours (full speed otherwise)" }), " ");
  await pressOn(prefs.getByRole("button", { name: "Save speed limit" }));
  check(
    "the upload limit is saved",
    await waitFor(async () => (await prefs.getByRole("button", { name: "Save speed limit" }).isDisabled()) && (await limitBox.getAttribute("aria-checked")) === "true"),
  );
  const stored = await page.evaluate(async () => {
    const r = await fetch("/bridge/call", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Orlank-Bridge": "1" },
      body: JSON.stringify({ object: "App", method: "GetUploadLimit", args: [] }),
    });
    return (await r.json()).result;
  });
  check("the backend holds the limit", stored?.enabled === true && stored?.mbps === 40 && stored?.scheduled === true, JSON.stringify(stored));
  await shot(page, "17b-upload-speed-limit");
  await axe(page, "upload speed limit");
  // Off again: later steps expect uploads at full speed.
  await pressOn(limitBox, " ");
  check("the upload limit turns off", await waitFor(async () => (await limitBox.getAttribute("aria-checked")) === "false"));
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  const devButton = page.getByRole("button", { name: "Open developer menu" });
  check("the developer menu button appears", await visible(devButton));
  await pressOn(devButton);
  const dev = page.getByRole("dialog", { name: "Developer Menu" });
  check("the developer menu opens", await visible(dev));
  check("it shows the poll schedule", await visible(dev.getByText(/^(Next fetch in \d+s|No poll scheduled|Polling paused \(offline\))$/)));
  check("it shows the last instruction", await visible(dev.getByText(/"action": "(complete|extract|wait|manifest)"/)));
  await shot(page, "18-developer-menu");
  await axe(page, "developer menu");
  await pressOn(dev.getByRole("button", { name: "Close" }));
  check("the developer menu remembers it is closed", (await page.evaluate(() => localStorage.getItem("cfa:devMenuOpen"))) === "false");
}

// The real migration: the work runner uploads the manifest, the stand-in
// hands out one extract per client folder, the page follows.
async function realRun({ page, hashIs, base, svcDir, savedCSV }) {
  check("the page moves to the migration screen", await hashIs("#/filefolders/migration"), page.url());
  check("migration heading", await visible(page.getByRole("heading", { name: "Extract & Upload" })));
  if (await visible(page.getByText(/^Current Extract/), RUN_TIMEOUT_MS / 2)) {
    await shot(page, "13-migration");
    await axe(page, "migration");
  }
  const done = await visible(page.getByRole("heading", { name: "Upload Complete!" }), RUN_TIMEOUT_MS);
  check("the migration ends on Upload Complete!", done, page.url());
  if (!done) return;
  check("the folder count", await visible(page.getByText(`${CLIENTS} folders uploaded`)));
  // The service's file count covers the folders' files, the skipped one
  // included, so the screen says "processed" rather than "uploaded".
  const shownFiles = await page.getByText(/^\d+ files (uploaded|processed \(skipped files included\))$/).first().textContent().catch(() => "");
  check("the skipped file is counted", await visible(page.getByText(/^1 file was skipped during the upload\./)));
  check("the skipped file is listed as too large", await visible(page.getByText(/disk-image\.iso — too large \(2 GB\)$/)));
  await shot(page, "14-upload-complete");
  await axe(page, "upload complete");
  const token = readFileSync(path.join(svcDir, "admin-token"), "utf8").trim();
  const state = await (await fetch(`${base}/admin/state`, { headers: { Authorization: `Bearer ${token}` } })).json();
  const tenant = state.tenants.find((x) => x.id === "tenant-demo");
  const units = tenant?.units ?? [];
  const folderFiles = units.reduce((n, u) => n + (u.files ?? 0), 0);
  check("the stand-in has one completed extract per client folder", units.length === CLIENTS && units.every((u) => u.state === "done"), JSON.stringify(units));
  const received = state.uploads.filter((u) => u.type === "package" && u.verdict === "ok").reduce((n, u) => n + u.entries, 0);
  check("the stand-in received every file", received === MIGRATED_FILES, `${received} of ${MIGRATED_FILES}`);
  const processed = `${received + 1} files processed (skipped files included)`;
  check("the file count is the files received plus the skipped one", shownFiles === processed, `${shownFiles} (expected: ${processed})`);
  check("which is the service's count", received + 1 === folderFiles, `service: ${folderFiles}`);
  await saveCSV(page, savedCSV, "Baker & Sons,Archive/disk-image.iso,file size");
}

// "Save list as CSV" through the agent's save dialog: the file is written
// where the dialog answered and the page says so.
async function saveCSV(page, savedCSV, expectedRow) {
  await pressOn(page.getByRole("button", { name: "Save list as CSV" }));
  check("the saved list is announced", await visible(page.getByText(`Saved to ${savedCSV}`)));
  const csv = (await waitFor(() => (existsSync(savedCSV) ? readFileSync(savedCSV, "utf8") : null), 10000)) ?? "";
  check("the skipped list is saved as CSV where the dialog answered", csv.startsWith("Folder,Path,Reason\r\n") && csv.includes(expectedRow), JSON.stringify(csv));
}

// Without the work runner: the events it would send, emitted through the
// bridge, show the migration and completion screens in the real window. The
// backend's poller is paused meanwhile ("network:lost"), so its instruction
// does not take the page back.
async function emittedRun({ page, hashIs, emit, savedCSV }) {
  await emit("network:lost");
  try {
    await emit("agent:instruction", "wait");
    await emit("agent:wait_info", { manifest_processing: true, manifest_folders_processed: 2, manifest_entries_processed: 5 });
    await emit("gi:sent", 200);
    const overlay = page.getByRole("dialog", { name: "Please wait a moment while we get things ready" });
    check("(emitted) a wait instruction covers the window", await visible(overlay));
    check(
      "(emitted) the overlay says what the service does",
      await visible(overlay.getByText("Server is processing the folder scan results. 2 folders, 5 entries processed so far…")),
    );
    check("(emitted) the overlay shows the last contact", await visible(overlay.getByText(/^Last contact with server was at \d/)));
    check("(emitted) the overlay lists this agent", await visible(overlay.getByRole("button", { name: /\(You\)$/ }), 15000));
    await shot(page, "12b-waiting");
    await axe(page, "waiting overlay");
    await emit("agent:instruction", "extract");
    await emit("agent:stats", { folders_done: 1, folders_todo: 2, files_done: 3, files_todo: 4 });
    await emit("agent:extract:start", { id: "Baker & Sons", files: 2 });
    check("(emitted) an extract instruction shows the migration screen", await hashIs("#/filefolders/migration"), page.url());
    const total = 8 * 1048576;
    for (let i = 0; i <= 4; i++) {
      await emit("agent:progress", { stage: "upload", extractId: "Baker & Sons", part: 1, partTotal: 1, bytes: i * 1048576, total });
      await new Promise((r) => setTimeout(r, 700));
    }
    check("(emitted) the task percentage follows the bytes", await visible(page.getByText("63%")));
    check("(emitted) the stage text shows the bytes", await visible(page.getByText("Uploading package… — 4.0 MB / 8.0 MB")));
    check("(emitted) the transfer rate and time left appear", await visible(page.getByText(/^\d+(\.\d+)? (KB|MB)\/s · about \d+ s left$/)));
    check("(emitted) the overall progress", await visible(page.getByText("Overall Progress")));
    await pressOn(page.getByRole("button", { name: /Progress Details/ }));
    check("(emitted) the history lists the running folder", await visible(page.getByText("In progress…")));
    await shot(page, "13-migration");
    await axe(page, "migration");
    await emit("agent:extract:skipped", [
      { extractId: "Baker & Sons", path: "Archive/disk-image.iso", reason: `file size ${2 * 1024 ** 3 + 1} bytes exceeds maximum of 2147483648 bytes`, tenantId: "tenant-demo" },
    ]);
    await emit("agent:extract:completed", { id: "Baker & Sons", files: 2 });
    await emit("agent:stats", { folders_done: 3, folders_todo: 0, files_done: 7, files_todo: 0 });
    await emit("agent:instruction", "complete");
    check("(emitted) complete shows the closing screen", await hashIs("#/upload-complete"), page.url());
    check("(emitted) Upload Complete!", await visible(page.getByRole("heading", { name: "Upload Complete!" })));
    check("(emitted) the folder count", await visible(page.getByText("3 folders uploaded")));
    check("(emitted) the file count", await visible(page.getByText("7 files processed (skipped files included)")));
    check("(emitted) the skipped file is counted", await visible(page.getByText(/^1 file was skipped during the upload\./)));
    check("(emitted) the skipped file is listed as too large", await visible(page.getByText("Archive/disk-image.iso — too large (2 GB)")));
    check("(emitted) steps all complete", (await page.locator(".step-complete").count()) === 3);
    await page.waitForTimeout(1500); // let the confetti settle for the picture
    await shot(page, "14-upload-complete");
    await axe(page, "upload complete");
    const celebrate = page.getByRole("button", { name: "Celebrate again" });
    check("the celebrate button is reached by keyboard", (await unreachedByTab(page, ["Celebrate again", "Save list as CSV"])).length === 0);
    await pressOn(celebrate);
    if (savedCSV) {
      await saveCSV(page, savedCSV, "Baker & Sons,Archive/disk-image.iso,file size");
      return;
    }
    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout: 10000 }).catch(() => null),
      pressOn(page.getByRole("button", { name: "Save list as CSV" })),
    ]);
    let csv = "";
    if (download) csv = readFileSync(await download.path(), "utf8");
    check(
      "without a save operation the skipped list downloads as CSV",
      csv.startsWith("Folder,Path,Reason\r\n") && csv.includes("Baker & Sons,Archive/disk-image.iso,file size"),
      JSON.stringify(csv),
    );
  } finally {
    await emit("network:restored");
  }
}

try {
  await main();
} catch (e) {
  check("migration e2e run", false, e?.stack ?? String(e));
}
console.log(t.summary());
process.exit(t.failed === 0 && t.passed > 0 ? 0 : 1);
