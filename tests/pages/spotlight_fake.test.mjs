// The quick-search page against a fake back end, on a controlled clock:
// debounce, stale replies, keys, focus and blur timing, row text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

const ROWS = `() => ({
  quick_search: (a) => [
    { path: '/home/me/report.pdf', is_dir: false, size: 1536, mtime_ms: 0 },
    { path: '/home/me/Reports', is_dir: true, size: 10240, mtime_ms: 0 },
    { path: 'C:\\\\', is_dir: true, size: 0, mtime_ms: 0 },
    { path: '/tmp/<img src=x onerror="window.__owned=1">&amp;"q"\\nz', is_dir: false, size: 512, mtime_ms: 0 },
  ],
})`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

async function open(handlers = ROWS) {
  return session.open('spotlight.html', { handlers });
}
const rowTexts = (p) => p.$$eval('#results .row', (rs) => rs.map((r) => ({
  ic: r.querySelector('.ic').textContent, nm: r.querySelector('.nm').textContent,
  pt: r.querySelector('.pt').textContent, sz: r.querySelector('.sz').textContent, sel: r.classList.contains('sel'),
})));

test('typing starts one search 90 ms after the last key; blank text never asks', async () => {
  const page = await open();
  await page.focus('#q');
  for (const ch of 'rep') { await page.keyboard.type(ch); await page.clock.runFor(50); }
  assert.equal((await calls(page, 'quick_search')).length, 0);
  await page.clock.runFor(40);
  const qs = await calls(page, 'quick_search');
  assert.deepEqual(qs.map((c) => c.args), [{ query: 'rep', limit: 8, countHidden: true }]);
  assert.equal((await rowTexts(page)).length, 4);
  assert.equal(await page.isVisible('#hint'), false);

  await page.fill('#q', '   ');
  await page.clock.runFor(200);
  assert.equal((await calls(page, 'quick_search')).length, 1);
  assert.equal((await rowTexts(page)).length, 0);
  assert.equal(await page.isVisible('#hint'), true);
});

test('every match in a hidden system area: the panel says how many are hidden there', async () => {
  const page = await open(`() => ({
    quick_search: (a) => a.query === 'libc.so' ? { rows: [], hidden_system: 1234, hidden_more: false }
      : a.query === 'cache' ? { rows: [], hidden_system: 2000, hidden_more: true }
      : a.query === 'one' ? { rows: [], hidden_system: 1, hidden_more: false }
      : { rows: [{ path: '/home/me/notes.txt', is_dir: false, size: 3, mtime_ms: 0 }], hidden_system: 0, hidden_more: false },
  })`);
  const note = () => page.$eval('#hiddenNote', (n) => n.textContent);
  await page.fill('#q', 'libc.so');
  await page.clock.runFor(100);
  assert.equal((await rowTexts(page)).length, 0);
  assert.equal(await page.isVisible('#hiddenNote'), true);
  assert.equal(await note(), 'No matches outside the system areas · 1,234 matches hidden in system areas');
  assert.equal(await page.isVisible('#hint'), false);
  await screenshot(page, 'spotlight-hidden-in-system-areas');
  await page.fill('#q', 'cache');
  await page.clock.runFor(100);
  assert.equal(await note(), 'No matches outside the system areas · 2,000 matches or more hidden in system areas');
  await page.fill('#q', 'one');
  await page.clock.runFor(100);
  assert.equal(await note(), 'No matches outside the system areas · 1 match hidden in system areas');
  await page.fill('#q', 'notes');
  await page.clock.runFor(100);
  assert.deepEqual((await rowTexts(page)).map((r) => r.nm), ['notes.txt']);
  assert.equal(await page.isVisible('#hiddenNote'), false);
  await page.fill('#q', '');
  await page.clock.runFor(100);
  assert.equal(await page.isVisible('#hiddenNote'), false);
  assert.equal(await page.isVisible('#hint'), true);
});

