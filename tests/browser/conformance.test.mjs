// The provider taken through the OpenID Foundation's certification test plans for
// an OpenID provider, module by module: Basic OP
// (oidcc-basic-certification-test-plan), Config OP
// (oidcc-config-certification-test-plan) and RP-Initiated Logout OP
// (oidcc-rp-initiated-logout-certification-test-plan), plus two modules of the
// wider oidcc-test-plan. Each test is named after the module it models and checks
// what that module checks. The relying party is the certified library
// openid-client (discovery, the code flow, ID token validation with the signature
// checked through jwks_uri, userinfo, refresh); chromium does the browser's part.
//
// One provider, with end_session_confirmation on, and one browser serve the file.
// Modules that continue a sign-in use one shared signed-in browser context (as the
// suite's browser keeps its cookies); modules that need a browser without a session
// get a context of their own.
//
// Not modelled, for features the provider does not offer: the Dynamic OP plan
// (dynamic client registration: oidcc-registration-*, oidcc-redirect-uri-query-*,
// oidcc-redirect-uri-regfrag, oidcc-server-rotate-keys), the Implicit, Hybrid and
// Form Post OP plans (response types other than code, response_mode=form_post;
// oidcc-ensure-request-without-nonce-fails is of those flows), and Session
// Management, Front-Channel and Back-Channel Logout OP.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';

import * as jose from 'jose';
import * as oidc from 'openid-client';

import * as harness from './harness.mjs';

const password = 'a conformance password';
const allScopes = 'openid profile email offline_access';
// The claims a scope grants; an ID token or userinfo answer carries no other.
const scopeOfClaim = { preferred_username: 'profile', name: 'profile', email: 'email', email_verified: 'email' };

let env, base, rpBase, doc;
let client, client2;    // confidential clients: { client_id, client_secret }
let rp, rpPost, rp2;    // openid-client: client with client_secret_basic, the same with _post, client2
let session;            // a browser context's page signed in as alice
let dinah;              // the same for a user with a display name, made when first asked for
const users = {};

before(async () => {
  env = await harness.start();
  env.configure({ end_session_confirmation: true });
  ({ base, rpBase } = env);
  for (const name of ['alice', 'bob']) {
    users[name] = env.admin(['users', 'create', '--username', name, '--email', `${name}@example.test`],
      `${password}\n`).id;
  }
  const register = (name) => {
    const created = env.admin(['clients', 'create', '--name', name, '--redirect-uri', `${rpBase}/cb`,
      '--scopes', allScopes]);
    for (const uri of [`${rpBase}/post_logout_redirect`, `${rpBase}/post_logout_redirect?tenant=1`]) {
      env.admin(['clients', 'add-redirect-uri', '--id', created.client_id, '--redirect-uri', uri]);
    }
    for (const user of Object.values(users)) consent(user, created);
    return created;
  };
  client = register('Conformance client');
  client2 = register('Second conformance client');
  // Plain http only where the harness serves no TLS; oidcc-discovery-endpoint-verification
  // then fails on it.
  const discover = (c, auth) => oidc.discovery(new URL(base), c.client_id, undefined, auth, {
    [oidc.customFetch]: http,
    execute: [oidc.enableNonRepudiationChecks, ...base.startsWith('https:') ? [] : [oidc.allowInsecureRequests]],
  });
  rp = await discover(client, oidc.ClientSecretBasic(client.client_secret));
  rpPost = await discover(client, oidc.ClientSecretPost(client.client_secret));
  rp2 = await discover(client2, oidc.ClientSecretBasic(client2.client_secret));
  doc = rp.serverMetadata();
  session = await signedInPage('alice');
});

after(async () => {
  await env?.stop();
});

// Every request of the relying party: through the harness's fetch, which trusts the
// run's certificate authority, where it has one.
const http = (url, init) => (env.fetch ?? fetch)(url, init);

function consent(user, c) {
  env.admin(['consent', 'set', '--user-id', user, '--client-id', c.client_id, '--scopes', allScopes]);
}

