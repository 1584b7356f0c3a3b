// What the browser tests share: the provider's programs behind a lighttpd laid out
// by scripts/lighttpd-conf as scripts/serve lays it out, over a fresh data
// directory; a relying party on another loopback port; Debian's chromium driven
// by playwright-core. Both servers speak https only, with a certificate for
// 127.0.0.1 from a certificate authority made for the run, which the browser
// (through an NSS database in a home directory of its own) and the tests' own
// requests (through env.fetch) trust; nothing turns certificate checks off.
//   ZEB_BUILD_DIR   the build directory with the programs (default: build)
//   ZEB_CHROMIUM    the browser (default: /usr/bin/chromium)
//   ZEB_STORE       "postgresql": the stores are a database in a private cluster
//                   started for the run (scripts/pg-cluster); default: the files
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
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
const programs = ['/.well-known/openid-configuration=discovery', 'authorize', 'login', 'consent', 'account',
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

// A certificate authority for this run in dir (ca.pem) and a certificate for
// 127.0.0.1 that it signed (server.pem, server.key); the authority's key is
// deleted once it has signed. Returns the paths.
function makeCertificates(dir) {
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=zeb identity test authority',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
    '-keyout', file('ca.key'), '-out', file('ca.pem'));
  openssl('req', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', file('server.key'), '-out', file('server.csr'));
  writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem'));
  rmSync(file('ca.key'));
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

// A home directory for the browser whose NSS database trusts the authority ca,
// which is where chromium on Linux looks for the user's trusted authorities.
function browserHome(dir, ca) {
  const nssdb = path.join(dir, '.pki', 'nssdb');
  mkdirSync(nssdb, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${nssdb}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${nssdb}`, '-A', '-t', 'C,,', '-n', 'zeb identity test authority',
    '-i', ca]);
  return dir;
}

// fetch for the tests' own requests (openid-client's and jose's customFetch):
// https that trusts the run's authority ca and nothing else.
function fetchTrusting(ca) {
  return (url, { method = 'GET', headers, body, signal } = {}) => new Promise((resolve, reject) => {
    const data = body === undefined || body === null ? undefined : Buffer.from(String(body));
    const sent = { ...Object.fromEntries(new Headers(headers)), ...(data ? { 'content-length': data.length } : {}) };
    const req = https.request(url, { method, headers: sent, ca, signal }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(new Response([204, 304].includes(res.statusCode) ? null : Buffer.concat(chunks),
        { status: res.statusCode, headers: Object.entries(res.headers).flatMap(([k, v]) =>
          (Array.isArray(v) ? v : [v]).map((one) => [k, one])) })));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data);
  });
}

// With ZEB_STORE=postgresql: a private cluster in a directory of its own, a
// database in it with the schema made by identity-admin, and its connection
// string for the programs' store setting; null otherwise. stop() stops the cluster
// and removes it.
function startStore() {
  if (process.env.ZEB_STORE !== 'postgresql') return null;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'zeb-browser-pg-'));
  const cluster = path.join(source, 'scripts', 'pg-cluster');
  const stop = () => {
    execFileSync(cluster, ['stop', dir]);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const server = execFileSync(cluster, ['start', dir]).toString().trim();
    execFileSync('psql', ['-q', '-v', 'ON_ERROR_STOP=1', '-c', 'CREATE DATABASE zeb', server]);
    const conninfo = server.replace(/dbname=\S+/, 'dbname=zeb');
    execFileSync(path.join(build, 'identity-admin'), ['store', 'init'],
      { env: { ...process.env, IDENTITY_STORE: conninfo }, stdio: ['ignore', 'ignore', 'pipe'] });
    return { conninfo, stop };
  } catch (e) {
    stop();
    throw e;
  }
}

// Starts the provider, the relying party (every path answers with a small page)
// and the browser. Returns { base, rpBase, fetch, admin(args, input), browser,
// configure(members), anotherHost(), stop() }.
export async function start() {
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'zeb-browser-'));
  mkdirSync(artifacts, { recursive: true });
  const tls = makeCertificates(tmp);
  const served = programs.map((p) => p.replace(/[^=]+$/, (bin) => path.join(build, bin)));
  const store = startStore();
  const servers = [];
  // A lighttpd serving the programs from tmp/<name>/run over tmp/<name>/data on a
  // port of its own; its base_url is its own address unless issuer names another.
  const serve = async (name, issuer) => {
    const port = await freePort();
    const conf = execFileSync(path.join(source, 'scripts', 'lighttpd-conf'),
      ['--tls', tls.cert, tls.key, ...(store ? ['--store', store.conninfo] : []),
        ...(issuer ? ['--base-url', issuer] : []),
        path.join(tmp, name, 'run'), String(port), path.join(tmp, name, 'data'), ...served])
      .toString().trim();
    servers.push({ lighttpd: spawn('/usr/sbin/lighttpd', ['-D', '-f', conf], { stdio: 'ignore' }),
      data: path.join(tmp, name, 'data') });
    await waitForPort(port);
    return `https://127.0.0.1:${port}`;
  };
  const base = await serve('host');
  const rp = https.createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>Relying party</title><p>Back at the relying party.</p>');
  });
  await new Promise((resolve) => rp.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: process.env.ZEB_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: browserHome(path.join(tmp, 'home'), tls.ca) },
    // Playwright gives every launch a fresh user-data directory of its own.
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    base,
    rpBase: `https://127.0.0.1:${rp.address().port}`,
    fetch: fetchTrusting(readFileSync(tls.ca)),
    browser,
    // identity-admin with the served configuration; stdin carries passwords and secrets.
    admin: (args, input = '') => JSON.parse(execFileSync(path.join(build, 'identity-admin'), args,
      { cwd: path.join(tmp, 'host', 'run', 'cgi-bin'), input })),
    // Sets members of the served config.json; the programs read it at every request.
    configure: (members) => {
      const file = path.join(tmp, 'host', 'run', 'cgi-bin', 'config.json');
      writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), ...members }, null, 4));
    },
    // Another web host of the same provider: a lighttpd with a serving directory
    // and a data directory of its own, on the same store (with postgresql, the
    // same database) and with the same issuer. Returns its address.
    anotherHost: () => serve(`host${servers.length + 1}`, base),
    stop: async () => {
      await browser.close();
      rp.close();
      for (const { lighttpd } of servers) lighttpd.kill('SIGTERM');
      store?.stop();
      // On the database, a host's data directory holds its log and nothing a
      // request needs.
      const left = store ? servers.flatMap(({ data }) => readdirSync(data).filter((f) => f !== 'server.log')) : [];
      rmSync(tmp, { recursive: true, force: true });
      assert.deepEqual(left, [], 'files in a data directory on the database');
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

// Posts every form of the page that leads to path (on base) from a page of origin,
// with its fields and even the browser's own anti-forgery token: with origin the
// relying party's (the same site on another port, so the browser's cookies go
// along), only the origin tells such a post apart. Checks that each is refused,
// and returns the forms' fields as [name, value] lists.
export async function postFormsFromElsewhere(page, origin, base, path) {
  const forms = await page.locator(`form[action="${path}"]`).evaluateAll((all) =>
    all.map((f) => [...new FormData(f)].map(([k, v]) => [k, v || 'x'])));
  for (const fields of forms) {
    const inputs = fields.map(([k, v]) => `<input name="${k}" value="${v}">`).join('');
    await page.route(`${origin}/attack`, (route) => route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: `<!DOCTYPE html><form method="post" action="${base}${path}">${inputs}<button>Win</button></form>`,
    }));
    await page.goto(`${origin}/attack`);
    const [answer] = await Promise.all([page.waitForResponse(`${base}${path}`),
      page.getByRole('button', { name: 'Win' }).click()]);
    assert.equal(answer.status(), 403, JSON.stringify(fields));
    await page.getByRole('heading', { name: 'Request refused' }).waitFor();
    await page.unroute(`${origin}/attack`);
  }
  return forms;
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}
