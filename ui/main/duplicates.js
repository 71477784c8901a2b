// ---- Duplicates tab ----
import { NUM } from './audit.js';
import { collectorAdd, updateCollector } from './collector.js';
import {
  $, call, counted, el, errText, fmt, fmtDate, human, indexedVols, labelForVol, nameEl, on, onLocationsChanged,
  shown, volRoots, WORDS,
} from './page.js';

let dupeGroups = [];
let dupeBusy = false;
const dupeScopeOff = new Set();
let dupeScopeSig = '';
let verifyStop = false;
let verifyAllBusy = false;
const hashRows = new Map();     // path -> rows waiting for their hash, for hash-progress
export const dupeList = $('dupeList'), dupeMeta = $('dupeMeta');
const DUPE_BATCH = ['dupeRuleAll', 'dupeDamaged', 'dupeVerifyAll', 'dupeOnlyLbl', 'dupeCollectAll'];

function dupeScopeParam() {
  const ids = indexedVols().sort((a, b) => a - b);
  const lit = ids.filter((id) => !dupeScopeOff.has(id));
  return lit.length && lit.length < ids.length ? lit : null;
}

function renderDupeChips() {
  const ids = indexedVols().sort((a, b) => a - b);
  for (const id of Array.from(dupeScopeOff)) if (!ids.includes(id)) dupeScopeOff.delete(id);
  const sig = ids.join(',') + '|' + Array.from(dupeScopeOff).sort().join(',');
  if (sig === dupeScopeSig) return;
  dupeScopeSig = sig;
  const box = $('dupeScope');
  box.classList.toggle('hidden', ids.length < 2);
  const chips = ids.map((id) => {
    const c = el('button', 'scopechip' + (dupeScopeOff.has(id) ? '' : ' on'), labelForVol(id));
    c.title = shown(volRoots[id] || '');
    c.addEventListener('click', () => {
      if (dupeScopeOff.has(id)) dupeScopeOff.delete(id);
      else if (ids.filter((x) => !dupeScopeOff.has(x)).length > 1) dupeScopeOff.add(id);
      renderDupeChips();
    });
    return c;
  });
  box.replaceChildren(el('span', 'lbl', 'in:'), ...chips);
}

async function runDuplicates() {
  if (dupeBusy) return;
  dupeBusy = true;
  $('dupeGo').disabled = true;
  dupeMeta.textContent = 'scanning…';
  dupeList.replaceChildren();
  const args = { includeSystem: $('dupeSys').checked, minBytes: parseInt($('dupeMin').value, 10) };
  const scope = dupeScopeParam();
  if (scope) args.scope = scope;
  try {
    const r = await call('find_duplicates', args);
    dupeGroups = r.groups || [];
    dupeMeta.textContent = counted(r.total_groups, 'duplicate group') + ' · ' + human(r.total_reclaimable) + ' reclaimable · scanned ' +
      counted(r.scanned, 'file') + ' in ' + (r.elapsed_ms / 1000).toFixed(1) + 's' +
      (dupeGroups.length < r.total_groups ? ' · showing top ' + fmt(dupeGroups.length) + ' by size' : '');
    sortAndRenderDupes();
  } catch (e) {
    dupeMeta.textContent = errText(e);
  }
  dupeBusy = false;
  $('dupeGo').disabled = false;
}

function sortAndRenderDupes() {
  const key = $('dupeSort').value;
  const g = dupeGroups.slice();
  const coll = new Intl.Collator();
  if (key === 'size') g.sort((a, b) => b.size - a.size);
  else if (key === 'count') g.sort((a, b) => b.count - a.count);
  else if (key === 'name') g.sort((a, b) => coll.compare(String(a.name).toLowerCase(), String(b.name).toLowerCase()));
  else g.sort((a, b) => b.reclaimable - a.reclaimable);
  renderDupGroups(g);
}

function appOf(label) { const i = label.indexOf(' · '); return i >= 0 ? label.slice(0, i) : label; }

// Which file a row is: rows of one identity (hard links, one folder reached
// through two locations) are one file under several paths.
export function identityOf(row) { return row._file.identity ? 'id:' + row._file.identity : 'path:' + row.dataset.path; }

