// Long values and one-use hand-overs in a real browser: a request whose state and
// nonce are as long as the provider takes them (2047 bytes each), or of a length
// where addresses and headers are most crowded, signs in, is allowed and comes
// back byte for byte, and its code redeems at /token; a consent
// answered once cannot be answered again; a request that repeats its client gets
// the error page. Screenshots in <build>/browser-artifacts/.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';

import * as jose from 'jose';

import * as harness from './harness.mjs';

const password = 'long values password';
let env, clientId;
// The ID token of the long request, for the test of its nonce.
let longRequest;

before(async () => {
  env = await harness.start();
  env.admin(['users', 'create', '--username', 'dora'], `${password}\n`);
  clientId = env.admin(['clients', 'create', '--name', 'Long Values App', '--public',
    '--redirect-uri', `${env.rpBase}/cb`]).client_id;
});

after(async () => {
  await env?.stop();
});

// An authorization request of this client with the given state and nonce.
function request(state, nonce, extra = {}) {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL(`${env.base}/authorize`);
  url.search = new URLSearchParams({
    client_id: clientId, redirect_uri: `${env.rpBase}/cb`, response_type: 'code', scope: 'openid profile',
    state, nonce, code_challenge: createHash('sha256').update(verifier).digest('base64url'),
    code_challenge_method: 'S256', ...extra,
  });
  return { url: url.href, state, nonce, verifier };
}

// A value of length bytes (2047: the longest the provider carries), base64url and more.
function longValue(seed, length) {
  return (seed + randomBytes(2000).toString('base64url') + '-._~').repeat(2).slice(0, length);
}

test('a 2047-byte state and nonce sign in, are allowed and come back whole', async (t) => {
  const page = await harness.newPage(env.browser, t);
  const req = request(longValue('state:', 2047), longValue('nonce:', 2047));
  await page.goto(req.url);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await harness.signIn(page, 'dora', password);
  await page.getByRole('heading', { name: 'Allow access?' }).waitFor();
  await harness.shot(page, 'consent-long-request');
  await page.getByRole('button', { name: 'Allow' }).click();
  const back = Object.fromEntries((await harness.landedAt(page, env.rpBase, '/cb')).searchParams);
  assert.deepEqual(Object.keys(back).sort(), ['code', 'iss', 'state']);
  assert.equal(back.state, req.state);

  const answer = await env.fetch(`${env.base}/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ grant_type: 'authorization_code', code: back.code, client_id: clientId,
      redirect_uri: `${env.rpBase}/cb`, code_verifier: req.verifier }),
  });
  assert.equal(answer.status, 200);
  const tokens = await answer.json();
  const { payload } = await jose.jwtVerify(tokens.id_token,
    jose.createRemoteJWKSet(new URL(`${env.base}/jwks`), { [jose.customFetch]: env.fetch }), { issuer: env.base, audience: clientId });
  longRequest = { nonce: req.nonce, idToken: payload };
});

// Between about 1300 and 1400 bytes each, the sign-in page's address and the next
// sealed one are both just under 4 KiB: a Referer carrying the whole address (which
// the browser drops only past 4 KiB) would take the request past the web server's
// 8 KiB of headers.
test('a state and nonce of 1280 to 1440 bytes reach the consent page', async (t) => {
  for (let length = 1280; length <= 1440; length += 20) {
    const page = await harness.newPage(env.browser, t);
    await page.goto(request(longValue('state:', length), longValue('nonce:', length), { prompt: 'consent' }).url);
    await harness.signIn(page, 'dora', password);
    await page.getByRole('heading', { name: 'Allow access?' }).waitFor();
    await page.close();
  }
});

test('the ID token of a 2047-byte nonce carries it whole (needs the code record to keep the nonce whole)', () => {
  assert.ok(longRequest, 'the long request came back');
  assert.equal(longRequest.idToken.nonce, longRequest.nonce);
});

test('a consent page is answered once', async (t) => {
  const page = await harness.newPage(env.browser, t);
  await page.goto(request('once', 'n-once', { prompt: 'consent' }).url);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await harness.signIn(page, 'dora', password);
  await page.getByRole('heading', { name: 'Allow access?' }).waitFor();
  const form = {};
  for (const name of ['csrf', 'pending']) {
    form[name] = await page.locator(`input[name="${name}"]`).getAttribute('value');
  }
  await page.getByRole('button', { name: 'Allow' }).click();
  assert.ok((await harness.landedAt(page, env.rpBase, '/cb')).searchParams.get('code'));
  // The same answer again, from this browser and with its cookies.
  const cookie = (await page.context().cookies(env.base)).map((c) => `${c.name}=${c.value}`).join('; ');
  const again = await env.fetch(`${env.base}/consent`, {
    method: 'POST',
    headers: { Origin: env.base, Cookie: cookie, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ ...form, decision: 'allow' }),
  });
  assert.equal(again.status, 403);
  assert.match(await again.text(), /this page was already answered/);
});

test('a request naming its client twice gets the error page', async (t) => {
  const page = await harness.newPage(env.browser, t);
  const answer = await page.goto(`${request('s', 'n').url}&client_id=${clientId}`);
  assert.equal(answer.status(), 400);
  await page.getByRole('heading', { name: 'Invalid request' }).waitFor();
  assert.equal(answer.headers()['referrer-policy'], 'strict-origin');
  await harness.shot(page, 'error-repeated-client');
});