test('rows show glyphs, sizes and names as plain text', async () => {
  const page = await open();
  await page.fill('#q', 'x');
  await page.clock.runFor(100);
  const rows = await rowTexts(page);
  assert.deepEqual(rows.map((r) => [r.ic, r.nm, r.sz]), [
    ['📄', 'report.pdf', '1.5 KB'],
    ['📁', 'Reports', '10 KB'],
    ['📁', 'C:', ''],
    ['📄', '<img src=x onerror="window.__owned=1">&amp;"q"\nz', '512 B'],
  ]);
  assert.equal(rows[3].pt, '/tmp/<img src=x onerror="window.__owned=1">&amp;"q"\nz');
  assert.equal(await page.$$eval('#results img', (x) => x.length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
});

test('a reply overtaken by an emptied box is dropped', async () => {
  const page = await open();
  await page.evaluate(() => window.__fake.hold('quick_search'));
  await page.fill('#q', 'rep');
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => window.__fake.heldCount('quick_search')), 1);
  await page.fill('#q', '');
  await page.clock.runFor(100);
  await page.evaluate(() => window.__fake.release('quick_search', 0,
    [{ path: '/late', is_dir: false, size: 1, mtime_ms: 0 }]));
  await page.clock.runFor(10);
  assert.equal((await rowTexts(page)).length, 0);
  assert.equal(await page.isVisible('#hint'), true);

  // two searches whose replies come back in reverse order: the later one counts
  await page.fill('#q', 'a');
  await page.clock.runFor(100);
  await page.fill('#q', 'ab');
  await page.clock.runFor(100);
  await page.evaluate(() => window.__fake.release('quick_search', 2, [{ path: '/new', is_dir: false, size: 1, mtime_ms: 0 }]));
  await page.evaluate(() => window.__fake.release('quick_search', 1, [{ path: '/old', is_dir: false, size: 1, mtime_ms: 0 }]));
  await page.clock.runFor(10);
  assert.deepEqual((await rowTexts(page)).map((r) => r.pt), ['/new']);
});

test('a failed search keeps the rows on screen', async () => {
  const page = await open(`() => ({ quick_search: (a) => {
    if (a.query === 'bad') throw 'no index yet';
    return [{ path: '/a/b', is_dir: false, size: 1, mtime_ms: 0 }];
  } })`);
  await page.fill('#q', 'b');
  await page.clock.runFor(100);
  await page.fill('#q', 'bad');
  await page.clock.runFor(100);
  assert.deepEqual((await rowTexts(page)).map((r) => r.nm), ['b']);
});

test('arrow keys wrap, Enter opens, Meta+Enter reveals, Escape hides', async () => {
  const page = await open();
  await page.focus('#q');
  await page.keyboard.press('ArrowDown');   // no rows: nothing
  await page.keyboard.press('Enter');       // no rows: nothing, window stays
  assert.equal((await calls(page)).filter((c) => c.command !== 'quick_search' && c.command !== 'platform_info').length, 0);

  await page.keyboard.type('r');
  await page.clock.runFor(100);
  const selIndex = async () => (await rowTexts(page)).findIndex((r) => r.sel);
  assert.equal(await selIndex(), 0);
  await page.keyboard.press('ArrowUp');
  assert.equal(await selIndex(), 3);
  await page.keyboard.press('ArrowDown');
  assert.equal(await selIndex(), 0);
  await page.keyboard.press('ArrowDown');
  assert.equal(await selIndex(), 1);
  // the caret did not move: arrow keys' defaults are suppressed
  assert.equal(await page.$eval('#q', (q) => q.selectionStart), 1);

  await page.keyboard.press('Enter');
  await page.clock.runFor(10);
  await page.keyboard.press('Meta+Enter');
  await page.clock.runFor(10);
  const seen = (await calls(page)).filter((c) => c.command !== 'quick_search' && c.command !== 'platform_info');
  assert.deepEqual(seen.map((c) => [c.command, c.args.path]), [
    ['open_path', '/home/me/Reports'], ['hide_spotlight', undefined],
    ['reveal_path', '/home/me/Reports'], ['hide_spotlight', undefined],
  ]);

  // Escape hides even while a search is on its way
  await page.evaluate(() => window.__fake.hold('quick_search'));
  await page.keyboard.type('x');
  await page.clock.runFor(100);
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'hide_spotlight')).length, 3);
});

