// The audit panel against a fake back end on a paused clock: verdicts, lists,
// collect buttons bound to their own report, a superseded audit's reply and
// progress set aside, the "ignore .files" re-run, and a screenshot.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';

const report = (o) => Object.assign({ total: 10, total_bytes: 10240, covered: 7, damaged_covered: 0, unique: [], mismatched: [], lost: [], safe_paths: [], elapsed_ms: 1234 }, o);
const BASE = `() => ({ platform_info: () => ({ sep: '\\\\', os: 'windows', version: '0.9.31' }) })`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

test('verdicts, sections, the 500-line cut and collecting the safe files', async () => {
  const p = await session.open('index.html', { handlers: BASE });
  await p.evaluate(() => window.__fake.hold('audit_folder'));
  await p.evaluate(() => { runAudit('D:\\Old'); });
  assert.equal(await p.textContent('#apProg'), 'listing files and finding candidates…');
  assert.equal(await p.isVisible('#apCancel'), true);
  const unique = Array.from({ length: 620 }, (_, i) => 'D:\\Old\\<b>u' + i);
  const r = report({ total: 1000, covered: 370, unique, safe_paths: Array.from({ length: 370 }, (_, i) => ['D:\\Old\\s' + i, 1024]) });
  await p.evaluate((r) => window.__fake.release('audit_folder', 0, r), r);
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apVerdict'), '⚠ Not safe to delete — 630 of 1,000 files have no verified copy elsewhere. Covered: 370 verified duplicates.');
  assert.equal(await p.getAttribute('#apVerdict', 'class'), 'unsafe');
  const heads = await p.$$eval('#apList .aph', (h) => h.map((x) => x.textContent));
  assert.deepEqual(heads, ['Only exists here — move or copy these first (620):', '…and 120 more']);
  assert.equal(await p.$$eval('#apList .ap', (l) => l.length), 500);
  assert.equal(await p.textContent('#apList .ap'), 'D:\\Old\\<b>u0');
  assert.equal(await p.isVisible('#apCollect'), false);
  assert.equal(await p.textContent('#apCollectSafe'), 'Collect 370 safe files (370.0 KB)');
  assert.equal(await p.textContent('#apProg'), 'checked 990 files in 1.2 s');
  await screenshot(p, 'audit-panel-unsafe');
  await p.click('#apCollectSafe');
  assert.equal(await p.textContent('#apCollectSafe'), 'Added 370 ✓');
  assert.equal(await p.evaluate(() => collector.size), 370);
  assert.deepEqual(session.errors, []);
});

test('a second audit: the first one\'s progress and reply are set aside, buttons act for the second', async () => {
  const p = await session.open('index.html', { handlers: BASE });
  await p.evaluate(() => window.__fake.hold('audit_folder'));
  await p.evaluate(() => { runAudit('D:\\A'); });
  await p.evaluate(() => window.__fake.emit('audit-progress', { done: 3, total: 9 }));
  assert.match(await p.textContent('#apProg'), /^verifying 3 \/ 9 files…/);
  await p.evaluate(() => { runAudit('D:\\B'); });
  await p.evaluate(() => window.__fake.emit('audit-progress', { done: 4, total: 9 }));
  assert.equal(await p.textContent('#apProg'), 'listing files and finding candidates…', 'A\'s progress after B started is dropped');
  // A answers (partial, as the back end stops it): nothing of it is drawn
  await p.evaluate((r) => window.__fake.release('audit_folder', 0, r), report({ total: 9, covered: 9, total_bytes: 999 }));
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apVerdict'), '');
  assert.equal(await p.isVisible('#apCancel'), true);
  await p.evaluate(() => window.__fake.emit('audit-progress', { done: 1, total: 2 }));
  assert.match(await p.textContent('#apProg'), /^verifying 1 \/ 2 files…/);
  await p.evaluate((r) => window.__fake.release('audit_folder', 1, r), report({ total: 2, covered: 2, total_bytes: 2048, safe_paths: [['D:\\B\\x', 1024], ['D:\\B\\y', 1024]] }));
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apVerdict'), '✓ Safe to delete — all 2 files (2.0 KB) have verified copies elsewhere');
  assert.equal(await p.textContent('#apPath'), 'D:\\B');
  await screenshot(p, 'audit-panel-safe');
  await p.click('#apCollect');
  assert.equal(await p.textContent('#apCollect'), 'Added to Collector ✓');
  assert.deepEqual(await p.evaluate(() => Array.from(collector.entries())), [['D:\\B', { size: 2048, is_dir: true, verdict: { copies: [] } }]]);
  // "ignore .files" re-runs the last audit with the new setting
  await p.evaluate(() => window.__fake.unhold('audit_folder'));
  await p.evaluate(() => { window.__fake.handlers.audit_folder = () => { throw "that folder isn't in any scanned location"; }; });
  await p.click('#apDots');
  await p.clock.runFor(10);
  const last = (await calls(p, 'audit_folder')).at(-1).args;
  assert.deepEqual(last, { path: 'D:\\B', ignoreDotfiles: false });
  assert.equal(await p.textContent('#apVerdict'), "that folder isn't in any scanned location");
  assert.equal(await p.textContent('#apProg'), '');
  assert.deepEqual(session.errors, []);
});

