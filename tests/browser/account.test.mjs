// The account page in a real browser: one browser ends another's session (whose
// refresh token, obtained by openid-client through a real code flow, then fails at
// /token), withdrawing a consent makes the next authorization ask again, and every
// form of the page posted from another origin is refused. Screenshots of the page
// (desktop and phone) are kept in <build>/browser-artifacts/.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as oidc from 'openid-client';

import * as harness from './harness.mjs';

const { phone, shot, signIn } = harness;
const password = 'an account page password';
let env, config;

const newPage = (t, options) => harness.newPage(env.browser, t, options);

before(async () => {
  env = await harness.start();
  env.admin(['users', 'create', '--username', 'alice'], `${password}\n`);
  const created = env.admin(['clients', 'create', '--name', 'Example App', '--redirect-uri',
    `${env.rpBase}/cb`, '--scopes', 'openid profile offline_access']);
  config = await oidc.discovery(new URL(env.base), created.client_id, undefined,
    oidc.ClientSecretBasic(created.client_secret), { [oidc.customFetch]: env.fetch });
});

after(async () => {
  await env?.stop();
});

// Sends the browser through an authorization (signing alice in when asked, and
// allowing when asked) and returns the library's tokens.
async function authorize(page) {
  const verifier = oidc.randomPKCECodeVerifier();
  const state = oidc.randomState();
  await page.goto(oidc.buildAuthorizationUrl(config, {
    redirect_uri: `${env.rpBase}/cb`, scope: 'openid offline_access', state,
    code_challenge: await oidc.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
  }).href);
  if (await page.getByRole('heading', { name: 'Sign in' }).isVisible()) {
    await signIn(page, 'alice', password);
    await page.waitForURL((u) => u.pathname !== '/login');
  }
  if (new URL(page.url()).origin === env.base) await page.getByRole('button', { name: 'Allow' }).click();
  const back = await harness.landedAt(page, env.rpBase, '/cb');
  return oidc.authorizationCodeGrant(config, back, { pkceCodeVerifier: verifier, expectedState: state });
}

// The account page, signing alice in on the way when this browser is not.
async function account(page) {
  await page.goto(`${env.base}/account`);
  if (new URL(page.url()).pathname === '/login') {
    await signIn(page, 'alice', password);
    await page.waitForURL(`${env.base}/account`);
  }
  await page.getByRole('heading', { name: 'Your account' }).waitFor();
}

async function refused(promise) {
  try {
    await promise;
  } catch (e) {
    return e.error ?? e.code;
  }
  return 'not refused';
}

test('one browser signs another out; that browser\'s refresh token then fails at /token', async (t) => {
  const other = await newPage(t);
  const tokens = await authorize(other);
  assert.ok(tokens.refresh_token);
  const page = await newPage(t);
  await account(page);
  const sessions = page.locator('section[aria-labelledby="sessions"] li');
  assert.equal(await sessions.count(), 2);
  assert.equal(await sessions.filter({ hasText: 'This browser' }).count(), 1);
  await shot(page, 'account-desktop');
  await sessions.filter({ hasNotText: 'This browser' }).getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('status').filter({ hasText: 'The session was signed out.' }).waitFor();
  assert.equal(await sessions.count(), 1);
  assert.equal(await refused(oidc.refreshTokenGrant(config, tokens.refresh_token)), 'invalid_grant');
  await other.goto(`${env.base}/account`);
  await other.getByRole('heading', { name: 'Sign in' }).waitFor();
});

test('withdrawing a consent makes the next authorization ask for it again', async (t) => {
  const page = await newPage(t);
  await authorize(page);
  await account(page);
  const app = page.locator('section[aria-labelledby="apps"] li', { hasText: 'Example App' });
  await app.getByRole('button', { name: 'Withdraw' }).click();
  await page.getByRole('status').filter({ hasText: 'access was withdrawn' }).waitFor();
  assert.equal(await app.count(), 0);
  const verifier = oidc.randomPKCECodeVerifier();
  await page.goto(oidc.buildAuthorizationUrl(config, {
    redirect_uri: `${env.rpBase}/cb`, scope: 'openid', state: oidc.randomState(),
    code_challenge: await oidc.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
  }).href);
  await page.getByRole('heading', { name: 'Allow access?' }).waitFor();
});

// A page of the relying party's origin (the same site on another port, so the
// browser's cookies go along) posts each form of the account page with its fields
// and even the browser's own anti-forgery token: only the origin tells it apart.
test('every form of the account page posted from another origin is refused', async (t) => {
  const page = await newPage(t);
  await authorize(page);
  await account(page);
  const forms = await harness.postFormsFromElsewhere(page, env.rpBase, env.base, '/account');
  const actions = new Set(forms.map((f) => Object.fromEntries(f).action));
  assert.deepEqual([...actions].sort(), ['end', 'mfa-add', 'others', 'password', 'withdraw']);
  await account(page);
  assert.equal(await page.locator('section[aria-labelledby="apps"] li', { hasText: 'Example App' }).count(), 1);
  await page.getByRole('heading', { name: 'Where you are signed in' }).waitFor();
});

test('on a phone, by keyboard: Tab reaches every field and button of the page', async (t) => {
  const page = await newPage(t, phone);
  await account(page);
  await shot(page, 'account-phone');
  const reached = [];
  while (reached.at(-1) !== 'Change password' && reached.length < 40) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement.textContent || document.activeElement.id));
  }
  assert.equal(reached[0], 'Sign out');
  assert.deepEqual(reached.slice(-4), ['current', 'new', 'confirm', 'Change password']);
  for (const name of ['Sign out everywhere else', 'Withdraw']) assert.ok(reached.includes(name), name);
});
