// The sign-in pages in a real browser: Debian's chromium, driven by playwright-core,
// through a lighttpd laid out by scripts/lighttpd-conf as scripts/serve lays it out,
// over a fresh data directory. The relying party is a small HTTP server on another
// loopback port. Screenshots of the sign-in and consent pages (desktop and phone)
// are kept in <build>/browser-artifacts/.
//   ZEB_BUILD_DIR   the build directory with the programs (default: build)
//   ZEB_CHROMIUM    the browser (default: /usr/bin/chromium)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as jose from 'jose';
import * as oidc from 'openid-client';
import { chromium } from 'playwright-core';

const source = fileURLToPath(new URL('../..', import.meta.url));
const build = path.resolve(source, process.env.ZEB_BUILD_DIR || 'build');
const artifacts = path.join(build, 'browser-artifacts');
const desktop = { viewport: { width: 1280, height: 800 } };
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const password = 'correct horse battery staple';

let tmp, lighttpd, rp, browser;
let base, rpBase, admin, oidcConfig;
const users = {};
let clientId;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 500; i++) {
    const open = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); resolve(true); });
      c.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`nothing answers on port ${port}`);
}

// identity-admin with the served configuration; stdin carries passwords and secrets.
function identityAdmin(args, input = '') {
  return JSON.parse(execFileSync(admin, args, { cwd: path.join(tmp, 'run', 'cgi-bin'), input }));
}

function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

// An authorization request for the relying party's /cb, built by openid-client from
// the discovery document.
function authorizeUrl(extra = {}) {
  const p = pkce();
  const state = randomBytes(12).toString('base64url');
  const nonce = randomBytes(12).toString('base64url');
  const url = oidc.buildAuthorizationUrl(oidcConfig, {
    redirect_uri: `${rpBase}/cb`,
    scope: 'openid profile',
    state,
    nonce,
    code_challenge: p.challenge,
    code_challenge_method: 'S256',
    ...extra,
  });
  return { url: url.href, state, nonce, verifier: p.verifier };
}

// The parameters of the relying party's page the browser is on, once it is there.
async function landedAt(page, pathname) {
  await page.waitForURL((u) => u.origin === rpBase && u.pathname === pathname);
  return Object.fromEntries(new URL(page.url()).searchParams);
}

async function signIn(page, username, pw) {
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Password').fill(pw);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// A new browser context (its own cookies) with one page; fails the test on any
// console error (a Content-Security-Policy violation shows there) and on any
// failed load of what a page uses (the statuses of the pages themselves are the
// tests' to check).
async function newPage(t, options = desktop) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && r.request().resourceType() !== 'document') errors.push(`${r.status()} ${r.url()}`);
  });
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'console errors');
  });
  return page;
}

