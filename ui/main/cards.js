// ---- Volume cards and scanning ----
import { openVol, reopenAfterScan, resetSpaceTab, spaceVol } from './disk_space.js';
import {
  $, allDrives, call, cardsByRoot, counted, diskFigures, el, errText, fmt, fmtDate, human, IS_LINUX, nameEl, on,
  setAllDrives, statsEls, tabEl, updateFooter, volCounts, volRoots, volsByRoot,
} from './page.js';
import { queryEl, runSearch, searchSoon } from './search.js';

const volumesEl = $('volumes');
let addCardEl = null;
let queryFocusedOnce = false;

export async function refreshVols() {
  const rows = await call('list_volumes');
  setAllDrives(rows.filter((r) => !r.remote).map((r) => r.root));
  volsByRoot.clear();
  for (const r of rows) volsByRoot.set(r.root, r);
  for (const [root, rec] of cardsByRoot) {
    rec.fsEl.textContent = locLabel(root);
    setCapChip(rec, volsByRoot.get(root));
  }
  return rows;
}

function serverOf(unc) {
  const s = String(unc || '').replace(/\\/g, '/');
  if (!s.startsWith('//')) return '';
  let host = s.slice(2);
  const slash = host.indexOf('/');
  if (slash >= 0) host = host.slice(0, slash);
  const at = host.lastIndexOf('@');
  if (at >= 0) host = host.slice(at + 1);
  return host.replace(/(\._smb\._tcp\.local|\.local)\.?$/i, '');
}

export function locLabel(root) {
  const row = volsByRoot.get(root);
  if (row) {
    if (!row.remote) return 'local disk';
    const server = serverOf(row.unc);
    return server ? 'network share · ' + server : 'network share';
  }
  if (root.startsWith('\\\\') || root.startsWith('//') || /^[A-Za-z]:$/.test(root)) return 'not connected';
  return 'folder';
}

function setCapChip(rec, info) {
  const cap = rec.capEl;
  cap.textContent = '';
  cap.title = '';
  cap.style.color = '';
  if (!info || !info.capacity) return;
  const d = diskFigures(info);
  cap.textContent = human(d.capacity) + ' disk · ' + d.percent + '% full';
  cap.title = human(d.used) + ' used · ' + human(d.free) + ' free of ' + human(d.capacity) +
    (d.reserved > 0 ? ' · ' + human(d.reserved) + ' kept for the system (root)' : '');
  const share = d.shown > 0 ? d.free / d.shown : 0;
  if (share < 0.10) cap.style.color = 'var(--bad)';
  else if (share < 0.25) cap.style.color = 'var(--warn)';
}

export function isDriveRoot(root) { return root.length === 2 && root[1] === ':'; }

// The scan that a card's Scan button runs: a drive letter, or a path.
export function scanActionFor(root, rec) {
  return isDriveRoot(root) ? () => scanDrive(root[0], rec) : () => scanPath(root, rec);
}

export function makeCard(root, title, subtitle) {
  const have = cardsByRoot.get(root);
  if (have) {
    if (subtitle) have.fsEl.textContent = subtitle;
    return have;
  }
  const card = el('div', 'vol');
  card.dataset.root = root;
  const head = el('div', 'head');
  const titleEl = nameEl('span', 'drv', title);
  const fsEl = el('span', 'fs', subtitle || '');
  const capEl = el('span', 'cap');
  head.append(titleEl, fsEl, capEl);
  const stats = el('div', 'stats', 'Not scanned.');
  const btns = el('div', 'btns');
  const btn = el('button', 'scan', 'Scan');
  const explore = el('button', 'outline explore hidden', 'Explore');
  btns.append(btn, explore);
  const close = el('button', 'x hidden', '✕');
  close.title = 'Remove from index (deletes its cache too)';
  card.append(head, stats, btns, close);
  const rec = { root, card, stats, btn, explore, close, titleEl, fsEl, capEl, scanning: false, action: null, closeAction: null, exploreAction: null };
  btn.addEventListener('click', () => { if (rec.action) rec.action(); });
  close.addEventListener('click', () => { if (rec.closeAction) rec.closeAction(); });
  explore.addEventListener('click', () => { if (rec.exploreAction) rec.exploreAction(); });
  if (addCardEl && addCardEl.parentNode === volumesEl) volumesEl.insertBefore(card, addCardEl);
  else volumesEl.appendChild(card);
  cardsByRoot.set(root, rec);
  setCapChip(rec, volsByRoot.get(root));
  return rec;
}

