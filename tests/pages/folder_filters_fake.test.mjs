// The folder filters against a fake back end that keeps the exclude list as
// the real one does (a POSIX path exactly, without its trailing "/"; a Windows
// path in lower case): names that differ only in case, names whose lower case
// differs from their spelling, and a folder hidden from the context menu.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

const FOLDERS = `() => {
  let excludes = [];
  const normal = (t) => (t.startsWith('/') ? t.replace(/(.)\\/+$/, '$1') : t.toLowerCase().replace(/[\\\\/]+$/, ''));
  const folders = {
    1: ['CaseDir', 'casedir', '\\u00c6r\\u00f8_2558', 'OnlyUpper'],
    2: ['Data'],
  };
  const roots = { 1: '/t', 2: 'C:' };
  return {
    list_volumes: () => [],
    list_excludes: () => excludes.slice(),
    add_exclude: (a) => { const t = normal(a.term); if (!excludes.includes(t)) excludes.push(t); return excludes.slice(); },
    remove_exclude: (a) => { excludes = excludes.filter((t) => t !== a.term); return excludes.slice(); },
    list_indexed: () => [1, 2].map((vol) => ({ vol, root: roots[vol], files: 4, dirs: 4, total_bytes: 4000, elapsed_ms: 5, method: 'WALK', live: false, restored: false })),
    set_space_gen: () => null,
    list_dir: (a) => ({ vol: a.vol, frn: 5, path: roots[a.vol], total: 4000, truncated: false, crumbs: [{ frn: 5, name: roots[a.vol] }], capacity: null, free: null,
      items: a.frn == null ? folders[a.vol].map((name, i) => ({ frn: 10 + i, name, is_dir: true, size: 1000, mtime_ms: 0 })) : [] }),
  };
}`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

// Each folder row of the tree: its name, whether it shows as hidden, its button.
const rows = (p) => p.$$eval('#fpTree .tkids > .tnode', (nodes) => nodes.map((n) => {
  const name = n.querySelector('.tname').textContent.replace('📁 ', '');
  return name + (n.classList.contains('excluded') ? ' hidden' : '') + ' [' + n.querySelector('.hidebtn').textContent + ']';
}));
const chips = (p) => p.$$eval('#exChips .exchip', (c) => c.map((x) => x.textContent));

test('a folder is hidden and shown exactly as spelt under a POSIX root', async () => {
  const p = await session.open('index.html', { handlers: FOLDERS });
  await p.click('#filterBtn');
  await p.click('#fpTree > .tnode:nth-child(1) .tname');
  await p.clock.runFor(10);
  const hide = (name) => p.locator('#fpTree .tkids > .tnode')
    .filter({ has: p.locator('.tname', { hasText: new RegExp('^📁 ' + name + '$') }) }).locator('.hidebtn').click();
  await hide('CaseDir');
  await p.clock.runFor(10);
  await hide('Ærø_2558');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'add_exclude')).map((c) => c.args.term), ['/t/CaseDir', '/t/Ærø_2558']);
  assert.deepEqual(await rows(p), ['CaseDir hidden [show]', 'casedir [hide]', 'Ærø_2558 hidden [show]', 'OnlyUpper [hide]']);
  assert.deepEqual(await chips(p), ['/t/CaseDir ✕', '/t/Ærø_2558 ✕']);

  // hidden from the context menu of a search result: the tree shows it hidden
  await p.evaluate(() => { openCtxMenu(10, 10, '/t/OnlyUpper', true, 0); });
  await p.click('#ctxExclude');
  await p.clock.runFor(10);
  assert.equal((await calls(p, 'add_exclude')).at(-1).args.term, '/t/OnlyUpper');
  await p.click('#fpTree > .tnode:nth-child(1) .tname');
  await p.clock.runFor(10);
  assert.deepEqual(await rows(p), ['CaseDir hidden [show]', 'casedir [hide]', 'Ærø_2558 hidden [show]', 'OnlyUpper hidden [show]']);
  await screenshot(p, 'folder-filters-exact');

  // shown again: the term goes back as stored
  await hide('CaseDir');
  await p.clock.runFor(10);
  assert.deepEqual((await calls(p, 'remove_exclude')).map((c) => c.args.term), ['/t/CaseDir']);
  assert.deepEqual(await rows(p), ['CaseDir [hide]', 'casedir [hide]', 'Ærø_2558 hidden [show]', 'OnlyUpper hidden [show]']);
  assert.deepEqual(await chips(p), ['/t/Ærø_2558 ✕', '/t/OnlyUpper ✕']);
  assert.deepEqual(session.errors, []);
});

test('under a Windows root a folder is hidden in any case', async () => {
  const p = await session.open('index.html', { handlers: FOLDERS });
  await p.click('#filterBtn');
  await p.click('#fpTree > .tnode:nth-child(2) .tname');
  await p.clock.runFor(10);
  await p.click('#fpTree .tkids .hidebtn');
  await p.clock.runFor(10);
  assert.equal((await calls(p, 'add_exclude')).at(-1).args.term, 'c:/data');
  assert.deepEqual(await rows(p), ['Data hidden [show]']);
  assert.deepEqual(session.errors, []);
});
