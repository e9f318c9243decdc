// The Windows executable under Wine through a whole migration, driven in
// Debian's Chromium over loopback against the stand-in service (a Linux
// process): sign-in through the stand-in's pages with the deep link handed
// over by a second launch, the refresh token kept in Credential Manager,
// registration, a typed source folder (a Windows path), the scan, the start,
// manifest and extracts, "Upload Complete!"; the stand-in then accounts for
// every file of every client folder, clean.
// Usage: node windows.e2e.mjs <wine64> <agent .exe> <orlank-devservice binary>
// WINEPREFIX (and WINEDLLOVERRIDES) come from the environment. Prints
// "windows-e2e: N passed, N failed, N skipped" last; exits 1 when anything
// failed.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { agentEnv as makeAgentEnv, approveSignIn, BIG, headlessEnv, launchChromium, makeTree, readJSON, recordingBrowser, start, startStandIn, stop, tally, visible, waitFor, winPath } from "./lib.mjs";

const [wine, agentExe, serviceBin] = process.argv.slice(2);
const RUN_TIMEOUT_MS = Number(process.env.ORLANK_E2E_RUN_TIMEOUT_MS ?? 300000);
const t = tally("windows-e2e");
const { check } = t;

// Two client folders (one with a name outside ASCII), nested folders, and a
// sparse file over the 2 GiB limit, which is skipped and declared so.
const SKIPPED = "Müller & Söhne/Archive/disk-image.iso";
const TREE = {
  "Acme Ltd/Letters/Welcome.txt": "Welcome to Orlank, Acme Ltd.\n",
  "Acme Ltd/2024/Invoice 001.pdf": 48000,
  "Acme Ltd/2024/Invoice 002.pdf": 52000,
  "Müller & Söhne/Notes.txt": "Jahresabschluss.\n",
  "Müller & Söhne/Steuer 2023.xlsx": 36000,
  [SKIPPED]: BIG,
};
const CLIENTS = 2;
const MIGRATED_FILES = 5;



// Wine keeps Credential Manager's generic credentials under this key, one
// subkey per target.
function credentialTargets(env) {
  try {
    return execFileSync(wine, ["reg", "query", "HKCU\\Software\\Wine\\Credential Manager"], { env, encoding: "utf8" });
  } catch {
    return "";
  }
}