function removeCard(root) {
  const rec = cardsByRoot.get(root);
  if (!rec) return;
  rec.card.remove();
  cardsByRoot.delete(root);
}

function resetCard(rec) {
  rec.stats.textContent = 'Not scanned.';
  rec.btn.textContent = 'Scan';
  rec.btn.disabled = false;
  rec.btn.classList.remove('hidden');
  rec.absorbedInto = null;
  rec.explore.classList.add('hidden');
  rec.close.classList.add('hidden');
}

export async function scanDrive(letter, rec, startText) {
  rec.btn.disabled = true;
  rec.scanning = true;
  rec.stats.textContent = startText || 'Starting scan...';
  try {
    const reply = await call('scan_drive', { drive: letter });
    rec.scanning = false;
    applyStats(reply);
  } catch (e) {
    rec.scanning = false;
    showScanError(rec, e, letter + ':');
  }
  rec.btn.disabled = false;
  rec.btn.textContent = 'Rescan';
}

export async function scanPath(path, rec, startText) {
  rec.btn.disabled = true;
  rec.scanning = true;
  rec.stats.textContent = startText || 'Starting scan...';
  refreshVols().catch(() => {});   // a share mounted a moment ago gets its label
  try {
    const reply = await call('scan_path', { path });
    rec.scanning = false;
    applyStats(reply);
  } catch (e) {
    rec.scanning = false;
    showScanError(rec, e, path);
  }
  rec.btn.disabled = false;
  rec.btn.textContent = 'Rescan';
}

function fmtEta(s) {
  if (s < 90) return s + ' s';
  if (s < 5400) return Math.round(s / 60) + ' min';
  return (s / 3600).toFixed(1) + ' h';
}

on('scan-progress', (p) => {
  const rec = cardsByRoot.get(p.root);
  if (!rec || !rec.scanning) return;
  let text = p.phase === 1
    ? 'Building search index... ' + fmt(p.entries) + ' entries'
    : 'Scanning... ' + fmt(p.entries) + ' entries found';
  const bar = el('div', 'pbar');
  const fill = el('div', 'fill');
  bar.appendChild(fill);
  if (p.pct <= 100) {
    text += ' (' + (p.est ? '~' : '') + p.pct + '%';
    if (p.eta_s !== null && p.eta_s !== undefined) text += ' · about ' + fmtEta(p.eta_s) + ' left';
    text += ')';
    // start from the previous width so the bar eases to the new value
    const old = rec.stats.querySelector('.pbar:not(.indet) .fill');
    fill.style.width = old ? old.style.width : '0%';
  } else {
    bar.classList.add('indet');
  }
  rec.stats.replaceChildren(document.createTextNode(text), bar);
  if (p.pct <= 100) {
    void fill.offsetWidth;   // the old width is laid out first, so the bar eases to the new one
    fill.style.width = p.pct + '%';
  }
});

function statsTotals(files, dirs, bytes) {
  return counted(files, 'file') + ' · ' + counted(dirs, 'folder') + ', ' + human(bytes);
}

// How old a card's index is: "scanned 3 min ago", kept current while the page runs.
function ageText(readAtMs) {
  const minutes = Math.floor(Math.max(0, Date.now() - readAtMs) / 60000);
  if (minutes < 1) return 'scanned just now';
  if (minutes < 60) return 'scanned ' + minutes + ' min ago';
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return 'scanned ' + counted(hours, 'hour') + ' ago';
  return 'scanned ' + counted(Math.floor(hours / 24), 'day') + ' ago';
}
function ageEl(readAtMs) {
  const span = el('span', 'age', ageText(readAtMs));
  span.dataset.at = String(readAtMs);
  span.title = 'Read from the disk ' + fmtDate(readAtMs) + ' — not live: Rescan to bring it up to date';
  return span;
}
setInterval(() => {
  for (const span of volumesEl.querySelectorAll('.stats .age')) span.textContent = ageText(Number(span.dataset.at));
}, 30000);