// Of a set of rows with identical content, the ones to tick when `keeper` is
// kept: none of the keeper's own file, one row per other file.
export function rowsToTick(set, keeper) {
  const seen = new Set([identityOf(keeper)]);
  const out = [];
  for (const r of set) {
    const id = identityOf(r);
    if (seen.has(id) || r.dataset.managed) continue;
    seen.add(id);
    out.push(r);
  }
  return out;
}

// The copies a ticked row is collected beside: the group's rows left unticked
// that verification read (of the same content when the row has a hash), none in
// the Trash. The Collector has them read again before anything goes.
export function keptCopies(body, row) {
  const out = [];
  for (const r of body.querySelectorAll('.dgfile')) {
    if (r === row || r.querySelector('input[type=checkbox]').checked) continue;
    if (r._file.trash || r.dataset.err || !r.dataset.hash) continue;
    if (row.dataset.hash && r.dataset.hash !== row.dataset.hash) continue;
    out.push(r.dataset.path);
  }
  return out;
}
function collectRow(row, size) {
  collectorAdd(row.dataset.path, size, false, true, { copies: keptCopies(row.closest('.dgbody'), row) });
}

// The collect-all button says how many of the ticked copies verification confirmed.
export function updateCollectAllLabel() {
  let checked = 0, verified = 0;
  for (const cb of dupeList.querySelectorAll('.dgfile input[type=checkbox]')) {
    if (!cb.checked) continue;
    checked++;
    const row = cb.closest('.dgfile');
    if (row.dataset.hash && !row.dataset.err) verified++;
  }
  $('dupeCollectAll').textContent = 'Add all checked to Collector (' + fmt(verified) + ' of ' + fmt(checked) + ' verified)';
}

function renderDupGroups(groups) {
  hashRows.clear();
  const frag = document.createDocumentFragment();
  for (const grp of groups) {
    const ge = el('div', 'dgroup');
    ge._group = grp;
    const head = el('div', 'dghead');
    const tri = el('span', 'tri', '▸');
    head.append(tri, nameEl('span', 'dn', grp.name));
    if (grp.files.length && grp.files.every((f) => f.managed)) {
      const t = el('span', 'mtag', 'app-managed');
      t.title = 'Every copy belongs to an installed app — reclaim this space by uninstalling through the app, not by deleting files.';
      head.append(t);
    }
    head.append(el('span', 'dm', human(grp.size) + ' × ' + grp.count), el('span', 'dr', human(grp.reclaimable) + ' reclaimable'));
    head.addEventListener('click', () => { const o = ge.classList.toggle('open'); tri.textContent = o ? '▾' : '▸'; });
    const body = el('div', 'dgbody');
    ge._body = body;
    for (const f of grp.files) {
      const row = el('div', 'dgfile');
      row.dataset.path = f.path;
      row._file = f;
      if (f.managed) row.dataset.managed = '1';
      if (f.trash) row.dataset.trash = '1';
      const cb = document.createElement('input');
      cb.type = 'checkbox';
      cb.dataset.path = f.path;
      cb.dataset.size = String(grp.size);
      cb.checked = false;  // nothing is ticked before verification confirms a copy
      const dp = el('span', 'dp');
      dp.append(nameEl('bdi', '', f.path));
      dp.title = shown(f.path);
      row.append(cb, dp);
      if (f.trash) {
        const t = el('span', 'mtag', 'in the ' + WORDS.trash);
        t.title = 'Deleted already — a copy in the ' + WORDS.trash + ' is never kept and never counts as a copy.';
        row.append(t);
      }
      if (f.managed) {
        const t = el('span', 'mtag', f.managed);
        t.title = 'This copy belongs to an installed app — deleting it would break the install (and the app would re-download it). Remove it through ' + appOf(f.managed) + ' instead.';
        row.append(t);
      }
      row.append(el('span', 'dd', fmtDate(f.mtime_ms)), el('span', 'badge', ''));
      body.append(row);
    }
    const btns = el('div', 'dgbtns');
    const vb = el('button', 'plain', 'Verify by content');
    vb.addEventListener('click', () => verifyGroupUI(ge, vb));
    const ab = el('button', 'plain', 'Add checked to Collector');
    ab.addEventListener('click', () => {
      let n = 0;
      for (const cb of body.querySelectorAll('input[type=checkbox]')) if (cb.checked) { collectRow(cb.closest('.dgfile'), grp.size); n++; }
      updateCollector();
      ab.textContent = n ? 'Added ' + n + ' to Collector ✓' : 'Nothing checked';
      setTimeout(() => { ab.textContent = 'Add checked to Collector'; }, 1600);
    });
    ge._verifyBtn = vb;
    btns.append(vb, ab);
    body.append(btns);
    ge.append(head, body);
    frag.append(ge);
  }
  dupeList.replaceChildren(frag);
  updateCollectAllLabel();
  for (const id of DUPE_BATCH) $(id).classList.toggle('hidden', !groups.length);
  dupeList.classList.toggle('onlyverified', $('dupeOnly').checked);
}

