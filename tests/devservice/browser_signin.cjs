// Browser sign-in against the stand-in, in Debian's Chromium: the agent's
// login URL (authorize URL encoded twice in the fragment), the sign-in form,
// the approval page and the deep link; a signed-in browser skips the form.
//   node tests/devservice/browser_signin.cjs <orlank-devservice> <work dir>
const { chromium } = require('playwright-core');
const { spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [service, work] = process.argv.slice(2);

function fail(msg) {
  console.error('FAIL: ' + msg);
  process.exitCode = 1;
}

(async () => {
  fs.rmSync(work, { recursive: true, force: true });
  fs.mkdirSync(work, { recursive: true });
  const info = path.join(work, 'info.json');
  const svc = spawn(service, ['--data', path.join(work, 'data'), '--info-file', info], { stdio: 'ignore' });
  let browser;
  try {
    for (let i = 0; i < 100 && !fs.existsSync(info); i++) await new Promise(r => setTimeout(r, 50));
    const base = JSON.parse(fs.readFileSync(info, 'utf8')).url;
    const verifier = crypto.randomBytes(32).toString('hex');
    const challenge = crypto.createHash('sha256').update(verifier).digest('hex');
    const state = crypto.randomBytes(16).toString('hex');
    const q = new URLSearchParams([
      ['client_id', 'orlank_migration_agent'], ['code_challenge', challenge], ['code_challenge_method', 's256'],
      ['device_description', 'file-migration-agent (PC-01)'], ['redirect_uri', 'orlank-file-migration-agent://auth-response'],
      ['response_type', 'code'], ['state', state], ['user_approved', 'true']]);
    const fragment = '/login?' + new URLSearchParams([['redirect_url', base + '/wg/authorize?' + q]]).toString();
    const loginURL = base + '/#' + fragment.replace(/[^A-Za-z0-9@\-_.~\/?=&+$,:;!()*]/g,
        c => '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));

    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
    const page = await browser.newPage();
    await page.goto(loginURL);
    await page.fill('#password', 'wrong');
    await page.click('#submit');
    await page.waitForFunction(() => document.getElementById('error').textContent !== '');
    await page.fill('#password', 'demo');
    await page.click('#submit');
    await page.waitForSelector('#approve');
    if (!(await page.textContent('main')).includes('file-migration-agent (PC-01)')) fail('device not shown');
    await page.click('#approve');
    await page.waitForSelector('#deep-link', { state: 'attached' });
    const link = new URL(await page.getAttribute('#deep-link', 'href'));
    if (link.protocol !== 'orlank-file-migration-agent:') fail('deep link scheme ' + link.protocol);
    if (link.searchParams.get('state') !== state) fail('state not carried');
    const code = link.searchParams.get('code');
    const basic = Buffer.from('orlank_migration_agent:' + (process.env.ORLANK_CLIENT_SECRET || 'OrlankDemo7Client2Secret9Local')).toString('base64');
    const res = await fetch(base + '/wg/token', {
      method: 'POST', headers: { Authorization: 'Basic ' + basic, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams([['code', code], ['code_verifier', verifier], ['grant_type', 'authorization_code']]).toString() });
    if (res.status !== 200) fail('code exchange answered ' + res.status);

    await page.goto(loginURL);
    await page.waitForSelector('#approve', { timeout: 10000 });
  } catch (e) {
    fail(e.stack || String(e));
  } finally {
    if (browser) await browser.close();
    svc.kill('SIGTERM');
  }
})();