async function signedInPage(username) {
  const page = await (await env.browser.newContext(harness.desktop)).newPage();
  page.setDefaultTimeout(10000);
  await authorize(page, rp, {}, { signIn: username });
  return page;
}

// A user with a display name and a verified email, signed in in a context of its own.
function dinahSession() {
  dinah ??= (async () => {
    users.dinah = env.admin(['users', 'create', '--username', 'dinah', '--email', 'dinah@example.test',
      '--name', 'Dinah Cat'], `${password}\n`).id;
    env.admin(['users', 'update', '--username', 'dinah', '--email-verified', 'true']);
    consent(users.dinah, client);
    return signedInPage('dinah');
  })();
  return dinah;
}

const longState = () => randomBytes(96).toString('base64url');  // 128 characters, given back whole

// Sends the browser through an authorization request that openid-client builds for
// config: redirect_uri, scope openid, state and nonce, then params (null leaves a
// parameter out). signIn: the sign-in page must show, and that user signs in;
// consent: the consent page must show, and Allow is pressed; pkce: with an S256
// challenge. Returns the parameters sent, the verifier, and where the browser came
// back to the relying party.
async function authorize(page, config, params = {}, { signIn, consent: allow, pkce } = {}) {
  const verifier = oidc.randomPKCECodeVerifier();
  const challenge = await oidc.calculatePKCECodeChallenge(verifier);
  const url = oidc.buildAuthorizationUrl(config, {
    redirect_uri: `${rpBase}/cb`, scope: 'openid', state: oidc.randomState(), nonce: oidc.randomNonce(),
    ...(pkce ? { code_challenge: challenge, code_challenge_method: 'S256' } : {}),
    ...Object.fromEntries(Object.entries(params).filter(([, v]) => v !== null)),
  });
  for (const [name, value] of Object.entries(params)) if (value === null) url.searchParams.delete(name);
  await page.goto(url.href);
  if (signIn) {
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await harness.signIn(page, signIn, password);
  }
  if (allow) await page.getByRole('button', { name: 'Allow' }).click();
  const back = await harness.landedAt(page, rpBase, '/cb');
  return { sent: Object.fromEntries(url.searchParams), verifier: pkce ? verifier : undefined, back,
    answer: Object.fromEntries(back.searchParams) };
}

// The library's code grant for an authorization that came back. It checks state,
// iss of the answer, the ID token's signature, iss, aud, exp, iat and nonce (that
// there is none when none was sent) and, under max_age, that auth_time is there and
// recent enough.
function redeem(config, a) {
  return oidc.authorizationCodeGrant(config, a.back, {
    pkceCodeVerifier: a.verifier, expectedState: a.sent.state, expectedNonce: a.sent.nonce,
    idTokenExpected: true, ...(a.sent.max_age ? { maxAge: Number(a.sent.max_age) } : {}),
  });
}

const leftHalfHash = (text) => createHash('sha256').update(text).digest().subarray(0, 16).toString('base64url');

// What every module checks of a token answer; returns the ID token's claims.
function checkGrant(tokens, config, user = users.alice) {
  const claims = tokens.claims();
  assert.equal(claims.iss, base);
  assert.equal(claims.aud, config.clientMetadata().client_id);
  assert.equal(claims.sub, user);
  assert.ok(claims.iat <= claims.exp);
  assert.equal(tokens.token_type.toLowerCase(), 'bearer');
  assert.ok(tokens.expires_in > 0);
  if (claims.at_hash !== undefined) assert.equal(claims.at_hash, leftHalfHash(tokens.access_token));
  checkClaims(claims, tokens.scope);
  return claims;
}

// No claim is empty, and none is there that the granted scope does not grant.
function checkClaims(claims, scope) {
  const granted = scope.split(' ');
  for (const [name, value] of Object.entries(claims)) {
    const needs = scopeOfClaim[name];
    assert.notEqual(value, '', `${name} is empty`);
    if (needs) assert.ok(granted.includes(needs), `${name} without the scope ${needs}`);
  }
}