function shortReason(text) {
  let t = text;
  const a = t.indexOf(' — ');
  if (a >= 0) t = t.slice(0, a);
  const b = t.indexOf(' (');
  if (b >= 0) t = t.slice(0, b);
  return t;
}

async function verifyRows(ge) {
  const rows = Array.from(ge._body.querySelectorAll('.dgfile'));
  for (const r of rows) {
    const b = r.querySelector('.badge');
    b.textContent = '⏳ hashing…';
    b.className = 'badge dim';
    const list = hashRows.get(r.dataset.path) || [];
    list.push(r);
    hashRows.set(r.dataset.path, list);
  }
  let reply;
  try {
    reply = await call('hash_paths', { paths: rows.map((r) => r.dataset.path) });
  } finally {
    for (const r of rows) {
      const list = hashRows.get(r.dataset.path);
      if (list) { const i = list.indexOf(r); if (i >= 0) list.splice(i, 1); if (!list.length) hashRows.delete(r.dataset.path); }
    }
  }
  const byPath = new Map();
  for (const t of reply) if (Array.isArray(t)) byPath.set(t[0], t);
  const sets = new Map();
  for (const r of rows) {
    const t = byPath.get(r.dataset.path);
    // A copy in the Trash is no copy: it neither makes a set nor is kept.
    if (t && t[1] && !r.dataset.trash) { if (!sets.has(t[1])) sets.set(t[1], []); sets.get(t[1]).push(r); }
  }
  // A set is a duplicate only when it holds at least two files, not one file
  // under two paths.
  const files = (list) => new Set(list.map(identityOf)).size;
  let found = 0;
  for (const list of sets.values()) if (files(list) >= 2) found++;
  for (const r of rows) {
    const t = byPath.get(r.dataset.path);
    const b = r.querySelector('.badge');
    const cb = r.querySelector('input[type=checkbox]');
    if (r.dataset.trash) {
      b.textContent = '🗑 in the ' + WORDS.trash;
      b.title = 'Deleted already: never kept, never counted as a copy.';
      b.className = 'badge dim';
      cb.checked = false;
      delete r.dataset.err;
      delete r.dataset.damaged;
      delete r.dataset.hash;
      continue;
    }
    if (!t || !t[1]) {
      const text = t ? String(t[2] || '') : '';
      b.textContent = '⚠ ' + shortReason(text);
      b.title = t ? text : 'no result for this path';
      b.className = 'badge warn';
      cb.checked = false;
      r.dataset.err = '1';
      delete r.dataset.hash;
      if (text.startsWith('disk read error')) r.dataset.damaged = '1'; else delete r.dataset.damaged;
      continue;
    }
    delete r.dataset.err;
    delete r.dataset.damaged;
    b.title = '';
    const set = sets.get(t[1]);
    if (files(set) >= 2) {
      let newest = set[0];
      for (const x of set) if (x._file.mtime_ms > newest._file.mtime_ms) newest = x;
      b.textContent = '✓ identical';
      b.className = 'badge good';
      r.dataset.hash = t[1];
      cb.checked = rowsToTick(set, newest).includes(r);
    } else {
      b.textContent = set.length >= 2 ? '◆ same file' : '◆ unique';
      b.title = set.length >= 2 ? 'The other paths of this content are this very file (a hard link or a second mount): no copy.' : '';
      b.className = 'badge dim';
      cb.checked = false;
      delete r.dataset.hash;
    }
  }
  ge.classList.add('verified');
  ge.classList.toggle('has-dups', found > 0);
  updateCollectAllLabel();
  return found;
}

async function verifyGroupUI(ge, btn) {
  btn.textContent = 'Verifying…';
  btn.disabled = true;
  try {
    const n = await verifyRows(ge);
    btn.textContent = n ? 'Verified' : 'No real duplicates';
    return n;
  } catch (e) {
    btn.textContent = 'Verify failed';
    btn.disabled = false;
    throw e;
  }
}

