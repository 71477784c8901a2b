// The context menu, the Collector and the delete confirmation against a fake
// back end on a paused clock.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

const BASE = `() => ({
  platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }),
  list_indexed: () => [{ vol: 1, root: 'D:', files: 9, dirs: 1, total_bytes: 4096, elapsed_ms: 5, method: 'MFT', live: false, restored: false }],
  set_space_gen: () => null,
  list_dir: (a) => ({ vol: 1, frn: 5, path: 'D:\\\\', total: 0, items: [], truncated: false, crumbs: [{ frn: 5, name: 'D:\\\\' }], capacity: null, free: null }),
  find_empty_dirs: (a) => a.path === 'D:\\\\none' ? [] : a.path === 'D:\\\\bad' ? (() => { throw "that folder isn't in any scanned location"; })() : ['D:\\\\e1', 'D:\\\\e2'],
  add_exclude: (a) => [a.term.toLowerCase()],
})`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });
const open = (extra) => session.open('index.html', { handlers: extra ? `() => Object.assign((${BASE})(), (${extra})())` : BASE });
const shown = (p) => p.$$eval('#ctxmenu .mi', (ms) => ms.filter((m) => !m.classList.contains('hidden')).map((m) => m.textContent));

test('menu entries by target, placement at the window edge, actions', async () => {
  const p = await open();
  await p.evaluate(() => openCtxMenu(10, 10, 'C:\\a.txt', false, 5));
  assert.deepEqual(await shown(p), ['Open', 'Reveal in Explorer', 'Copy path', 'Add to Collector']);
  await p.evaluate(() => openCtxMenu(10, 10, 'D:\\Photos\\x.jpg', false, 5));
  assert.deepEqual((await shown(p)).slice(4), ['Hide "Photos" from results']);
  await p.evaluate(() => openCtxMenu(1475, 935, 'D:\\Photos\\2020', true, 0));
  assert.equal((await shown(p)).length, 8);
  assert.equal((await shown(p))[7], 'Hide "2020" from results');
  const box = await p.$eval('#ctxmenu', (m) => { const r = m.getBoundingClientRect(); return [Math.round(r.right), Math.round(r.bottom)]; });
  assert.deepEqual(box, [1480 - 6, 940 - 6]);
  await p.click('#ctxmenu .mi[data-act="exclude"]');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'add_exclude')).map((c) => c.args.term), ['D:\\Photos\\2020']);
  assert.equal(await p.isVisible('#ctxmenu'), false);
  await p.evaluate(() => openCtxMenu(10, 10, 'D:\\Photos\\x.jpg', false, 5));
  await p.click('#ctxmenu .mi[data-act="reveal"]');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'reveal_path')).map((c) => c.args.path), ['D:\\Photos\\x.jpg']);
  assert.deepEqual(session.errors, []);
});

test('Collector: once per path, 301 items draw 300 rows, confirmation lists 12, delete and its failure', async () => {
  const p = await open(`() => ({ trash_collected: (a) => { if (window.__fail) throw 'delete was cancelled'; return { removed: a.paths.length, left: [] }; } })`);
  await p.evaluate(() => {
    collectorAdd('D:\\a<b>.txt', 100);
    collectorAdd('D:\\a<b>.txt', 999);
    for (let i = 0; i < 300; i++) collectorAdd('D:\\f' + i, 1024, false, true);
    updateCollector();
  });
  assert.equal(await p.textContent('#collectorBtn'), 'Collector (301) · 300.1 KB');
  await p.click('#collectorBtn');
  assert.equal(await p.$$eval('#cpList .cpRow', (r) => r.length), 300);
  assert.equal(await p.textContent('#cpList .cpMore'), '…and 1 more (all 301 will be deleted)');
  assert.equal(await p.textContent('#cpList .cpRow .nm'), '📄 D:\\a<b>.txt');
  await p.click('#cpDelete');
  assert.equal(await p.textContent('#cmTitle'), 'Delete 301 items (300.1 KB) to the Recycle Bin?');
  const body = (await p.textContent('#cmBody')).split('\n');
  assert.equal(body.length, 13);
  assert.equal(body[12], '…and 289 more');
  await p.evaluate(() => { window.__fail = true; });
  await p.click('#cmOk');
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#cmBody'), 'delete was cancelled');
  assert.equal(await p.isVisible('#confirmModal'), true);
  assert.equal(await p.isEnabled('#cmOk'), true);
  await p.evaluate(() => { window.__fail = false; });
  await p.click('#cmOk');
  await p.clock.runFor(10);
  const sent = (await calls(p, 'trash_collected')).at(-1).args;
  assert.equal(sent.paths.length, 301);
  assert.deepEqual([sent.vouched, sent.copies, sent.copyOf], [[], [], []], 'items added by hand carry no verdict');
  assert.equal(await p.isVisible('#confirmModal'), false);
  assert.equal(await p.isVisible('#collectorPanel'), false);
  assert.equal(await p.textContent('#collectorBtn'), 'Collector');
  assert.equal((await calls(p, 'search')).length, 0, 'no search with an empty query box');
  assert.ok((await calls(p, 'list_dir')).length >= 2, 'the open folder is listed again');
  assert.deepEqual(session.errors, []);
});