async function main() {
  for (const [what, bin] of [["wine64", wine], ["agent", agentExe], ["stand-in", serviceBin]]) {
    if (!bin || !existsSync(bin)) {
      check(`${what} exists`, false, String(bin));
      return;
    }
  }
  const work = mkdtempSync(path.join(tmpdir(), "orlank-windows-e2e-"));
  const env = headlessEnv();
  // A credential left by an earlier run would prove nothing.
  try {
    execFileSync(wine, ["reg", "delete", "HKCU\\Software\\Wine\\Credential Manager", "/f"], { env, stdio: "ignore" });
  } catch {
    // none there
  }
  const source = path.join(work, "source");
  makeTree(source, TREE);
  // The "system browser": a script Wine starts as it starts any program.
  const systemBrowser = recordingBrowser(work);
  writeFileSync(path.join(work, "svc-config.json"), JSON.stringify({ processing_time_ms: 500 }));

  let service;
  let agent;
  let browser;
  try {
    const standIn = await startStandIn(serviceBin, work, env, [
      "--config", path.join(work, "svc-config.json"), "--source", source, "--expect-skipped", SKIPPED,
    ]);
    service = standIn.service;
    if (!check("the stand-in writes its info file", standIn.svc !== null, service.stderr)) return;
    const { base } = standIn;
    const agentEnv = makeAgentEnv(env, work, {
      baseURL: base,
      browser: winPath(systemBrowser.script),
      // Wine sets APPDATA itself; this names the agent's own folder.
      ORLANK_APP_DATA: winPath(path.join(work, "app")),
      ORLANK_LOG_DIR: winPath(path.join(work, "logs")),
      ORLANK_CREDENTIAL_STORE: "credential-manager",
      ORLANK_CLIENT_SECRET: env.ORLANK_CLIENT_SECRET ?? "OrlankDemo7Client2Secret9Local",
    });
    const infoFile = path.join(work, "ui.json");
    agent = start(wine, [agentExe, "--headless", `--ui-info-file=${winPath(infoFile)}`], agentEnv);
    const info = await waitFor(() => readJSON(infoFile), 120000);
    if (!check("the agent writes its UI info file", info !== null, agent.stderr)) return;

    browser = await launchChromium();
    const page = await (await browser.newContext({ viewport: { width: 1100, height: 800 } })).newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const hashIs = (h, ms = 60000) => waitFor(() => new URL(page.url()).hash === h, ms);

    // ---- sign-in ---------------------------------------------------------
    await page.goto(`${info.url}?token=${info.token}`);
    const login = page.getByRole("button", { name: "Log in with Orlank" });
    if (!check("the sign-in screen shows its button", await visible(login, 60000))) return;
    await login.click();
    const loginURL = await waitFor(systemBrowser.firstURL, 60000);
    if (!check("the sign-in page is opened through the system browser hook", !!loginURL && loginURL.startsWith(base), loginURL ?? "nothing opened")) return;
    const deepLink = await approveSignIn(browser, loginURL);
    check("the approval page shows the deep link", /^orlank-file-migration-agent:\/\/auth-response\?/.test(deepLink ?? ""), deepLink);
    // Windows starts a second process for the link; it hands it over and ends.
    const second = start(wine, [agentExe, deepLink], agentEnv);
    const secondCode = await Promise.race([second.exited, new Promise((r) => setTimeout(() => r("timeout"), 60000))]);
    check("a second launch hands the link over and ends with 0", secondCode === 0, `${secondCode} ${second.stderr}`);

    // ---- registration ------------------------------------------------------
    if (!check("signed in, the page moves to registration", await hashIs("#/agent-register"), page.url())) return;
    check(
      "registration reports the agent",
      await visible(page.getByText(/^(Agent successfully registered|Reconnected to existing agent)! Current number of active agents: \d+/), 60000),
    );
    check(
      "the refresh token is kept in Credential Manager",
      await waitFor(() => credentialTargets(agentEnv).includes("OrlankFileMigration"), 20000),
      credentialTargets(agentEnv),
    );

    // ---- source folder and scan ---------------------------------------------
    if (!check("the manifest instruction leads to the setup screen", await hashIs("#/filefolders/setup"), page.url())) return;
    const field = page.getByPlaceholder("Or paste folder location here");
    await field.fill(winPath(source));
    check("the Windows path is checked: two client folders", await visible(page.getByText(`Client folder count: ${CLIENTS}`), 60000));
    const setPath = page.getByRole("button", { name: "Set path" });
    check("Set path is enabled", await waitFor(() => setPath.isEnabled(), 30000));
    await setPath.click();
    if (!check("the scan screen shows", await hashIs("#/filefolders/manifest"), page.url())) return;
    check("the scan finds no blocking issue", await visible(page.getByText("No blocking issues found. Click Next to continue."), 120000));

    // ---- the migration ------------------------------------------------------
    await page.getByRole("button", { name: "Next" }).click();
    const ready = page.getByRole("dialog", { name: "Ready to begin?" });
    if (!check("Next asks for confirmation", await visible(ready))) return;
    await ready.getByRole("button", { name: "I understand, continue" }).click();
    check("the page moves to the migration screen", await hashIs("#/filefolders/migration", 120000), page.url());
    const done = await visible(page.getByRole("heading", { name: "Upload Complete!" }), RUN_TIMEOUT_MS);
    if (!check("the migration ends on Upload Complete!", done, page.url())) {
      console.log(`agent output:\n${agent.stderr.slice(-4000)}`);
      return;
    }
    check("the folder count", await visible(page.getByText(`${CLIENTS} folders uploaded`)));
    check("the skipped file is listed as too large", await visible(page.getByText(/disk-image\.iso — too large \(2 GB\)$/)));

    const token = readFileSync(path.join(work, "svc", "admin-token"), "utf8").trim();
    const state = await (await fetch(`${base}/admin/state`, { headers: { Authorization: `Bearer ${token}` } })).json();
    const units = state.tenants.find((x) => x.id === "tenant-demo")?.units ?? [];
    check("one finished extract per client folder", units.length === CLIENTS && units.every((u) => u.state === "done" && u.verdict === "ok"), JSON.stringify(units));
    for (const u of units) {
      const a = u.accounting ?? {};
      check(
        `the stand-in's accounting of ${u.id} is clean`,
        a.clean === true && a.missing === 0 && a.duplicated === 0 && a.mismatched === 0 && a.unexpected === 0 && a.received + a.skipped === a.expected,
        JSON.stringify(a),
      );
    }
    const received = units.reduce((n, u) => n + (u.accounting?.received ?? 0), 0);
    check("every file arrived but the declared skip", received === MIGRATED_FILES, `${received} of ${MIGRATED_FILES}`);
    check("no script errors in the page", pageErrors.length === 0, pageErrors.join("; "));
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
  check("the test ran to its end", false, e?.stack ?? String(e));
}
console.log(t.summary());
process.exit(t.failed ? 1 : 0);
