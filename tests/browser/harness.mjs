// What the browser tests share: the provider's programs behind a lighttpd laid out
// by scripts/lighttpd-conf as scripts/serve lays it out, over a fresh data
// directory; a relying party on another loopback port; Debian's chromium driven
// by playwright-core.
//   ZEB_BUILD_DIR   the build directory with the programs (default: build)
//   ZEB_CHROMIUM    the browser (default: /usr/bin/chromium)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const source = fileURLToPath(new URL('../..', import.meta.url));
export const build = path.resolve(source, process.env.ZEB_BUILD_DIR || 'build');
export const artifacts = path.join(build, 'browser-artifacts');
export const desktop = { viewport: { width: 1280, height: 800 } };
export const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };

// Every program of the provider, served at /<name> (the discovery document at its
// well-known path).
const programs = ['/.well-known/openid-configuration=discovery', 'authorize', 'login', 'consent',
  'token', 'userinfo', 'revoke', 'introspect', 'end_session', 'jwks'];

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

// Starts the provider, the relying party (every path answers with a small page)
// and the browser. Returns { base, rpBase, admin(args, input), browser, stop() }.
export async function start() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'zeb-browser-'));
  mkdirSync(artifacts, { recursive: true });
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const served = programs.map((p) => p.replace(/[^=]+$/, (bin) => path.join(build, bin)));
  const conf = execFileSync(path.join(source, 'scripts', 'lighttpd-conf'),
    [path.join(tmp, 'run'), String(port), path.join(tmp, 'data'), ...served]).toString().trim();
  const lighttpd = spawn('/usr/sbin/lighttpd', ['-D', '-f', conf], { stdio: 'ignore' });
  const rp = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>Relying party</title><p>Back at the relying party.</p>');
  });
  await new Promise((resolve) => rp.listen(0, '127.0.0.1', resolve));
  await waitForPort(port);
  const browser = await chromium.launch({
    executablePath: process.env.ZEB_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Playwright gives every launch a fresh user-data directory of its own.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    base,
    rpBase: `http://127.0.0.1:${rp.address().port}`,
    browser,
    // identity-admin with the served configuration; stdin carries passwords and secrets.
    admin: (args, input = '') => JSON.parse(execFileSync(path.join(build, 'identity-admin'), args,
      { cwd: path.join(tmp, 'run', 'cgi-bin'), input })),
    // Sets members of the served config.json; the programs read it at every request.
    configure: (members) => {
      const file = path.join(tmp, 'run', 'cgi-bin', 'config.json');
      writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), ...members }, null, 4));
    },
    stop: async () => {
      await browser.close();
      rp.close();
      lighttpd.kill('SIGTERM');
      rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// A new browser context (its own cookies) with one page; fails the test on any
// console error (a Content-Security-Policy violation shows there) and on any
// failed load of what a page uses (the statuses of the pages themselves are the
// tests' to check).
export async function newPage(browser, t, options = desktop) {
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

export async function signIn(page, username, password) {
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// The URL of the relying party's page at pathname, once the browser is there.
export async function landedAt(page, rpBase, pathname) {
  await page.waitForURL((u) => u.origin === rpBase && u.pathname === pathname);
  return new URL(page.url());
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}