test('collecting empty subfolders: added as folders, none, and an error in the button', async () => {
  const p = await open();
  await p.evaluate(() => collectEmptyDirs('D:\\none'));
  assert.equal(await p.textContent('#collectorBtn'), 'No empty folders');
  await p.clock.runFor(1700);
  assert.equal(await p.textContent('#collectorBtn'), 'Collector');
  await p.evaluate(() => collectEmptyDirs('D:\\bad'));
  assert.equal(await p.textContent('#collectorBtn'), "that folder isn't in any scanned location");
  await p.clock.runFor(2600);
  await p.evaluate(() => collectEmptyDirs('D:\\x'));
  assert.equal(await p.textContent('#collectorBtn'), 'Collector (2) · 0 B');
  assert.equal(await p.isVisible('#collectorPanel'), true);
  assert.deepEqual(await p.$$eval('#cpList .nm', (r) => r.map((x) => x.textContent)), ['📁 D:\\e1', '📁 D:\\e2']);
});

test('Collector: what a verdict put there is sent as vouched; what no longer holds stays, named; "Move to Trash…" waits for an item', async () => {
  const p = await open(`() => ({ trash_collected: (a) => ({ removed: 1, left: [['D:\\\\A', 'D:\\\\A\\\\photo.jpg has no verified copy outside the Collector and the Trash — keep it, or keep one of its copies']] }) })`);
  assert.equal(await p.isDisabled('#cpDelete'), true, 'nothing collected');
  await p.evaluate(() => {
    collectorAdd('D:\\A', 4096, true, true, { copies: [] });
    collectorAdd('D:\\dupes\\x.bin', 2048, false, true, { copies: ['D:\\keep\\x.bin', 'D:\\keep2\\y.bin'] });
    collectorAdd('D:\\mine.txt', 10, false, true);
    updateCollector();
  });
  assert.equal(await p.isDisabled('#cpDelete'), false);
  await p.click('#collectorBtn');
  await p.click('#cpDelete');
  await p.click('#cmOk');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'trash_collected')).at(-1).args, {
    paths: ['D:\\A', 'D:\\dupes\\x.bin', 'D:\\mine.txt'], vouched: ['D:\\A', 'D:\\dupes\\x.bin'],
    copies: ['D:\\keep\\x.bin', 'D:\\keep2\\y.bin'], copyOf: [1, 1] });
  assert.equal(await p.isVisible('#confirmModal'), true);
  assert.equal(await p.textContent('#cmTitle'), '1 item left in place');
  assert.equal(await p.textContent('#cmBody'), 'D:\\A — D:\\A\\photo.jpg has no verified copy outside the Collector and the Trash — keep it, or keep one of its copies');
  assert.deepEqual(await p.evaluate(() => Array.from(collector.keys())), ['D:\\A']);
  assert.equal(await p.textContent('#collectorBtn'), 'Collector (1) · 4.0 KB');
  await screenshot(p, 'collector-left-in-place');
  await p.click('#cmCancel');
  await p.click('#cpClear');
  assert.equal(await p.isDisabled('#cpDelete'), true);
  assert.deepEqual(session.errors, []);
});
