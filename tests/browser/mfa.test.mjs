// The second factor in a real browser, with the codes of an independent TOTP
// library as a phone would show them: alice adds an app on her account page from
// its QR code (read back from a screenshot, as a phone's camera would), signs in
// again with her password and a code, and openid-client checks what the ID token
// says of it; replayed and old codes are refused, a recovery code works once, a
// user the setting covers sets an app up right after the password, and every new
// form posted from another origin is refused. Screenshots of the setup page, the
// recovery codes, the code step and the account page (desktop and phone) are
// kept in <build>/browser-artifacts/.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import jsQR from 'jsqr';
import * as oidc from 'openid-client';
import * as OTPAuth from 'otpauth';
import { PNG } from 'pngjs';

import * as harness from './harness.mjs';

const { phone, shot, signIn } = harness;
const password = 'a second factor password';
let env, config;
// alice's app, once added (what the phone holds), and her recovery codes.
let app, recovery;

const newPage = (t, options) => harness.newPage(env.browser, t, options);

before(async () => {
  env = await harness.start();
  env.admin(['mfa', 'key-create']);
  for (const username of ['alice', 'bob']) env.admin(['users', 'create', '--username', username], `${password}\n`);
  const created = env.admin(['clients', 'create', '--name', 'Example App', '--redirect-uri',
    `${env.rpBase}/cb`, '--scopes', 'openid profile']);
  config = await oidc.discovery(new URL(env.base), created.client_id, undefined,
    oidc.ClientSecretBasic(created.client_secret), { [oidc.customFetch]: env.fetch });
});

after(async () => {
  await env?.stop();
});

// The code the app shows `steps` steps from now.
const code = (steps = 0) => app.generate({ timestamp: Date.now() + steps * 30000 });

// The otpauth URI of the QR code on the page, read from a screenshot of it.
async function readQr(page) {
  const png = PNG.sync.read(await page.locator('svg.qr').screenshot());
  const found = jsQR(new Uint8ClampedArray(png.data), png.width, png.height);
  assert.ok(found, 'the QR code reads');
  return found.data;
}

// The app the setup page offers, checked against the key typed from it.
async function appFromSetupPage(page, username) {
  const uri = await readQr(page);
  const totp = OTPAuth.URI.parse(uri);
  assert.ok(totp instanceof OTPAuth.TOTP, uri);
  assert.equal(totp.issuer, new URL(env.base).hostname);
  assert.equal(totp.label, username);
  assert.deepEqual([totp.algorithm, totp.digits, totp.period], ['SHA1', 6, 30]);
  const typed = (await page.locator('code.key').innerText()).replace(/\s/g, '');
  assert.equal(typed, totp.secret.base32);
  assert.equal(totp.secret.bytes.length, 20);
  return totp;
}

// Starts an authorization asking for the second factor; returns what the code
// grant needs.
async function startAuthorization(page) {
  const verifier = oidc.randomPKCECodeVerifier();
  const state = oidc.randomState();
  const nonce = oidc.randomNonce();
  await page.goto(oidc.buildAuthorizationUrl(config, {
    redirect_uri: `${env.rpBase}/cb`, scope: 'openid', state, nonce, acr_values: 'mfa',
    code_challenge: await oidc.calculatePKCECodeChallenge(verifier), code_challenge_method: 'S256',
  }).href);
  return { verifier, state, nonce };
}

// Allows when asked, then redeems the code with openid-client: the ID token's claims.
async function finish(page, req) {
  await page.waitForURL((u) => u.pathname !== '/login');
  if (new URL(page.url()).origin === env.base) await page.getByRole('button', { name: 'Allow' }).click();
  const back = await harness.landedAt(page, env.rpBase, '/cb');
  const tokens = await oidc.authorizationCodeGrant(config, back,
    { pkceCodeVerifier: req.verifier, expectedState: req.state, expectedNonce: req.nonce });
  return tokens.claims();
}