test('a path that cannot be opened still hides the window', async () => {
  const page = await open(`() => Object.assign((${ROWS})(), {
    open_path: () => { throw 'could not open: gone'; } })`);
  await page.fill('#q', 'r');
  await page.clock.runFor(100);
  await page.click('#results .row >> nth=2');
  await page.clock.runFor(10);
  const seen = (await calls(page)).filter((c) => c.command !== 'quick_search' && c.command !== 'platform_info').map((c) => c.command);
  assert.deepEqual(seen, ['open_path', 'hide_spotlight']);
  assert.equal((await calls(page, 'open_path'))[0].args.path, 'C:\\');
});

test('showing resets the page; a blur soon after showing is ignored, a later one hides', async () => {
  const page = await open();
  await page.fill('#q', 'r');
  await page.clock.runFor(100);
  assert.equal((await rowTexts(page)).length, 4);
  await page.evaluate(() => document.getElementById('q').blur());
  await page.evaluate(() => window.__fake.emit('spotlight-shown'));
  assert.equal(await page.inputValue('#q'), '');
  assert.equal((await rowTexts(page)).length, 0);
  assert.equal(await page.isVisible('#hint'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');

  const hides = async () => (await calls(page, 'hide_spotlight')).length;
  await page.clock.runFor(100);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await hides(), 0);
  await page.clock.runFor(200);
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  assert.equal(await hides(), 1);

  // gaining the focus gives the box the focus
  await page.evaluate(() => document.getElementById('q').blur());
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
});

test('Tab keeps the focus in the box; the keys work wherever the focus went', async () => {
  const page = await open();
  await page.fill('#q', 'r');
  await page.clock.runFor(100);
  const selIndex = async () => (await rowTexts(page)).findIndex((r) => r.sel);
  for (const key of ['Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q', key);
  }
  await page.keyboard.press('ArrowDown');
  assert.equal(await selIndex(), 1);
  // a click on the panel takes the focus from the box: the keys still act
  await page.evaluate(() => document.getElementById('q').blur());
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.press('ArrowDown');
  assert.equal(await selIndex(), 2);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'hide_spotlight')).length, 1);
});

test('names follow the separator of their path; marks stand for reordering characters and raw bytes', async () => {
  const page = await open(`() => ({ quick_search: () => [
    { path: '/home/me/back\\\\slash\\\\name.txt', is_dir: false, size: 1, mtime_ms: 0 },
    { path: 'C:\\\\Users\\\\me\\\\a/b.txt', is_dir: false, size: 1, mtime_ms: 0 },
    { path: '/', is_dir: true, size: 0, mtime_ms: 0 },
    { path: '/dl/\\u202etxt.exe', is_dir: false, size: 1, mtime_ms: 0 },
    { path: '/dl/a\\u2066b\\u2069c\\u200e\\u200f\\u061c\\u202a\\u202b\\u202c\\u202d\\u2067\\u2068', is_dir: false, size: 1, mtime_ms: 0 },
    { path: '/raw/x\\uf7ff\\uf780y', is_dir: false, size: 1, mtime_ms: 0 },
  ] })`);
  await page.fill('#q', 'n');
  await page.clock.runFor(100);
  const rows = await rowTexts(page);
  assert.deepEqual(rows.map((r) => r.nm), [
    'back\\slash\\name.txt', 'b.txt', '/', '⟨U+202E⟩txt.exe',
    'a⟨U+2066⟩b⟨U+2069⟩c⟨U+200E⟩⟨U+200F⟩⟨U+061C⟩⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩⟨U+2067⟩⟨U+2068⟩',
    'x\\xFF\\x80y']);
  assert.equal(rows[3].pt, '/dl/⟨U+202E⟩txt.exe');
  // each mark is its own element, and no reordering character reaches the screen
  const marks = await page.$$eval('#results .row:nth-child(4) .nmark', (m) => m.map((x) => x.textContent));
  assert.deepEqual(marks, ['⟨U+202E⟩', '⟨U+202E⟩']);
  assert.equal(await page.$eval('#results', (r) => /[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c\uf780-\uf7ff]/.test(r.textContent)), false);
  assert.equal(await page.$eval('#results .row:nth-child(6) .pt', (p) => p.title), '/raw/x\\xFF\\x80y');
  await screenshot(page, 'spotlight-marks');
  // the path goes back unchanged
  await page.click('#results .row >> nth=5');
  await page.clock.runFor(10);
  assert.equal((await calls(page, 'open_path'))[0].args.path, '/raw/x\uf7ff\uf780y');
});