// The error of a refused call: the body's, or the WWW-Authenticate challenge's.
async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    return { error: e.error ?? e.cause?.[0]?.parameters?.error ?? e.code, status: e.status };
  }
  return { error: 'not refused' };
}

const decodePart = (token, i) => JSON.parse(Buffer.from(token.split('.')[i], 'base64url'));

// Whether the page's browser still has a session: a silent authorization says.
async function signedIn(page) {
  const { answer } = await authorize(page, rp, { prompt: 'none' });
  if (answer.code) return true;
  assert.equal(answer.error, 'login_required');
  return false;
}

// The browser is shown an error page with this title and stays at the provider.
async function errorPage(page, url, title) {
  const response = await page.goto(url);
  assert.equal(await page.title(), title);
  assert.equal(response.status(), 400);
  assert.equal(await page.getByRole('heading').innerText(), title);
  assert.equal(new URL(page.url()).origin, base);
}

function assertHttps(value, name) {
  assert.equal(typeof value, 'string', `${name} is missing`);
  assert.equal(new URL(value).protocol, 'https:', `${name} is not https: ${value}`);
}

// ---------------------------------------------------------------------------
// Config OP, and the discovery module of RP-Initiated Logout OP

test('oidcc-discovery-endpoint-verification', async () => {
  const response = await http(`${base}/.well-known/openid-configuration`);
  assert.equal(response.status, 200);
  assert.match(response.headers.get('content-type'), /^application\/json/);
  const served = await response.json();
  assert.equal(served.issuer, base);
  const issuer = new URL(served.issuer);
  assert.equal(issuer.search + issuer.hash, '');
  // The suite's static-client minimum also names id_token and token id_token, and
  // implicit among the grants: the provider offers the code flow alone and says so.
  assert.deepEqual(served.response_types_supported, ['code']);
  assert.ok(served.grant_types_supported.includes('authorization_code'));
  assert.ok(served.subject_types_supported.length > 0);
  for (const t of served.subject_types_supported) assert.ok(['public', 'pairwise'].includes(t), t);
  assert.ok(served.id_token_signing_alg_values_supported.includes('RS256'));
  const { keys } = await (await http(served.jwks_uri)).json();
  assert.ok(keys.length > 0);
  for (const key of keys) {
    assert.equal(key.kty, 'RSA');
    assert.ok(key.kid, 'a key without kid');
    for (const part of ['d', 'p', 'q', 'dp', 'dq', 'qi', 'k']) assert.ok(!(part in key), `a key with ${part}`);
  }
  for (const parameter of ['claims', 'request', 'request_uri']) {
    assert.equal(typeof served[`${parameter}_parameter_supported`], 'boolean', parameter);
  }
  assert.ok(served.claims_supported.includes('sub'));
  assert.ok(served.scopes_supported.includes('openid'));
  for (const scope of served.scopes_supported) assert.match(scope, /^[\x21\x23-\x5b\x5d-\x7e]+$/);
  assert.ok(served.code_challenge_methods_supported.includes('S256'));
  for (const name of ['issuer', 'authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', 'jwks_uri']) {
    assertHttps(served[name], name);
  }
  for (const [name, value] of Object.entries(served)) if (name.endsWith('_endpoint')) assertHttps(value, name);
});

test('oidcc-rp-initiated-logout-discovery-endpoint-verification', () => {
  assertHttps(doc.end_session_endpoint, 'end_session_endpoint');
  for (const [name, value] of Object.entries(doc)) if (name.endsWith('_endpoint')) assertHttps(value, name);
});

// ---------------------------------------------------------------------------
// Basic OP: the code flow, signed in from a fresh browser