async function enterCode(page, value) {
  await page.getByLabel('Code', { exact: true }).fill(value);
  await page.getByRole('button', { name: 'Continue' }).first().click();
}

const refusedCode = (page) => page.getByRole('alert').filter({ hasText: 'That code is not right, or was used already.' });

test('alice adds an app from its QR code, then signs in with her password and a code', async (t) => {
  const page = await newPage(t);
  await page.goto(`${env.base}/account`);
  await signIn(page, 'alice', password);
  await page.getByRole('button', { name: 'Add an authenticator app' }).click();
  await page.getByRole('heading', { name: 'Set up your authenticator app' }).waitFor();
  await shot(page, 'mfa-setup-desktop');
  app = await appFromSetupPage(page, 'alice');
  // A wrong code first: the same key is offered again.
  await page.getByLabel('Code', { exact: true }).fill(code(-3));
  await page.getByRole('button', { name: 'Turn on' }).click();
  await page.getByRole('alert').filter({ hasText: 'That code is not right.' }).waitFor();
  assert.equal((await page.locator('code.key').innerText()).replace(/\s/g, ''), app.secret.base32);
  const used = code();
  await page.getByLabel('Code', { exact: true }).fill(used);
  await page.getByRole('button', { name: 'Turn on' }).click();
  await page.getByRole('heading', { name: 'Save your recovery codes' }).waitFor();
  await shot(page, 'mfa-recovery-codes');
  recovery = await page.locator('ol.codes code').allInnerTexts();
  assert.equal(recovery.length, 10);
  assert.equal(new Set(recovery).size, 10);
  await page.getByRole('link', { name: 'I have saved them' }).click();
  await page.getByRole('status').filter({ hasText: 'Your authenticator app is set up.' }).waitFor();
  assert.match(await page.locator('section[aria-labelledby="factor"]').innerText(), /10 of 10 recovery codes left/);
  await shot(page, 'mfa-account-desktop');

  // Another browser: the password, then the code page.
  const other = await newPage(t);
  const req = await startAuthorization(other);
  await signIn(other, 'alice', password);
  await other.getByRole('heading', { name: 'Enter your code' }).waitFor();
  await shot(other, 'mfa-code-step');
  // The code already used at setup, and one two steps old, are refused.
  for (const value of [used, code(-2)]) {
    await enterCode(other, value);
    await refusedCode(other).waitFor();
  }
  // The app's next code is within the step either side, and newer than the last used.
  await enterCode(other, code(1));
  const claims = await finish(other, req);
  assert.equal(claims.sub.length > 0, true);
  assert.deepEqual(claims.amr, ['pwd', 'otp', 'mfa']);
  assert.equal(claims.acr, 'mfa');
  assert.equal(typeof claims.auth_time, 'number');

  // A recovery code works once.
  for (const outcome of ['works', 'refused']) {
    const p = await newPage(t);
    const r = await startAuthorization(p);
    await signIn(p, 'alice', password);
    await p.getByText('Use a recovery code instead').click();
    await p.getByLabel('Recovery code').fill(recovery[4].toUpperCase());
    await p.getByRole('button', { name: 'Continue' }).last().click();
    if (outcome === 'refused') {
      await refusedCode(p).waitFor();
      continue;
    }
    assert.deepEqual((await finish(p, r)).amr, ['pwd', 'mfa']);
  }
  await page.reload();
  assert.match(await page.locator('section[aria-labelledby="factor"]').innerText(), /9 of 10 recovery codes left/);
});

