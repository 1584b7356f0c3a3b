// The sign-in pages in a real browser: Debian's chromium, driven by playwright-core,
// through lighttpd over https and a fresh data directory (tests/browser/harness.mjs).
// The relying party is a small https server on another loopback port. Screenshots of the
// sign-in and consent pages (desktop and phone) are kept in
// <build>/browser-artifacts/.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';

import * as jose from 'jose';
import * as oidc from 'openid-client';

import * as harness from './harness.mjs';

const { phone, shot, signIn } = harness;
const password = 'correct horse battery staple';

let env, base, rpBase, oidcConfig, clientId;
const users = {};

const identityAdmin = (args, input) => env.admin(args, input);
const newPage = (t, options) => harness.newPage(env.browser, t, options);
// The parameters of the relying party's page the browser is on, once it is there.
const landedAt = async (page, pathname) =>
  Object.fromEntries((await harness.landedAt(page, rpBase, pathname)).searchParams);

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

before(async () => {
  env = await harness.start();
  ({ base, rpBase } = env);
  for (const name of ['alice', 'bob', 'carol']) {
    users[name] = identityAdmin(['users', 'create', '--username', name], `${password}\n`).id;
  }
  clientId = identityAdmin(['clients', 'create', '--name', 'Example Shop', '--public',
    '--redirect-uri', `${rpBase}/cb`]).client_id;
  identityAdmin(['clients', 'add-redirect-uri', '--id', clientId, '--redirect-uri', `${rpBase}/bye`]);

  // The discovery document, read and checked by an independent client library.
  oidcConfig = await oidc.discovery(new URL(base), clientId, undefined, oidc.None(),
    { [oidc.customFetch]: env.fetch });
});

after(async () => {
  await env?.stop();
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
  const { payload } = await jose.jwtVerify(token, jose.createRemoteJWKSet(new URL(`${base}/jwks`),
    { [jose.customFetch]: env.fetch }),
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
      // Under https the session cookie may carry a name prefix (__Host-).
      assert.ok(!cookies.some((c) => c.name.endsWith('id_session')), 'no session was opened');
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