// How a location is kept current: "journal", "feed", "revalidate" or "off"
// (older replies carry only "live").
const liveModes = {};
function liveModeOf(s) { return s.live_mode || (s.live ? 'journal' : 'off'); }
function checkedText(periodS) { return '◐ checked every ' + fmt(Math.max(1, periodS || 0)) + ' s'; }
function checkedEl(periodS) {
  const span = el('span', 'good', checkedText(periodS));
  span.title = 'No live feed here: every folder is checked for new, removed and renamed entries this often';
  return span;
}

// "● live"; a location the feed cannot mark says how it is kept live instead.
function liveText(via) { return via ? '● live (' + via + ')' : '● live'; }
function liveEl(via) {
  const span = el('span', 'good', liveText(via));
  if (via === 'btrfs generations') {
    span.title = 'The change feed cannot mark this btrfs subvolume: what its tree wrote since is searched every second';
  }
  return span;
}

export function applyStats(s) {
  const rec = makeCard(s.root, s.root, locLabel(s.root));
  const line1 = el('span', 'good', statsTotals(s.files, s.dirs, s.total_bytes));
  let line2;
  if (s.restored) {
    line2 = 'restored from cache in ' + fmt(s.elapsed_ms) + ' ms (' + s.method + ')';
  } else {
    const rate = Math.round((s.files + s.dirs) / Math.max(s.elapsed_ms, 1) * 1000);
    line2 = fmt(s.elapsed_ms) + ' ms (' + fmt(rate) + '/s, ' + s.method + ')';
  }
  const parts = [line1, document.createTextNode('\n' + line2)];
  const mode = liveModeOf(s);
  liveModes[s.vol] = { mode, period: s.live_period_s || 0, via: s.live_via || '' };
  if (mode === 'journal' || mode === 'feed') parts.push(document.createTextNode(' '), liveEl(s.live_via));
  else if (mode === 'revalidate') parts.push(document.createTextNode(' '), checkedEl(s.live_period_s));
  else {
    if (s.scanned_ms) parts.push(document.createTextNode(' · '), ageEl(s.scanned_ms));
    if (s.live_reason) parts.push(document.createTextNode('\n'), el('span', 'live-off', 'live updates off: ' + s.live_reason));
  }
  rec.stats.replaceChildren(...parts);
  rec.btn.textContent = 'Rescan';
  rec.btn.classList.remove('hidden');
  rec.absorbedInto = null;
  volCounts[s.vol] = s.files + s.dirs;
  volRoots[s.vol] = s.root;
  statsEls[s.vol] = rec.stats;
  rec.explore.classList.remove('hidden');
  rec.exploreAction = () => { openVol(s.vol); tabEl('space').click(); };
  rec.close.classList.remove('hidden');
  rec.close.title = 'Remove from index (deletes its cache too)';
  rec.closeAction = () => forgetVol(s.vol, s.root);
  if (!rec.action) rec.action = scanActionFor(s.root, rec);
  queryEl.disabled = false;
  queryEl.placeholder = 'Type to search...';
  if (!queryFocusedOnce) { queryFocusedOnce = true; queryEl.focus(); }
  updateFooter();
  if (queryEl.value.trim()) runSearch();
  if (spaceVol === null) openVol(s.vol);
  else if (spaceVol === s.vol) reopenAfterScan();
}

function showScanError(rec, error, root) {
  const text = errText(error);
  rec.close.classList.remove('hidden');
  rec.close.title = 'Dismiss';
  rec.closeAction = () => dropVolUi(null, root);
  const marked = /^(COVERED|MAPPED)\|([^|]*)\|([\s\S]*)$/.exec(text);
  if (!marked) {
    rec.stats.replaceChildren(nameEl('span', 'err', text));
    return;
  }
  const [, kind, other, message] = marked;
  let button;
  if (kind === 'COVERED') {
    // a rescan of this folder would only answer the same: the covering location's is offered
    rec.btn.classList.add('hidden');
    button = nameEl('button', 'outline', 'Rescan ' + other);
    button.addEventListener('click', () => {
      if (cardsByRoot.get(root) === rec && !allDrives.includes(root)) removeCard(root);
      const cov = makeCard(other, other, locLabel(other));
      cov.action = scanActionFor(other, cov);
      cov.action();
    });
  } else {
    button = nameEl('button', 'outline', 'Scan ' + other + ' instead');
    button.addEventListener('click', () => {
      if (cardsByRoot.get(root) === rec) {
        if (allDrives.includes(root)) resetCard(rec);
        else removeCard(root);
      }
      const net = makeCard(other, other, locLabel(other));
      net.action = () => scanPath(other, net);
      net.action();
    });
  }
  rec.stats.replaceChildren(nameEl('span', 'err', message), document.createTextNode('\n'), button);
}

