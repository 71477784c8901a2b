// The main page's way out and its launch-at-login choice against a fake back
// end: the header's Quit and Ctrl+Q ask for the program's exit, and launch at
// login is turned on only by the user, through the first-start question or the
// setting, and only where an installed program can be started.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

const open = (handlers) => session.open('index.html', { handlers });
const settle = (p, ms = 50) => p.clock.runFor(ms);

test('Quit in the header and Ctrl+Q ask for the exit; a refusal is shown', async () => {
  let p = await open('() => ({})');
  assert.equal(await p.isVisible('#quitBtn'), true);
  assert.equal(await p.textContent('#quitBtn'), 'Quit');
  await screenshot(p, 'session-quit-button');
  await p.click('#quitBtn');
  await settle(p);
  assert.equal((await calls(p, 'quit_app')).length, 1);
  // from the search box too, and with Caps Lock on
  await p.focus('#query');
  await p.keyboard.press('Control+q');
  await p.keyboard.press('Control+Q');
  await settle(p);
  assert.equal((await calls(p, 'quit_app')).length, 3);
  // other chords with q are left alone
  await p.keyboard.press('Control+Alt+q');
  await p.keyboard.press('Control+Shift+Q');
  await settle(p);
  assert.equal((await calls(p, 'quit_app')).length, 3);

  p = await open(`() => ({ quit_app: () => { throw 'could not quit: the desktop application is not running'; } })`);
  await p.click('#quitBtn');
  await settle(p);
  assert.equal(await p.textContent('#footLeft'), 'Could not quit: could not quit: the desktop application is not running');
  assert.deepEqual(session.errors, []);
});

// The back end's launch-at-login state, kept by the handlers as the real one keeps it.
const LOGIN = (program) => `() => {
  window.__login = { enabled: false, asked: false, program: ${JSON.stringify(program)} };
  return {
    get_launch_at_login: () => ({ ...window.__login }),
    set_launch_at_login: (a) => {
      if (a.on && !window.__login.program) throw 'launch at login needs the installed program';
      window.__login = { ...window.__login, enabled: a.on, asked: true };
      return { ...window.__login };
    },
  };
}`;

async function openSettings(p) {
  await p.click('#cogBtn');
  await settle(p);
}

test('the first start asks before launch at login is turned on', async () => {
  let p = await open(LOGIN('/usr/local/bin/vorlisk'));
  assert.equal(await p.isVisible('#loginBanner'), true);
  assert.equal((await calls(p, 'set_launch_at_login')).length, 0, 'nothing is turned on by itself');
  await openSettings(p);
  assert.equal(await p.isChecked('#loginChk'), false);
  assert.equal(await p.isDisabled('#loginChk'), false);
  assert.equal(await p.textContent('#loginExpl'), 'Starts /usr/local/bin/vorlisk when you log in.');
  await screenshot(p, 'session-login-question');
  await p.click('#spClose');
  await p.click('#loginYes');
  await settle(p);
  assert.deepEqual((await calls(p, 'set_launch_at_login')).map((c) => c.args), [{ on: true }]);
  assert.equal(await p.isVisible('#loginBanner'), false);
  await openSettings(p);
  assert.equal(await p.isChecked('#loginChk'), true);
  // the setting turns it off again
  await p.click('#loginChk');
  await settle(p);
  assert.deepEqual((await calls(p, 'set_launch_at_login')).map((c) => c.args), [{ on: true }, { on: false }]);
  assert.equal(await p.isChecked('#loginChk'), false);

  // "Not now" keeps it off and the question is not asked again
  p = await open(LOGIN('/usr/local/bin/vorlisk'));
  await p.click('#loginNo');
  await settle(p);
  assert.deepEqual((await calls(p, 'set_launch_at_login')).map((c) => c.args), [{ on: false }]);
  assert.equal(await p.isVisible('#loginBanner'), false);
  await openSettings(p);
  assert.equal(await p.isChecked('#loginChk'), false);
  assert.deepEqual(session.errors, []);
});

test('a copy that is not installed offers no launch at login', async () => {
  const p = await open(LOGIN(null));
  assert.equal(await p.isVisible('#loginBanner'), false);
  await openSettings(p);
  assert.equal(await p.isChecked('#loginChk'), false);
  assert.equal(await p.isDisabled('#loginChk'), true);
  assert.match(await p.textContent('#loginExpl'), /^Needs the installed program \(cmake --install\)/);
  await screenshot(p, 'session-login-not-installed');
  assert.deepEqual(session.errors, []);
});