test('every file counts in the verdict; the dotfiles "ignore .files" keeps out of collecting are counted', async () => {
  const POSIX = `() => ({ platform_info: () => ({ sep: '/', os: 'linux', version: '0.9.31' }) })`;
  const p = await session.open('index.html', { handlers: POSIX });
  await p.evaluate(() => { window.__fake.handlers.audit_folder = () => ({ total: 3, total_bytes: 30, covered: 3, damaged_covered: 0,
    unique: [], mismatched: [], lost: [], copy_gone: [], changed: [], unscanned: [], safe_paths: [['/w/top/a.txt', 10], ['/w/top/b.txt', 10]], left_out: 1, elapsed_ms: 5 }); });
  await p.evaluate(() => { runAudit('/w/top'); });
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apVerdict'), '✓ Safe to delete — all 3 files (30 B) have verified copies elsewhere · 1 dotfile left out of "Collect safe files"');
  assert.equal(await p.textContent('#apCollectSafe'), 'Collect 2 safe files (20 B)');
  // a copy gone since the scan is no copy, and no "different content" either
  await p.evaluate(() => { window.__fake.handlers.audit_folder = () => ({ total: 1, total_bytes: 10, covered: 0, damaged_covered: 0,
    unique: [], mismatched: [], lost: [], copy_gone: ['/w/top/a.txt'], changed: [], unscanned: [], safe_paths: [], left_out: 0, elapsed_ms: 5 }); });
  await p.evaluate(() => { runAudit('/w/top'); });
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apVerdict'), '⚠ Not safe to delete — 1 of 1 files have no verified copy elsewhere. Covered: 0 verified duplicates.');
  assert.deepEqual(await p.$$eval('#apList .aph', (h) => h.map((x) => x.textContent)),
    ['Its copy elsewhere is gone or unreadable now — rescan, then audit again (1):']);
  await screenshot(p, 'audit-panel-copy-gone');
  assert.deepEqual(session.errors, []);
});

test('a folder no scan could read, or files added since the scan, are never safe', async () => {
  const POSIX = `() => ({ platform_info: () => ({ sep: '/', os: 'linux', version: '0.9.31' }) })`;
  const p = await session.open('index.html', { handlers: POSIX });
  // Every indexed file covered, yet one folder was unreadable when scanned.
  await p.evaluate(() => { window.__fake.handlers.audit_folder = () => ({ total: 1, total_bytes: 4, covered: 1, damaged_covered: 0,
    unique: [], mismatched: [], lost: [], changed: [], unscanned: ['/w/top/locked'], safe_paths: [['/w/top/a.txt', 4]], elapsed_ms: 5 }); });
  await p.evaluate(() => { runAudit('/w/top'); });
  await p.clock.runFor(10);
  assert.equal(await p.getAttribute('#apVerdict', 'class'), 'unsafe');
  assert.equal(await p.textContent('#apVerdict'), '⚠ Not safe to delete — 1 folder not read by a scan (their files are unknown). Covered: 1 verified duplicates.');
  assert.equal(await p.isVisible('#apCollect'), false);
  assert.deepEqual(await p.$$eval('#apList .aph', (h) => h.map((x) => x.textContent)),
    ['Folders no scan could read (or made since the scan) — rescan the location, then audit again (1):']);
  assert.equal(await p.textContent('#apList .ap'), '/w/top/locked');
  await screenshot(p, 'audit-panel-unread-folder');
  // A file made after the scan counts among the files, without a copy.
  await p.evaluate(() => { window.__fake.handlers.audit_folder = () => ({ total: 2, total_bytes: 8, covered: 1, damaged_covered: 0,
    unique: [], mismatched: [], lost: [], changed: ['/w/top/new.txt'], unscanned: [], safe_paths: [['/w/top/a.txt', 4]], elapsed_ms: 5 }); });
  await p.evaluate(() => { runAudit('/w/top'); });
  await p.clock.runFor(10);
  assert.equal(await p.textContent('#apVerdict'), '⚠ Not safe to delete — 1 of 2 files have no verified copy elsewhere. Covered: 1 verified duplicates.');
  assert.deepEqual(await p.$$eval('#apList .aph', (h) => h.map((x) => x.textContent)),
    ['Added or changed since the scan — rescan the location, then audit again (1):']);
  assert.equal(await p.textContent('#apProg'), 'checked 2 files in 0.0 s');
  assert.deepEqual(session.errors, []);
});