test('every new form of the sign-in and the setup pages posted from another origin is refused', async (t) => {
  // The account page's setup form, for bob.
  const bob = await newPage(t);
  await bob.goto(`${env.base}/account`);
  await signIn(bob, 'bob', password);
  await bob.getByRole('button', { name: 'Add an authenticator app' }).click();
  let forms = await harness.postFormsFromElsewhere(bob, env.rpBase, env.base, '/account');
  assert.deepEqual(forms.map((f) => Object.fromEntries(f).action), ['mfa-setup']);
  // The sign-in's own setup step, and its code step.
  env.configure({ require_mfa: 'all' });
  t.after(() => env.configure({ require_mfa: 'none' }));
  const page = await newPage(t);
  await startAuthorization(page);
  await signIn(page, 'bob', password);
  await page.getByRole('heading', { name: 'Set up your authenticator app' }).waitFor();
  forms = await harness.postFormsFromElsewhere(page, env.rpBase, env.base, '/login');
  assert.deepEqual(forms.map((f) => Boolean(Object.fromEntries(f).setup)), [true]);
  await startAuthorization(page);
  await signIn(page, 'alice', password);
  await page.getByRole('heading', { name: 'Enter your code' }).waitFor();
  forms = await harness.postFormsFromElsewhere(page, env.rpBase, env.base, '/login');
  assert.deepEqual(forms.map((f) => Boolean(Object.fromEntries(f).signin)), [true, true]);
});

test('a user the setting covers sets an app up right after the password', async (t) => {
  env.configure({ require_mfa: 'all' });
  t.after(() => env.configure({ require_mfa: 'none' }));
  const page = await newPage(t, phone);
  const req = await startAuthorization(page);
  await signIn(page, 'bob', password);
  await page.getByRole('heading', { name: 'Set up your authenticator app' }).waitFor();
  await page.getByText('your account has none yet').waitFor();
  await shot(page, 'mfa-setup-signin-phone');
  const bobs = await appFromSetupPage(page, 'bob');
  await page.getByLabel('Code', { exact: true }).fill(bobs.generate());
  await page.getByRole('button', { name: 'Turn on' }).click();
  await page.getByRole('heading', { name: 'Save your recovery codes' }).waitFor();
  await page.getByRole('link', { name: 'Continue' }).click();
  assert.deepEqual((await finish(page, req)).amr, ['pwd', 'otp', 'mfa']);
});

// Signed in with a recovery code, so that no test waits for the app's next code.
test('on a phone, by keyboard, alice removes her app; signing in then asks for the password only', async (t) => {
  const page = await newPage(t, phone);
  await page.goto(`${env.base}/account`);
  await signIn(page, 'alice', password);
  await page.getByRole('heading', { name: 'Enter your code' }).waitFor();
  await shot(page, 'mfa-code-step-phone');
  await page.getByText('Use a recovery code instead').click();
  await page.getByLabel('Recovery code').fill(recovery[5]);
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'Your account' }).waitFor();
  await shot(page, 'mfa-account-phone');
  const reached = [];
  while (reached.at(-1) !== 'Remove' && reached.length < 40) {
    await page.keyboard.press('Tab');
    reached.push(await page.evaluate(() => document.activeElement.textContent));
  }
  assert.equal(reached.at(-1), 'Remove');
  const forms = await harness.postFormsFromElsewhere(page, env.rpBase, env.base, '/account');
  assert.ok(forms.some((f) => Object.fromEntries(f).action === 'mfa-remove'));
  await page.goto(`${env.base}/account`);
  await page.keyboard.press('Tab');
  while (await page.evaluate(() => document.activeElement.textContent) !== 'Remove') await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.getByRole('status').filter({ hasText: 'Your authenticator app was removed.' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Add an authenticator app' }).count(), 1);
  const other = await newPage(t);
  await other.goto(oidc.buildAuthorizationUrl(config, {
    redirect_uri: `${env.rpBase}/cb`, scope: 'openid', state: oidc.randomState(),
    code_challenge: await oidc.calculatePKCECodeChallenge(oidc.randomPKCECodeVerifier()),
    code_challenge_method: 'S256',
  }).href);
  await signIn(other, 'alice', password);
  await other.waitForURL((u) => u.pathname !== '/login');
  if (new URL(other.url()).origin === env.base) await other.getByRole('button', { name: 'Allow' }).click();
  await harness.landedAt(other, env.rpBase, '/cb');
});