before(async () => {
  tmp = mkdtempSync(path.join(os.tmpdir(), 'zeb-browser-'));
  mkdirSync(artifacts, { recursive: true });
  for (const f of readdirSync(artifacts)) if (f.endsWith('.png')) rmSync(path.join(artifacts, f));
  admin = path.join(build, 'identity-admin');

  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const programs = ['end_session', 'jwks', '/.well-known/openid-configuration=discovery', 'authorize',
    'login', 'consent'].map((p) => p.replace(/[^=]+$/, (bin) => path.join(build, bin)));
  const conf = execFileSync(path.join(source, 'scripts', 'lighttpd-conf'),
    [path.join(tmp, 'run'), String(port), path.join(tmp, 'data'), ...programs]).toString().trim();
  lighttpd = spawn('/usr/sbin/lighttpd', ['-D', '-f', conf], { stdio: 'ignore' });

  // The relying party: every path answers with a small page.
  rp = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>Relying party</title><p>Back at the relying party.</p>');
  });
  await new Promise((resolve) => rp.listen(0, '127.0.0.1', resolve));
  rpBase = `http://127.0.0.1:${rp.address().port}`;
  await waitForPort(port);

  for (const name of ['alice', 'bob', 'carol']) {
    users[name] = identityAdmin(['users', 'create', '--username', name], `${password}\n`).id;
  }
  clientId = identityAdmin(['clients', 'create', '--name', 'Example Shop', '--public',
    '--redirect-uri', `${rpBase}/cb`]).client_id;
  identityAdmin(['clients', 'add-redirect-uri', '--id', clientId, '--redirect-uri', `${rpBase}/bye`]);

  // The discovery document, read and checked by an independent client library.
  oidcConfig = await oidc.discovery(new URL(base), clientId, undefined, oidc.None(),
    { execute: [oidc.allowInsecureRequests] });

  browser = await chromium.launch({
    executablePath: process.env.ZEB_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh user-data directory of its own.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  rp?.close();
  lighttpd?.kill('SIGTERM');
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('sign in, allow, and come back with a code; sign out and come back again', async (t) => {
  const page = await newPage(t);
  const req = authorizeUrl();
  await page.goto(req.url);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.match(await page.locator('main').innerText(), /to continue to Example Shop/);
  // The stylesheet is served and allowed by the page's policy.
  const button = page.getByRole('button', { name: 'Sign in' });
  assert.equal(await button.evaluate((b) => getComputedStyle(b).backgroundColor), 'rgb(31, 95, 191)');
  await shot(page, 'signin-desktop');
  await signIn(page, 'alice', password);
  await page.getByRole('heading', { name: 'Allow access?' }).waitFor();
  await shot(page, 'consent-desktop');
  await page.getByRole('button', { name: 'Allow' }).click();
  const back = await landedAt(page, '/cb');
  assert.deepEqual(Object.keys(back).sort(), ['code', 'iss', 'state']);
  assert.equal(back.state, req.state);
  assert.equal(back.iss, base);

  // The code is alice's for this client and request, bound to the PKCE verifier.
  const redeemed = identityAdmin(['codes', 'redeem', '--client-id', clientId,
    '--redirect-uri', `${rpBase}/cb`, '--verifier'], `${back.code}\n${req.verifier}\n`);
  assert.equal(redeemed.user_id, users.alice);
  assert.equal(redeemed.scope, 'openid profile');
  assert.equal(redeemed.nonce, req.nonce);

  // The ID token that the relying party holds, checked against the served key set.
  const { token } = identityAdmin(['tokens', 'mint-id', '--v2', '--sub', users.alice, '--aud', clientId,
    '--username', 'alice']);
  const { payload } = await jose.jwtVerify(token, jose.createRemoteJWKSet(new URL(`${base}/jwks`)),
    { issuer: base, audience: clientId });
  assert.equal(payload.sub, users.alice);

  const logout = new URL(`${base}/end_session`);
  logout.search = new URLSearchParams({ id_token_hint: token, post_logout_redirect_uri: `${rpBase}/bye`,
    state: 'bye-state' });
  await page.goto(logout.href);
  assert.deepEqual(await landedAt(page, '/bye'), { state: 'bye-state', iss: base });

  // The session is gone: a silent request now needs a sign-in.
  await page.goto(authorizeUrl({ prompt: 'none' }).url);
  assert.equal((await landedAt(page, '/cb')).error, 'login_required');
});

test('a wrong password three times locks the account, even for the right one', async (t) => {
  const page = await newPage(t);
  await page.goto(authorizeUrl().url);
  const alert = page.getByRole('alert');
  const locked = /Account temporarily locked after repeated failures\. Try again in \d+ s\./;
  for (let i = 1; i <= 3; i++) {
    const [answer] = await Promise.all([page.waitForResponse(`${base}/login`),
      signIn(page, 'bob', 'not the password')]);
    const text = await alert.innerText();
    assert.match(text, /^Sign-in failed: wrong username or password\./);
    assert.equal(locked.test(text), i === 3, text);
    assert.equal(answer.status(), i === 3 ? 429 : 200);
  }
  await shot(page, 'signin-locked-desktop');
  const [answer] = await Promise.all([page.waitForResponse(`${base}/login`), signIn(page, 'bob', password)]);
  assert.equal(answer.status(), 429);
  assert.match(await alert.innerText(), new RegExp(`^${locked.source}$`));
});

// A page of another origin posts the sign-in form with the right password and even
// the browser's own anti-forgery token (as if it had leaked). evil.test is another
// site, so the browser keeps its SameSite cookies back; the relying party's origin
// is the same site on another port, so the cookies go along and only the origin
// tells the post apart.
for (const attacker of ['http://evil.test', 'rp']) {
  test(`a sign-in form posted from ${attacker === 'rp' ? 'another port of the same host' : attacker} is refused`,
    async (t) => {
      const page = await newPage(t);
      await page.goto(authorizeUrl().url);
      const csrf = await page.locator('input[name="csrf"]').getAttribute('value');
      const pending = await page.locator('input[name="pending"]').getAttribute('value');
      const origin = attacker === 'rp' ? rpBase : attacker;
      await page.route(`${origin}/attack`, (route) => route.fulfill({
        contentType: 'text/html; charset=utf-8',
        body: `<!DOCTYPE html><form method="post" action="${base}/login">
          <input name="csrf" value="${csrf}"><input name="pending" value="${pending}">
          <input name="username" value="alice"><input name="password" value="${password}">
          <button>Win a prize</button></form>`,
      }));
      await page.goto(`${origin}/attack`);
      const [answer] = await Promise.all([
        page.waitForResponse(`${base}/login`),
        page.getByRole('button', { name: 'Win a prize' }).click(),
      ]);
      assert.equal(answer.status(), 403);
      await page.getByRole('heading', { name: 'Request refused' }).waitFor();
      const cookies = await page.context().cookies(base);
      assert.ok(!cookies.some((c) => c.name === 'id_session'), 'no session was opened');
    });
}

test('prompt=none without a session comes back with login_required', async (t) => {
  const page = await newPage(t);
  const req = authorizeUrl({ prompt: 'none' });
  await page.goto(req.url);
  assert.deepEqual(await landedAt(page, '/cb'), {
    error: 'login_required', error_description: 'the user is not signed in', state: req.state, iss: base,
  });
});

test('by keyboard alone on a phone: Tab reaches username, password, Sign in; Deny comes back with access_denied',
  async (t) => {
    const page = await newPage(t, phone);
    const req = authorizeUrl();
    await page.goto(req.url);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await shot(page, 'signin-phone');
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      return e.id || e.textContent;
    });
    const order = [];
    for (const text of ['carol', password, null]) {
      await page.keyboard.press('Tab');
      order.push(await focused());
      if (text) await page.keyboard.type(text);
    }
    assert.deepEqual(order, ['username', 'password', 'Sign in']);
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Allow access?' }).waitFor();
    await shot(page, 'consent-phone');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Deny');
    await page.keyboard.press('Enter');
    assert.deepEqual(await landedAt(page, '/cb'), {
      error: 'access_denied', error_description: 'the user denied the request', state: req.state, iss: base,
    });
  });