for (const [name, config] of [['oidcc-server', () => rp], ['oidcc-server-client-secret-post', () => rpPost]]) {
  test(name, async (t) => {
    const page = await harness.newPage(env.browser, t);
    const a = await authorize(page, config(), {}, { signIn: 'alice' });
    assert.deepEqual(Object.keys(a.answer).sort(), ['code', 'iss', 'state']);
    assert.ok(a.answer.code.length >= 22, 'an authorization code of at least 128 bits');
    const tokens = await redeem(config(), a);
    const claims = checkGrant(tokens, config());
    assert.ok(claims.auth_time > 0);
    assert.deepEqual(await oidc.fetchUserInfo(config(), tokens.access_token, users.alice), { sub: users.alice });
  });
}

test('oidcc-ensure-post-request-succeeds', async (t) => {
  const page = await harness.newPage(env.browser, t);
  const state = oidc.randomState();
  const fields = { client_id: client.client_id, redirect_uri: `${rpBase}/cb`, response_type: 'code',
    scope: 'openid', state, nonce: oidc.randomNonce() };
  await page.route(`${rpBase}/start`, (route) => route.fulfill({
    contentType: 'text/html; charset=utf-8',
    body: `<!DOCTYPE html><title>Start</title><form method="post" action="${doc.authorization_endpoint}">
      ${Object.entries(fields).map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('')}
      <button>Continue</button></form>`,
  }));
  await page.goto(`${rpBase}/start`);
  await page.getByRole('button', { name: 'Continue' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await harness.signIn(page, 'alice', password);
  const back = await harness.landedAt(page, rpBase, '/cb');
  checkGrant(await redeem(rp, { back, sent: fields }), rp);
});

// Also: a state and nonce the sign-in page carries on come back byte for byte,
// however short and whatever characters they hold.
test('oidcc-login-hint', async (t) => {
  const page = await harness.newPage(env.browser, t);
  const sent = { redirect_uri: `${rpBase}/cb`, scope: 'openid', state: '/?&ä', nonce: 'n',
    login_hint: 'alice' };
  await page.goto(oidc.buildAuthorizationUrl(rp, sent).href);
  assert.equal(await page.getByLabel('Username').inputValue(), 'alice');
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  const back = await harness.landedAt(page, rpBase, '/cb');
  checkGrant(await redeem(rp, { back, sent }), rp);
});

// ---------------------------------------------------------------------------
// Basic OP: requests that must succeed, in the signed-in browser

test('oidcc-prompt-login', async () => {
  const first = checkGrant(await redeem(rp, await authorize(session, rp)), rp);
  await untilPast(first.auth_time + 1);
  const a = await authorize(session, rp, { prompt: 'login' }, { signIn: 'alice' });
  const second = checkGrant(await redeem(rp, a), rp);
  assert.ok(second.auth_time > first.auth_time);
});

for (const [name, params] of [
  ['oidcc-ensure-request-with-unknown-parameter-succeeds', { extra: 'foobar' }],
  ['oidcc-display-page', { display: 'page' }],
  ['oidcc-display-popup', { display: 'popup' }],
  ['oidcc-ui-locales', { ui_locales: 'se' }],
  ['oidcc-claims-locales', { claims_locales: 'se' }],
  ['oidcc-ensure-request-with-acr-values-succeeds', { acr_values: '1 2' }],
  // The claims parameter is not supported: the request still succeeds, and name
  // (profile was not asked for) is in neither answer.
  ['oidcc-claims-essential', { claims: JSON.stringify({ userinfo: { name: { essential: true } } }) }],
  ['oidcc-ensure-request-without-nonce-succeeds-for-code-flow', { nonce: null }],
]) {
  test(name, async () => {
    const tokens = await redeem(rp, await authorize(session, rp, params));
    checkGrant(tokens, rp);
    assert.deepEqual(await oidc.fetchUserInfo(rp, tokens.access_token, users.alice), { sub: users.alice });
  });
}

test('oidcc-ensure-request-with-valid-pkce-succeeds', async () => {
  const a = await authorize(session, rp, {}, { pkce: true });
  assert.equal(a.sent.code_challenge_method, 'S256');
  checkGrant(await redeem(rp, a), rp);
});

// The ID token is signed with RS256 under a key of jwks_uri named by its kid.
for (const name of ['oidcc-idtoken-signature', 'oidcc-idtoken-rs256']) {
  test(name, async () => {
    const tokens = await redeem(rp, await authorize(session, rp));
    const header = decodePart(tokens.id_token, 0);
    assert.equal(header.alg, 'RS256');
    const { keys } = await (await http(doc.jwks_uri)).json();
    assert.ok(keys.some((k) => k.kid === header.kid), `kid ${header.kid} is not in jwks_uri`);
  });
}

// The module runs only where unsigned ID tokens are offered; they are not.
test('oidcc-idtoken-unsigned', () => {
  assert.ok(!doc.id_token_signing_alg_values_supported.includes('none'));
});

// Userinfo answers the access token sent three ways, with the ID token's sub.
for (const [name, call] of [
  ['oidcc-userinfo-get', (token) => http(doc.userinfo_endpoint,
    { headers: { Authorization: `Bearer ${token}` } })],
  ['oidcc-userinfo-post-header', (token) => http(doc.userinfo_endpoint,
    { method: 'POST', headers: { Authorization: `Bearer ${token}` } })],
  ['oidcc-userinfo-post-body', (token) => http(doc.userinfo_endpoint, { method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `access_token=${token}` })],
]) {
  test(name, async () => {
    const tokens = await redeem(rp, await authorize(session, rp, { scope: 'openid profile email' }));
    const claims = checkGrant(tokens, rp);
    const response = await call(tokens.access_token);
    assert.equal(response.status, 200);
    assert.match(response.headers.get('content-type'), /^application\/json/);
    const info = await response.json();
    assert.equal(info.sub, claims.sub);
    checkClaims(info, tokens.scope);
  });
}

// The claims each scope gives at userinfo (and no other): alice has no display
// name, so no name at all, and an email nobody verified; dinah has both.
const fullClaims = {
  alice: () => ({ sub: users.alice, preferred_username: 'alice', email: 'alice@example.test',
    email_verified: false }),
  dinah: () => ({ sub: users.dinah, preferred_username: 'dinah', name: 'Dinah Cat', email: 'dinah@example.test',
    email_verified: true }),
};
for (const [name, scope, given] of [
  ['oidcc-scope-profile', 'openid profile', ['preferred_username', 'name']],
  ['oidcc-scope-email', 'openid email', ['email', 'email_verified']],
  ['oidcc-scope-address', 'openid address', []],
  ['oidcc-scope-phone', 'openid phone', []],
  ['oidcc-scope-all', 'openid profile email address phone',
    ['preferred_username', 'name', 'email', 'email_verified']],
  // The email scope with the words of the scope the other way round.
  ['oidcc-ensure-other-scope-order-succeeds', 'email openid', ['email', 'email_verified']],
]) {
  test(name, async () => {
    for (const user of given.includes('name') ? ['alice', 'dinah'] : ['alice']) {
      const page = user === 'alice' ? session : await dinahSession();
      const tokens = await redeem(rp, await authorize(page, rp, { scope }));
      checkGrant(tokens, rp, users[user]);
      const offered = scope.split(' ').filter((s) => doc.scopes_supported.includes(s));
      assert.deepEqual(tokens.scope.split(' ').sort(), offered.sort());
      const info = await oidc.fetchUserInfo(rp, tokens.access_token, users[user]);
      assert.deepEqual(info, Object.fromEntries(Object.entries(fullClaims[user]())
        .filter(([claim]) => claim === 'sub' || given.includes(claim))));
      if (name === 'oidcc-scope-all' && user === 'dinah') {
        // claims_supported names exactly the user's claims that are given.
        const protocol = ['iss', 'aud', 'exp', 'iat', 'auth_time', 'nonce', 'at_hash', 'acr', 'amr', 'azp'];
        const listed = doc.claims_supported.filter((c) => !protocol.includes(c));
        assert.deepEqual(Object.keys(info).sort(), listed.sort());
      }
    }
  });
}

// Two authorizations in one session: the second, changed as the module says, asks
// nothing of the user and names the same user and the same sign-in.
for (const [name, firstParams, secondParams] of [
  ['oidcc-prompt-none-logged-in', {}, { prompt: 'none' }],
  ['oidcc-id-token-hint', {}, (first) => ({ prompt: 'none', id_token_hint: first.id_token })],
  ['oidcc-max-age-10000', { max_age: '15000' }, { max_age: '10000' }],
]) {
  test(name, async () => {
    const first = await redeem(rp, await authorize(session, rp, firstParams));
    const firstClaims = checkGrant(first, rp);
    const params = typeof secondParams === 'function' ? secondParams(first) : secondParams;
    const secondClaims = checkGrant(await redeem(rp, await authorize(session, rp, params)), rp);
    assert.equal(secondClaims.sub, firstClaims.sub);
    assert.equal(secondClaims.auth_time, firstClaims.auth_time);
    assert.ok(firstClaims.auth_time > 0);
    if (name === 'oidcc-id-token-hint') {
      // A hint for another user than the signed-in one cannot be answered silently.
      const { token } = env.admin(['tokens', 'mint-id', '--v2', '--sub', users.bob, '--aud', client.client_id,
        '--username', 'bob']);
      const { answer } = await authorize(session, rp, { prompt: 'none', id_token_hint: token });
      assert.equal(answer.error, 'login_required');
    }
  });
}

test('oidcc-refresh-token', async () => {
  // With offline_access the module also sends prompt=consent: the consent page shows.
  const params = { scope: 'openid offline_access', prompt: 'consent' };
  const a = await authorize(session, rp, params, { consent: true });
  const tokens = await redeem(rp, a);
  const claims = checkGrant(tokens, rp);
  assert.match(tokens.refresh_token, /^[\x20-\x7e]+$/);
  assert.ok(doc.grant_types_supported.includes('refresh_token'));
  const refreshed = await oidc.refreshTokenGrant(rp, tokens.refresh_token);
  assert.notEqual(refreshed.access_token, tokens.access_token);
  if (refreshed.id_token) {
    const again = refreshed.claims();
    for (const claim of ['iss', 'sub', 'aud', 'auth_time']) assert.deepEqual(again[claim], claims[claim], claim);
  }
  assert.equal((await oidc.fetchUserInfo(rp, refreshed.access_token, users.alice)).sub, users.alice);
  // A refresh token is bound to its client: the second client's is refused to the first.
  const other = await redeem(rp2, await authorize(session, rp2, { scope: 'openid offline_access' }));
  assert.equal((await refusal(oidc.refreshTokenGrant(rp, other.refresh_token))).error, 'invalid_grant');
});

// A code redeemed twice: the second attempt is invalid_grant, and (the module
// without the 30 s wait) what the first redemption issued is revoked with it.
for (const [name, revokes] of [['oidcc-codereuse', false], ['oidcc-codereuse-30seconds', true]]) {
  test(name, async () => {
    const a = await authorize(session, rp, { scope: 'openid offline_access' });
    const tokens = await redeem(rp, a);
    checkGrant(tokens, rp);
    const again = await refusal(redeem(rp, a));
    assert.deepEqual(again, { error: 'invalid_grant', status: 400 });
    if (!revokes) return;
    const userinfo = await refusal(oidc.fetchUserInfo(rp, tokens.access_token, users.alice));
    assert.deepEqual(userinfo, { error: 'invalid_token', status: 401 });
    for (const token of [tokens.access_token, tokens.refresh_token]) {
      assert.deepEqual(await oidc.tokenIntrospection(rp, token), { active: false });
    }
    assert.equal((await refusal(oidc.refreshTokenGrant(rp, tokens.refresh_token))).error, 'invalid_grant');
  });
}

test('oidcc-max-age-1', async () => {
  const first = checkGrant(await redeem(rp, await authorize(session, rp)), rp);
  // The module waits until the sign-in is more than a second old.
  await untilPast(first.auth_time + 2);
  const a = await authorize(session, rp, { max_age: '1' }, { signIn: 'alice' });
  const second = checkGrant(await redeem(rp, a), rp);
  assert.ok(second.auth_time > first.auth_time);
  assert.ok(Math.abs(Date.now() / 1000 - second.auth_time) < 60);
});

async function untilPast(seconds) {
  while (Date.now() / 1000 < seconds) await new Promise((r) => setTimeout(r, 100));
}

// ---------------------------------------------------------------------------
// Basic OP (and oidcc-test-plan): requests refused

// Refused at the redirect URI with the error, the state given back whole, and iss.
const unsignedRequestObject = () => [{ alg: 'none', typ: 'JWT' }, {
  iss: client.client_id, aud: base, client_id: client.client_id, response_type: 'code', scope: 'openid',
  redirect_uri: `${rpBase}/cb`, state: 'in the object', nonce: 'n',
}].map((part) => Buffer.from(JSON.stringify(part)).toString('base64url')).join('.') + '.';

for (const [name, params, errors, fresh] of [
  ['oidcc-response-type-missing', () => ({ response_type: null }),
    ['invalid_request', 'unsupported_response_type']],
  ['oidcc-prompt-none-not-logged-in', () => ({ prompt: 'none' }),
    ['login_required', 'interaction_required', 'account_selection_required', 'consent_required'], true],
  ['oidcc-unsigned-request-object-supported-correctly-or-rejected-as-unsupported',
    () => ({ request: unsignedRequestObject() }), ['request_not_supported']],
  ['oidcc-request-uri-unsigned-supported-correctly-or-rejected-as-unsupported',
    () => ({ request_uri: `${rpBase}/request.jwt` }), ['request_uri_not_supported']],
]) {
  test(name, async (t) => {
    const page = fresh ? await harness.newPage(env.browser, t) : session;
    const { sent, answer } = await authorize(page, rp, { state: longState(), ...params() });
    assert.ok(errors.includes(answer.error), answer.error);
    assert.equal(answer.state, sent.state);
    assert.equal(answer.iss, base);
    assert.ok(!('code' in answer));
  });
}

// Shown an error page, never sent to the redirect URI.
for (const [name, params] of [
  ['oidcc-ensure-registered-redirect-uri', () => ({ redirect_uri: `${rpBase}/not-registered` })],
  ['oidcc-ensure-redirect-uri-in-authorization-request', () => ({})],
  // The object names the registered URI, the query another: the object is not read,
  // and cannot make the query's URI acceptable.
  ['oidcc-ensure-request-object-with-redirect-uri',
    () => ({ redirect_uri: `${rpBase}/not-registered`, request: unsignedRequestObject() })],
]) {
  test(name, async () => {
    const url = oidc.buildAuthorizationUrl(rp, { response_type: 'code', scope: 'openid', state: 's',
      ...params() });
    await errorPage(session, url.href, 'Invalid redirect address');
  });
}

// ---------------------------------------------------------------------------
// RP-Initiated Logout OP. Each module signs in from a fresh browser, redeems the
// code for a real ID token, then sends the browser to end_session_endpoint with the
// parameters of the row (given that token). What the browser must see:
//   { back }      it lands at the post-logout URI with exactly these parameters (and
//                 iss); the session is over;
//   'refused'     the page "Sign-out refused" (400); nothing ends;
//   'kept'        the page "Sign out?", where "Stay signed in" keeps the session; or,
//                 as the module allows, "Sign-out refused" (a post-logout URI without
//                 a hint names no client it could be checked against);
//   'confirmed'   the page "Sign out?", where "Sign out" leads to "You are signed out";
//   'signed out'  the page "You are signed out".
// Nobody is sent back but in the first case.
const bye = () => `${rpBase}/post_logout_redirect`;
const logoutState = longState();
const foreignHint = async (token) => {
  const { privateKey } = await jose.generateKeyPair('RS256');
  return new jose.SignJWT(decodePart(token, 1)).setProtectedHeader(decodePart(token, 0)).sign(privateKey);
};
const unsignedHint = (token) =>
  `${Buffer.from(JSON.stringify({ alg: 'none', typ: 'JWT' })).toString('base64url')}.${token.split('.')[1]}.`;

for (const [name, params, outcome] of [
  ['oidcc-rp-initiated-logout',
    (hint) => ({ id_token_hint: hint, post_logout_redirect_uri: bye(), state: logoutState }),
    { back: { state: logoutState } }],
  // Without state, and to a registered URI with a query, which is kept.
  ['oidcc-rp-initiated-logout-no-state',
    (hint) => ({ id_token_hint: hint, post_logout_redirect_uri: `${bye()}?tenant=1` }),
    { back: { tenant: '1' } }],
  ['oidcc-rp-initiated-logout-bad-post-logout-redirect-uri',
    (hint) => ({ id_token_hint: hint, post_logout_redirect_uri: `${rpBase}/not-registered`, state: 's' }),
    'refused'],
  ['oidcc-rp-initiated-logout-query-added-to-post-logout-redirect-uri',
    (hint) => ({ id_token_hint: hint, post_logout_redirect_uri: `${bye()}?foo=bar`, state: 's' }), 'refused'],
  ['oidcc-rp-initiated-logout-bad-id-token-hint',
    async (hint) => ({ id_token_hint: await foreignHint(hint), post_logout_redirect_uri: bye(), state: 's' }),
    'refused'],
  ['oidcc-rp-initiated-logout-modified-id-token-hint',
    (hint) => ({ id_token_hint: unsignedHint(hint), post_logout_redirect_uri: bye(), state: 's' }), 'refused'],
  ['oidcc-rp-initiated-logout-no-id-token-hint', () => ({ post_logout_redirect_uri: bye(), state: 's' }),
    'kept'],
  ['oidcc-rp-initiated-logout-no-params', () => ({}), 'confirmed'],
  ['oidcc-rp-initiated-logout-only-state', () => ({ state: 's' }), 'confirmed'],
  ['oidcc-rp-initiated-logout-no-post-logout-redirect-uri', (hint) => ({ id_token_hint: hint, state: 's' }),
    'signed out'],
]) {
  test(name, async (t) => {
    const page = await harness.newPage(env.browser, t);
    const tokens = await redeem(rp, await authorize(page, rp, {}, { signIn: 'alice' }));
    const url = new URL(doc.end_session_endpoint);
    url.search = new URLSearchParams(await params(tokens.id_token));
    const response = await page.goto(url.href);
    if (outcome.back) {
      const back = await harness.landedAt(page, rpBase, '/post_logout_redirect');
      assert.deepEqual(Object.fromEntries(back.searchParams), { ...outcome.back, iss: base });
      assert.equal(await signedIn(page), false);
      return;
    }
    const title = await page.title();
    if (outcome === 'refused' || (outcome === 'kept' && title === 'Sign-out refused')) {
      assert.equal(title, 'Sign-out refused');
      assert.equal(response.status(), 400);
    } else if (outcome === 'kept' || outcome === 'confirmed') {
      assert.equal(title, 'Sign out?');
      await page.getByRole('button', { name: 'Stay signed in' }).waitFor();
      await page.getByRole('button', { name: outcome === 'kept' ? 'Stay signed in' : 'Sign out' }).click();
      if (outcome === 'confirmed') await page.getByRole('heading', { name: 'You are signed out' }).waitFor();
    } else {
      assert.equal(title, 'You are signed out');
    }
    assert.equal(new URL(page.url()).origin, base);
    assert.equal(await signedIn(page), ['refused', 'kept'].includes(outcome));
  });
}