on('hash-progress', (p) => {
  const list = hashRows.get(p.path);
  if (!list) return;
  for (const r of list) {
    const b = r.querySelector('.badge');
    if (b.textContent.startsWith('⏳')) b.textContent = '⏳ hashing… ' + NUM.format(p.mb) + ' MB';
  }
});

$('dupeGo').addEventListener('click', runDuplicates);
dupeList.addEventListener('change', (e) => { if (e.target.type === 'checkbox') updateCollectAllLabel(); });
$('dupeSort').addEventListener('change', sortAndRenderDupes);
$('dupeOnly').addEventListener('change', () => dupeList.classList.toggle('onlyverified', $('dupeOnly').checked));
$('dupeVerifyAll').addEventListener('click', async () => {
  const btn = $('dupeVerifyAll');
  if (verifyAllBusy) { verifyStop = true; return; }
  const todo = Array.from(dupeList.querySelectorAll('.dgroup')).filter((g) => !g.classList.contains('verified'));
  if (!todo.length) { dupeMeta.textContent = 'all groups already verified'; return; }
  verifyAllBusy = true;
  verifyStop = false;
  btn.textContent = 'Stop';
  const bar = $('dupeProgress'), fill = bar.querySelector('.fill');
  bar.classList.remove('hidden');
  const total = todo.reduce((s, g) => s + g._body.querySelectorAll('.dgfile').length, 0);
  let done = 0, confirmed = 0;
  for (const g of todo) {
    if (verifyStop) break;
    try { if (await verifyGroupUI(g, g._verifyBtn)) confirmed++; } catch (e) { /* counted and skipped */ }
    done += g._body.querySelectorAll('.dgfile').length;
    const pct = Math.round(done / Math.max(total, 1) * 100);
    fill.style.width = pct + '%';
    dupeMeta.textContent = 'verifying ' + fmt(done) + '/' + fmt(total) + ' files (' + pct + '%) · ' + fmt(confirmed) + ' confirmed';
  }
  btn.textContent = 'Verify all';
  bar.classList.add('hidden');
  fill.style.width = '0';
  const groups = dupeList.querySelectorAll('.dgroup.verified').length;
  dupeMeta.textContent = 'verified ' + counted(groups, 'group') + ' · ' + fmt(dupeList.querySelectorAll('.dgroup.has-dups').length) + ' with real duplicates' + (verifyStop ? ' (stopped)' : '');
  verifyAllBusy = false;
});
$('dupeDamaged').addEventListener('click', () => {
  const btn = $('dupeDamaged');
  let n = 0, m = 0;
  for (const g of dupeList.querySelectorAll('.dgroup')) {
    const rows = Array.from(g._body.querySelectorAll('.dgfile'));
    const healthy = rows.some((r) => !r.dataset.err && /^[✓◆]/.test(r.querySelector('.badge').textContent));
    if (!healthy) continue;
    for (const r of rows) {
      if (r.dataset.damaged !== '1') continue;
      if (r.dataset.managed) { m++; continue; }
      r.querySelector('input[type=checkbox]').checked = true;
      collectRow(r, g._group.size);
      n++;
    }
  }
  updateCollector();
  btn.textContent = n ? 'Collected ' + n + ' damaged ✓' + (m ? ' (' + m + ' app-managed left — repair via their app)' : '')
    : m ? m + ' damaged are app-managed — repair via their app' : 'None found — Verify groups first';
  setTimeout(() => { btn.textContent = 'Collect damaged'; }, 3500);
});
$('dupeCollectAll').addEventListener('click', () => {
  const btn = $('dupeCollectAll');
  const only = $('dupeOnly').checked;
  let n = 0;
  for (const g of dupeList.querySelectorAll('.dgroup')) {
    if (only && !g.classList.contains('has-dups')) continue;
    for (const cb of g._body.querySelectorAll('input[type=checkbox]')) if (cb.checked) { collectRow(cb.closest('.dgfile'), parseInt(cb.dataset.size, 10) || 0); n++; }
  }
  updateCollector();
  btn.textContent = n ? 'Added ' + n + ' ✓' : 'Nothing checked';
  setTimeout(updateCollectAllLabel, 1800);
});
onLocationsChanged(renderDupeChips);
