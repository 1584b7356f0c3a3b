// Two web hosts, one issuer: two lighttpd servers on two ports, each with a serving
// directory and a data directory of its own (scripts/lighttpd-conf twice), over one
// database and with the same base_url. A sign-in goes from one host to the other
// step by step, and a code or a refresh token presented to both at once has exactly
// one winner. Only with ZEB_STORE=postgresql: the files of one data directory
// cannot serve two hosts.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';

import * as jose from 'jose';

import * as harness from './harness.mjs';

const skip = process.env.ZEB_STORE !== 'postgresql' && 'several hosts share a database: ZEB_STORE=postgresql';
const password = 'two hosts, one database';
let env, hosts, client;

before(async () => {
  if (skip) return;
  env = await harness.start();
  hosts = [env.base, await env.anotherHost()];
  for (const name of ['alice', 'bob']) env.admin(['users', 'create', '--username', name], `${password}\n`);
  client = env.admin(['clients', 'create', '--name', 'Example Shop', '--redirect-uri', `${env.rpBase}/cb`,
    '--scopes', 'openid profile offline_access']);
  env.admin(['clients', 'add-redirect-uri', '--id', client.client_id, '--redirect-uri', `${env.rpBase}/bye`]);
});

after(async () => {
  await env?.stop();
});

// Sends the browser through an authorization at host (signing in as signInAs and
// allowing, when given) and returns what the relying party needs to redeem the code,
// or the error the browser came back with.
async function authorize(page, host, { signInAs, prompt } = {}) {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL(`${host}/authorize`);
  url.search = new URLSearchParams({
    client_id: client.client_id, redirect_uri: `${env.rpBase}/cb`, response_type: 'code',
    scope: 'openid profile offline_access', state: 'st', nonce: 'n',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'), code_challenge_method: 'S256',
    ...(prompt ? { prompt } : {}),
  });
  await page.goto(url.href);
  if (signInAs) {
    await harness.signIn(page, signInAs, password);
    await page.getByRole('button', { name: 'Allow' }).click();
  }
  const back = Object.fromEntries((await harness.landedAt(page, env.rpBase, '/cb')).searchParams);
  assert.equal(back.iss, env.base);
  return back.error ? { error: back.error } : { code: back.code, verifier };
}

// A grant at host's /token as the confidential client: { status, body }.
async function grant(host, params) {
  const basic = Buffer.from(`${encodeURIComponent(client.client_id)}:${encodeURIComponent(client.client_secret)}`);
  const res = await env.fetch(`${host}/token`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', authorization: `Basic ${basic.toString('base64')}` },
    body: new URLSearchParams(params).toString(),
  });
  return { status: res.status, body: await res.json() };
}

const redeem = (host, { code, verifier }) => grant(host, {
  grant_type: 'authorization_code', code, redirect_uri: `${env.rpBase}/cb`, code_verifier: verifier,
});
const refresh = (host, token) => grant(host, { grant_type: 'refresh_token', refresh_token: token });

// One request sent to both hosts at once: the tokens of the answers that issued
// some; every other answer refuses with invalid_grant.
async function both(send) {
  const answers = await Promise.all(hosts.map(send));
  const refused = answers.filter((a) => a.status !== 200);
  assert.deepEqual(refused.map((a) => [a.status, a.body.error]), refused.map(() => [400, 'invalid_grant']),
    JSON.stringify(answers));
  return answers.filter((a) => a.status === 200).map((a) => a.body);
}

test('sign in on one host, redeem on the other, refresh on the first, sign out on the other', { skip }, async (t) => {
  const page = await harness.newPage(env.browser, t);
  const issued = await redeem(hosts[1], await authorize(page, hosts[0], { signInAs: 'alice' }));
  assert.equal(issued.status, 200, JSON.stringify(issued.body));

  // The keys are the database's: both hosts serve the same key set, and the ID token
  // signed on the second verifies against either.
  const sets = await Promise.all(hosts.map(async (h) => (await env.fetch(`${h}/jwks`)).json()));
  assert.deepEqual(sets[1], sets[0]);
  for (const h of hosts) {
    const { payload } = await jose.jwtVerify(issued.body.id_token,
      jose.createRemoteJWKSet(new URL(`${h}/jwks`), { [jose.customFetch]: env.fetch }),
      { issuer: env.base, audience: client.client_id });
    assert.equal(payload.preferred_username, 'alice');
  }

  const refreshed = await refresh(hosts[0], issued.body.refresh_token);
  assert.equal(refreshed.status, 200, JSON.stringify(refreshed.body));

  const logout = new URL(`${hosts[1]}/end_session`);
  logout.search = new URLSearchParams({ id_token_hint: issued.body.id_token,
    post_logout_redirect_uri: `${env.rpBase}/bye`, state: 'bye' });
  await page.goto(logout.href);
  const bye = await harness.landedAt(page, env.rpBase, '/bye');
  assert.deepEqual(Object.fromEntries(bye.searchParams), { state: 'bye', iss: env.base });

  // The session ended for both hosts, and so did the refresh token.
  for (const h of hosts) {
    assert.deepEqual(await authorize(page, h, { prompt: 'none' }), { error: 'login_required' });
    const refused = await refresh(h, refreshed.body.refresh_token);
    assert.deepEqual([refused.status, refused.body.error], [400, 'invalid_grant']);
  }
});

test('a refresh token presented to both hosts at once has exactly one winner, a code never two', { skip }, async (t) => {
  const page = await harness.newPage(env.browser, t);
  await authorize(page, hosts[0], { signInAs: 'bob' });
  for (let round = 0; round < 5; round++) {
    await t.test(`round ${round + 1}`, async () => {
      const host = hosts[round % 2];
      // A code presented twice ends what its first redemption issued; when the second
      // comes before the first has its refresh token, the first is refused too. Never
      // two grants, and nothing issued outlives the race.
      const authorized = await authorize(page, host, { prompt: 'none' });
      const granted = await both((h) => redeem(h, authorized));
      assert.ok(granted.length <= 1);
      for (const g of granted) assert.equal((await refresh(host, g.refresh_token)).body.error, 'invalid_grant');

      const fresh = await redeem(host, await authorize(page, host, { prompt: 'none' }));
      const rotated = await both((h) => refresh(h, fresh.body.refresh_token));
      assert.equal(rotated.length, 1);
      // The losing presentation was a reuse: the family, the winner's successor too, is gone.
      assert.equal((await refresh(host, rotated[0].refresh_token)).body.error, 'invalid_grant');
    });
  }
});
