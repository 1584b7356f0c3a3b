// A relying party that nobody here wrote: the certified client library
// openid-client, with chromium doing the browser's part, goes through the whole
// life of a sign-in against the provider served by lighttpd over https, once as a
// confidential client (client_secret_basic) and once as a public one (PKCE only).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import * as oidc from 'openid-client';

import * as harness from './harness.mjs';

const password = 'a relying party password';
let env;

before(async () => {
  env = await harness.start();
});

after(async () => {
  await env?.stop();
});

// The error code of a refused grant or call: the body's, or the one of the
// WWW-Authenticate challenge.
async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    return e.error ?? e.cause?.[0]?.parameters?.error ?? e.code;
  }
  return 'not refused';
}

// Sends the browser through an authorization with prompt (may be undefined) and
// returns the library's tokens for it.
async function authorize(config, page, { prompt, signInAs } = {}) {
  const verifier = oidc.randomPKCECodeVerifier();
  const state = oidc.randomState();
  const nonce = oidc.randomNonce();
  const url = oidc.buildAuthorizationUrl(config, {
    redirect_uri: `${env.rpBase}/cb`,
    scope: 'openid profile email offline_access',
    state,
    nonce,
    code_challenge: await oidc.calculatePKCECodeChallenge(verifier),
    code_challenge_method: 'S256',
    ...(prompt ? { prompt } : {}),
  });
  await page.goto(url.href);
  if (signInAs) {
    await harness.signIn(page, signInAs, password);
    await page.getByRole('button', { name: 'Allow' }).click();
  }
  const back = await harness.landedAt(page, env.rpBase, '/cb');
  // The library checks iss, state, nonce, the PKCE verifier and, with
  // non-repudiation checks on, the ID token's signature through jwks_uri.
  return oidc.authorizationCodeGrant(config, back, {
    pkceCodeVerifier: verifier, expectedState: state, expectedNonce: nonce, idTokenExpected: true,
  });
}

for (const kind of ['confidential', 'public']) {
  test(`the whole flow for a ${kind} client`, async (t) => {
    const username = `${kind}-user`;
    const user = env.admin(['users', 'create', '--username', username, '--email', `${username}@example.test`],
      `${password}\n`).id;
    const created = env.admin(['clients', 'create', '--name', `A ${kind} app`, '--redirect-uri',
      `${env.rpBase}/cb`, '--scopes', 'openid profile email offline_access',
      ...(kind === 'public' ? ['--public'] : [])]);
    env.admin(['clients', 'add-redirect-uri', '--id', created.client_id, '--redirect-uri', `${env.rpBase}/bye`]);
    const auth = kind === 'public' ? oidc.None() : oidc.ClientSecretBasic(created.client_secret);
    // 1. Discovery.
    const config = await oidc.discovery(new URL(env.base), created.client_id, undefined, auth,
      { [oidc.customFetch]: env.fetch, execute: [oidc.enableNonRepudiationChecks] });

    // 2 and 3. Sign in, consent, and the library's code grant.
    const page = await harness.newPage(env.browser, t);
    const tokens = await authorize(config, page, { signInAs: username });
    const claims = tokens.claims();
    assert.equal(claims.sub, user);
    assert.equal(claims.iss, env.base);
    assert.equal(claims.aud, created.client_id);
    assert.ok(claims.auth_time > 0);
    const digest = createHash('sha256').update(tokens.access_token).digest();
    assert.equal(claims.at_hash, digest.subarray(0, 16).toString('base64url'));
    assert.equal(tokens.token_type.toLowerCase(), 'bearer');
    assert.equal(tokens.scope, 'openid profile email offline_access');

    // 4. Userinfo, then a refresh with rotation; the old token then fails, and that
    // reuse takes the whole family with it.
    const info = await oidc.fetchUserInfo(config, tokens.access_token, user);
    assert.deepEqual(info, {
      sub: user, preferred_username: username, email: `${username}@example.test`, email_verified: false,
    });
    const refreshed = await oidc.refreshTokenGrant(config, tokens.refresh_token);
    assert.notEqual(refreshed.refresh_token, tokens.refresh_token);
    assert.equal((await oidc.tokenIntrospection(config, refreshed.refresh_token)).active, true);
    assert.equal(await refusal(oidc.refreshTokenGrant(config, tokens.refresh_token)), 'invalid_grant');
    assert.equal(await refusal(oidc.refreshTokenGrant(config, refreshed.refresh_token)), 'invalid_grant');

    // 5. Introspection before and after revocation.
    const before = await oidc.tokenIntrospection(config, refreshed.access_token);
    assert.equal(before.active, true);
    assert.equal(before.sub, user);
    assert.equal(before.client_id, created.client_id);
    await oidc.tokenRevocation(config, refreshed.access_token);
    assert.deepEqual(await oidc.tokenIntrospection(config, refreshed.access_token), { active: false });
    assert.equal(await refusal(oidc.fetchUserInfo(config, refreshed.access_token, user)), 'invalid_token');

    // 6. A silent authorization gives a fresh grant; the library's end-session URL
    // comes back with state and iss; the refresh token then no longer works, and a
    // new authorization asks for a sign-in again.
    const again = await authorize(config, page, { prompt: 'none' });
    assert.equal(again.claims().sub, user);
    const logout = oidc.buildEndSessionUrl(config, {
      id_token_hint: again.id_token, post_logout_redirect_uri: `${env.rpBase}/bye`, state: `bye-${kind}`,
    });
    await page.goto(logout.href);
    const bye = await harness.landedAt(page, env.rpBase, '/bye');
    assert.deepEqual(Object.fromEntries(bye.searchParams), { state: `bye-${kind}`, iss: env.base });
    assert.equal(await refusal(oidc.refreshTokenGrant(config, again.refresh_token)), 'invalid_grant');
    await page.goto(oidc.buildAuthorizationUrl(config, {
      redirect_uri: `${env.rpBase}/cb`, scope: 'openid', state: oidc.randomState(),
      code_challenge: await oidc.calculatePKCECodeChallenge(oidc.randomPKCECodeVerifier()),
      code_challenge_method: 'S256',
    }).href);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  });
}
