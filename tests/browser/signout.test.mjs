// The sign-out pages in a real browser, with end_session_confirmation on: a
// relying party sends a signed-in user to /end_session without an ID token hint,
// and the user answers the question with the mouse or, on a phone, the keyboard.
// Screenshots of the pages (desktop and phone) are kept in
// <build>/browser-artifacts/.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as harness from './harness.mjs';

const { phone, shot, signIn } = harness;
const password = 'correct horse battery staple';

let env, base, rpBase, clientId;

const newPage = (t, options) => harness.newPage(env.browser, t, options);

before(async () => {
  env = await harness.start();
  ({ base, rpBase } = env);
  env.admin(['users', 'create', '--username', 'alice'], `${password}\n`);
  clientId = env.admin(['clients', 'create', '--name', 'Example Shop', '--public',
    '--redirect-uri', `${rpBase}/cb`]).client_id;
  env.admin(['clients', 'add-redirect-uri', '--id', clientId, '--redirect-uri', `${rpBase}/bye`]);
  env.configure({ end_session_confirmation: true });
});

after(async () => {
  await env?.stop();
});

// Signs alice in at the sign-in page, which then says who is signed in.
async function signInAlice(page) {
  await page.goto(`${base}/login`);
  await signIn(page, 'alice', password);
  await page.getByRole('heading', { name: 'Signed in' }).waitFor();
}

// What the sign-in page says of this browser: 'Signed in' or 'Sign in'.
async function signInState(page) {
  await page.goto(`${base}/login`);
  return page.locator('h1').innerText();
}

function endSessionUrl(params) {
  const url = new URL(`${base}/end_session`);
  url.search = new URLSearchParams(params);
  return url.href;
}

// The question, answered by the keyboard's focus order.
async function tabTo(page, name) {
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement.textContent) === name) return;
  }
  assert.fail(`Tab never reached ${name}`);
}

test('Sign out ends the session and shows the signed-out page', async (t) => {
  const page = await newPage(t);
  await signInAlice(page);
  const answer = await page.goto(endSessionUrl({ client_id: clientId }));
  assert.equal(answer.status(), 200);
  await page.getByRole('heading', { name: 'Sign out?' }).waitFor();
  assert.match(await page.locator('main').innerText(), /Example Shop asks to sign you out\./);
  assert.match(await page.locator('main').innerText(), /You are signed in as alice\./);
  await shot(page, 'signout-question-desktop');
  const [done] = await Promise.all([page.waitForResponse(`${base}/end_session`),
    page.getByRole('button', { name: 'Sign out', exact: true }).click()]);
  assert.equal(done.status(), 200);
  await page.getByRole('heading', { name: 'You are signed out' }).waitFor();
  await shot(page, 'signout-done-desktop');
  assert.equal(await signInState(page), 'Sign in');
});

test('the sign-in page\'s own Sign out button signs out without asking again', async (t) => {
  const page = await newPage(t);
  await signInAlice(page);
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('heading', { name: 'You are signed out' }).waitFor();
  assert.equal(await signInState(page), 'Sign in');
});

test('Sign out goes back to the registered post-logout URI with state', async (t) => {
  const page = await newPage(t);
  await signInAlice(page);
  await page.goto(endSessionUrl({ client_id: clientId, post_logout_redirect_uri: `${rpBase}/bye`,
    state: 'bye-state' }));
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  assert.deepEqual(Object.fromEntries((await harness.landedAt(page, rpBase, '/bye')).searchParams),
    { state: 'bye-state', iss: base });
  assert.equal(await signInState(page), 'Sign in');
});

test('by keyboard on a phone: Stay signed in keeps the session', async (t) => {
  const page = await newPage(t, phone);
  await signInAlice(page);
  await page.goto(endSessionUrl({ client_id: clientId, post_logout_redirect_uri: `${rpBase}/bye`,
    state: 'bye-state' }));
  await page.getByRole('heading', { name: 'Sign out?' }).waitFor();
  await shot(page, 'signout-question-phone');
  await tabTo(page, 'Sign out');
  await tabTo(page, 'Stay signed in');
  await page.keyboard.press('Enter');
  await page.getByRole('heading', { name: 'You are still signed in' }).waitFor();
  assert.equal(new URL(page.url()).origin, base);
  await shot(page, 'signout-stayed-phone');
  assert.equal(await signInState(page), 'Signed in');
});

test('a post-logout URI that is not registered is refused and ends nothing', async (t) => {
  const page = await newPage(t, phone);
  await signInAlice(page);
  const answer = await page.goto(endSessionUrl({ client_id: clientId,
    post_logout_redirect_uri: `${rpBase}/elsewhere` }));
  assert.equal(answer.status(), 400);
  await page.getByRole('heading', { name: 'Sign-out refused' }).waitFor();
  await shot(page, 'signout-refused-phone');
  assert.equal(await signInState(page), 'Signed in');
});