async function forgetVol(vol, root) {
  try { await call('forget_volume', { vol }); } catch (e) { /* may already be gone */ }
  dropVolUi(vol, root);
}

function dropVolUi(vol, root) {
  if (vol !== null && vol !== undefined) {
    delete volCounts[vol];
    delete volRoots[vol];
    delete statsEls[vol];
    if (spaceVol === vol) resetSpaceTab();
  }
  const rec = cardsByRoot.get(root);
  if (rec) {
    if (allDrives.includes(root)) resetCard(rec);
    else removeCard(root);
  }
  // the cards of the locations it had taken in have nothing to point to any more
  for (const [other, card] of Array.from(cardsByRoot)) {
    if (card.absorbedInto !== root) continue;
    if (allDrives.includes(other)) resetCard(card);
    else removeCard(other);
  }
  updateFooter();
  if (queryEl.value.trim()) runSearch();
}

on('index-restored', (s) => applyStats(s));
on('index-removed', (p) => {
  dropVolUi(p.vol, p.root);
  if (p.into) showAbsorbed(p.root, p.into);
});

// A location that a larger one took in keeps its card, which says where its
// files are now; the card's ✕ dismisses it.
function showAbsorbed(root, into) {
  const rec = makeCard(root, root, locLabel(root));
  rec.absorbedInto = into;
  rec.stats.replaceChildren(document.createTextNode('Now part of '), nameEl('b', '', into),
    document.createTextNode(' — its files are searched and explored there.'));
  rec.btn.classList.add('hidden');
  rec.explore.classList.add('hidden');
  rec.close.classList.remove('hidden');
  rec.close.title = 'Dismiss';
  rec.closeAction = () => { if (allDrives.includes(root)) resetCard(rec); else removeCard(root); };
}
on('index-update', (p) => {
  volCounts[p.vol] = p.files + p.dirs;
  const st = statsEls[p.vol];
  if (st) {
    const live = liveModes[p.vol];
    const mark = live && live.mode === 'revalidate' ? checkedText(live.period) : liveText(live && live.via);
    st.replaceChildren(el('span', 'good', statsTotals(p.files, p.dirs, p.total_bytes) + '\n' + mark + ' — ' + counted(p.changes, 'change') + ' applied'));
  }
  updateFooter();
  if (queryEl.value.trim()) {
    searchSoon(1000, true);
  }
});

export function buildAddCard(rows) {
  const card = el('div', 'vol');
  card.id = 'addCard';
  card.appendChild(el('div', 'title', 'Add a folder or drive'));
  const browse = el('button', 'outline', 'Browse…');
  browse.style.alignSelf = 'flex-start';
  browse.addEventListener('click', async () => {
    let picked;
    try { picked = await call('pick_folder'); } catch (e) { return; }
    if (picked) addAndScan(String(picked));
  });
  card.appendChild(browse);
  const remote = rows.filter((r) => r.remote);
  if (remote.length) {
    card.appendChild(el('div', 'small', 'Mapped network shares'));
    const chips = el('div', 'chips');
    for (const r of remote) {
      const target = r.unc || r.root;
      const chip = el('button', 'pill', '🖥 ' + r.label);
      chip.title = 'Scan ' + target;
      chip.addEventListener('click', () => addAndScan(target));
      chips.appendChild(chip);
    }
    card.appendChild(chips);
  }
  const prow = el('div', 'prow');
  const input = el('input');
  input.type = 'text';
  input.id = 'pathInput';
  input.placeholder = IS_LINUX ? '…or a path such as /mnt/share' : '…or \\\\server\\share or D:\\folder';
  input.spellcheck = false;
  const add = el('button', '', 'Add');
  const take = () => { const t = input.value; input.value = ''; addAndScan(t); };
  add.addEventListener('click', take);
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') take(); });
  prow.append(input, add);
  card.appendChild(prow);
  volumesEl.appendChild(card);
  addCardEl = card;
}

function addAndScan(text) {
  let p = String(text).trim();
  if (p.length > 1) p = p.replace(/[\\/]+$/, '');
  if (!p) return;
  const rec = makeCard(p, p, locLabel(p));
  rec.action = () => scanPath(p, rec);
  scanPath(p, rec);
}
