// ---- Disk Space navigation and listing ----
import { onDeleted, onMenuAction } from './collector.js';
import { freeColor } from './layout.js';
import {
  $, call, counted, diskFigures, el, errText, fmt, human, indexedVols, IS_LINUX, IS_MAC, joinPath, labelForVol, nameEl,
  onLocationsChanged, SEP, tabEl, volCounts, volRoots,
} from './page.js';
import { showMenu } from './pointer.js';
import { colorMode, reclaimActive, reclaimParams, setSpaceBusy } from './reclaim.js';
import { resultTotal, setMetaText } from './results.js';
import { mapBtn, queryEl } from './search.js';

export let spaceVol = null;
export let navStack = [];              // [{frn, label}] root .. current folder
export let currentListing = null;      // DirListing + display
export let mapMode = false;
export const mapById = new Map();      // frn -> ResultMapNode of the results map
let mapMeta = null;             // {files, bytes, query}
let topMode = false;
let navSeq = 0;
// The back end's generation outlives a page reload; starting from the clock
// keeps a reloaded page above every generation it sent before.
export let spaceGen = Date.now();
let gotoTimer = null;
const GOTO_TIP = 'Jump the map to a folder by path — handy for folders too small to find visually';
const spaceMetaEl = $('spaceMeta'), crumbsEl = $('crumbs'), childrenEl = $('children');
const upBtn = $('upBtn'), topBtn = $('topBtn'), gotoInput = $('gotoInput'), exitMapBtn = $('exitMapBtn');
const spaceVolSel = $('spaceVolSel');
const NO_SPACE_TEXT = 'Scan a drive or share, then explore its space here.';
// The map of the current folder, as maps.js draws it: render() draws it,
// clear() empties the canvas, fetchAhead(frn) asks for a folder's size tree
// ahead of its listing, sunburst() tells whether the wheel is the view, and
// animating() whether a drawing is still moving.
let drawing = { render() {}, clear() {}, fetchAhead() {}, sunburst: () => false, animating: () => false };
export function setSpaceDrawing(d) { drawing = d; }

export function spaceActive() { return !$('view-space').classList.contains('hidden'); }
export function currentFrn() { return navStack.length ? navStack[navStack.length - 1].frn : null; }

export function openVol(vol, root) {
  if (mapMode) leaveMapMode();
  spaceVol = vol;
  renderSpaceVolSel();
  navStack = [{ frn: null, label: root !== undefined ? root : (volRoots[vol] || '') }];
  navigate(null);
}

// The location on screen was scanned again: what the list and the map show
// is of the index before. A scan numbers the entries anew, so the folder on
// screen is found again by its path (the location's top when it is gone).
export async function reopenAfterScan() {
  if (mapMode || spaceVol === null) return;
  const vol = spaceVol;
  const path = navStack.length > 1 && currentListing ? currentListing.path : null;
  let frn = null;
  if (path !== null) {
    try {
      const reply = await call('locate_path', { path });
      if (reply[0] === vol) frn = reply[1] === undefined ? null : reply[1];
    } catch (e) { frn = null; }
  }
  if (mapMode || spaceVol !== vol) return;
  navStack = navStack.slice(0, 1);
  navigate(frn);
}

function setTopMode(onOff) {
  topMode = onOff;
  topBtn.classList.toggle('on', onOff);
}

function overheadHint(root) {
  if (root.startsWith('\\\\')) {
    return 'The server volume holding ' + root + ' is also home to its other shared folders. Vorlisk scanned only ' + root +
      ', so space used by the server\'s other shares (and anything this account cannot see) is shown here.';
  }
  if (IS_MAC) return 'Space used by files Vorlisk was not allowed to read (macOS permissions) plus the filesystem\'s own overhead, such as snapshots and metadata.';
  if (IS_LINUX && root.startsWith('/')) {
    return 'Space used by files Vorlisk was not allowed to read (their folders\' permissions) plus the file system\'s own overhead, ' +
      'such as its inode tables, journal and the blocks reserved for the administrator.';
  }
  return 'Space used by files Vorlisk was not allowed to read (Windows permissions) plus the filesystem\'s own overhead, such as the NTFS master file table.';
}

export async function navigate(frn) {
  const seq = ++navSeq;
  setTopMode(false);
  let listing;
  if (mapMode) {
    listing = mapListing(frn);
  } else {
    if (spaceVol === null) return;
    const gen = ++spaceGen;
    call('set_space_gen', { gen }).catch(() => {});
    if (reclaimActive() || colorMode === 'age') setSpaceBusy(true);
    if (drawing.sunburst() && frn !== null) drawing.fetchAhead(frn);
    const args = Object.assign({ vol: spaceVol, frn }, reclaimParams(), { byAge: colorMode === 'age', gen });
    try {
      listing = await call('list_dir', args);
    } catch (e) {
      // The folder on screen stays: so must the trail that drill, goUp or a
      // crumb already changed for the folder that did not come.
      if (seq === navSeq) {
        setSpaceBusy(false);  // nothing is coming to update the map with
        if (currentListing && currentListing.crumbs) {
          navStack = currentListing.crumbs.map((c) => ({ frn: c.frn, label: c.name }));
          renderCrumbs();
        }
      }
      return;
    }
  }
  if (seq !== navSeq) return;
  if (!mapMode) navStack = (listing.crumbs || []).map((c) => ({ frn: c.frn, label: c.name }));
  currentListing = listing;
  $('reclaimMeta').textContent = !mapMode && reclaimActive() ? human(listing.total) + ' reclaimable here' : '';
  renderCrumbs();
  const display = (listing.items || []).slice();
  let base = listing.total;
  spaceMetaEl.replaceChildren();
  spaceMetaEl.title = '';
  if (!mapMode && listing.capacity !== null && listing.capacity !== undefined && listing.free !== null && listing.free !== undefined && listing.capacity > 0) {
    // The map shows what df shows: what is used and what is free; the blocks
    // kept for root are neither, and only the hover text names them.
    const d = diskFigures(listing);
    const cap = d.shown, free = d.free, frac = cap > 0 ? free / cap : 0;
    display.push({ name: 'Free space (' + Math.round(frac * 100) + '%)', size: free, is_dir: false, free: true, frac });
    const ovh = d.used - listing.total;
    if (ovh > 0.005 * cap) {
      const root = volRoots[spaceVol] || (navStack[0] ? String(navStack[0].label) : '');
      display.push({ name: root.startsWith('\\\\') ? 'Other shares on this server' : 'System & hidden space', size: ovh, is_dir: false, overhead: true, hint: overheadHint(root) });
    }
    base = cap;
    const freeEl = el('span', '', human(free) + ' free');
    freeEl.style.color = freeColor(frac).bar;
    spaceMetaEl.append(human(d.used) + ' used · ', freeEl, ' of ' + human(d.capacity) + (listing.truncated ? ' — largest 400 shown' : ''));
    spaceMetaEl.title = d.reserved > 0 ? human(d.reserved) + ' kept for the system (root): neither used nor free' : '';
  } else if (mapMode) {
    spaceMetaEl.textContent = human(listing.total) + ' in matches · ' + counted(mapMeta.files, 'file') + ' matching "' + mapMeta.query + '"';
  } else {
    spaceMetaEl.textContent = human(listing.total) + (listing.truncated ? ' — largest 400 shown' : '');
  }
  listing.display = display;
  renderChildren(display, base, listing.path, (mapMode ? 'map' : 'vol' + spaceVol) + '/' + listing.frn);
  drawing.render();
}

export function drill(item) {
  navStack.push({ frn: item.frn, label: item.name });
  navigate(item.frn);
}

export function goUp() {
  if (navStack.length < 2) return;
  navStack.pop();
  navigate(currentFrn());
}

function renderCrumbs() {
  crumbsEl.replaceChildren();
  navStack.forEach((entry, i) => {
    const c = nameEl('span', 'crumb', entry.label);
    c.title = 'Go to this level';
    c.addEventListener('click', () => {
      navStack = navStack.slice(0, i + 1);
      navigate(entry.frn);
    });
    crumbsEl.append(c);
    if (i < navStack.length - 1 && !String(entry.label).endsWith(SEP)) crumbsEl.append(el('span', 'sep', SEP));
  });
  upBtn.disabled = navStack.length <= 1;
}

// A listing has up to 400 rows, and laying out, painting and committing them
// all took a display frame or more beside the map's animation. The rows the
// list can show go in at once; the rest follow once the animation has ended
// (a newer list drops them), so their work never lands in one of its frames.
const ROW_PX = 24;
let childrenRest = 0;  // timer of the rows still to add
let childrenKey = '';  // which list is on screen: a location's folder, a results-map node, the top files

// `key` names the list: the list of another folder (or mode) starts at the top
// (the largest rows), a fresh list of the same folder keeps its place.
function renderChildren(items, total, basePath, key) {
  clearTimeout(childrenRest);
  childrenRest = 0;
  if (key !== childrenKey) { childrenKey = key; childrenEl.scrollTop = 0; }
  // the rows down to the bottom of the view, wherever it is scrolled to
  const atOnce = Math.max(20, Math.ceil((childrenEl.scrollTop + childrenEl.clientHeight) / ROW_PX) + 4);
  childrenEl.replaceChildren(childRows(items.slice(0, atOnce), total, basePath));
  if (items.length <= atOnce) return;
  const rest = items.slice(atOnce);
  const later = () => {
    if (drawing.animating()) { childrenRest = setTimeout(later, 30); return; }
    childrenRest = 0;
    childrenEl.append(childRows(rest, total, basePath));
  };
  childrenRest = setTimeout(later, 0);
}

function childRows(items, total, basePath) {
  const frag = document.createDocumentFragment();
  for (const it of items) {
    const pseudo = it.free || it.overhead || it.other;
    const row = el('div', 'row' + (it.is_dir && !pseudo ? ' dir' : ''));
    if (!pseudo) {
      row.dataset.path = basePath ? joinPath(basePath, it.name) : it.name;
      row.dataset.size = String(it.size);
      if (it.is_dir) row.addEventListener('click', () => drill(it));
    }
    const sym = it.free ? '🟩' : it.overhead ? '⬛' : (it.is_dir && !pseudo) ? '📁' : '📄';
    const share = total > 0 ? it.size / total * 100 : 0;
    const bar = el('span', 'bar');
    const fill = el('span', 'fill');
    fill.style.width = Math.max(share, 0.3) + '%';
    fill.style.background = it.free ? freeColor(it.frac).bar : it.overhead ? '#3a3f4a' : (it.is_dir && !pseudo) ? 'var(--accent)' : '#5a6270';
    bar.append(fill);
    row.append(nameEl('span', 'nm', sym + ' ' + it.name), bar, el('span', 'sz', human(it.size)), el('span', 'pc', share.toFixed(1) + '%'));
    if (it.hint) row.title = it.hint;
    frag.append(row);
  }
  return frag;
}

async function jumpToFolder(path) {
  let reply;
  try {
    reply = await call('locate_path', { path });
  } catch (e) {
    gotoInput.title = errText(e);
    gotoInput.classList.add('bad');
    clearTimeout(gotoTimer);
    gotoTimer = setTimeout(() => { gotoInput.classList.remove('bad'); gotoInput.title = GOTO_TIP; }, 2000);
    return;
  }
  const vol = reply[0], frn = reply[1];
  tabEl('space').click();
  if (mapMode) leaveMapMode();
  spaceVol = vol;
  renderSpaceVolSel();
  navStack = [{ frn: null, label: volRoots[vol] || '' }];
  navigate(frn === null || frn === undefined ? null : frn);
}

function renderSpaceVolSel() {
  const ids = indexedVols().sort((a, b) => a - b);
  spaceVolSel.classList.toggle('hidden', ids.length < 2);
  spaceVolSel.replaceChildren(...ids.map((id) => {
    const o = el('option', '', labelForVol(id));
    o.value = String(id);
    o.selected = id === spaceVol;
    return o;
  }));
}

async function toggleTop() {
  if (spaceVol === null) return;
  if (topMode) { setTopMode(false); navigate(currentFrn()); return; }
  setTopMode(true);
  const seq = navSeq;
  let rows;
  // The largest files of the folder on screen, whose total the shares are of.
  const args = { vol: spaceVol, count: 100 };
  if (currentListing && currentListing.frn !== null && currentListing.frn !== undefined) args.frn = currentListing.frn;
  try { rows = await call('top_files', args); } catch (e) { return; }
  if (!topMode || seq !== navSeq) return;
  const total = currentListing ? currentListing.total : rows.reduce((s, r) => s + r.size, 0);
  renderChildren(rows.map((r) => ({ name: r.path, size: r.size, is_dir: false, mtime_ms: r.mtime_ms })), total, '', 'top' + spaceVol);
  spaceMetaEl.textContent = 'Top 100 largest files';
}

async function enterResultMap() {
  if (!(resultTotal > 0)) return;
  const query = queryEl.value.trim();
  mapBtn.disabled = true;
  let reply;
  try {
    reply = await call('result_map');
  } catch (e) {
    setMetaText(errText(e));
    mapBtn.disabled = false;
    return;
  }
  mapBtn.disabled = false;
  mapById.clear();
  const stack = [reply.root];
  while (stack.length) {
    const n = stack.pop();
    mapById.set(n.frn, n);
    for (const c of n.children || []) stack.push(c);
  }
  mapMeta = { files: reply.files, bytes: reply.bytes, query };
  mapMode = true;
  document.body.classList.add('mapmode');
  exitMapBtn.classList.remove('hidden');
  navStack = [{ frn: reply.root.frn, label: reply.root.path }];
  await navigate(reply.root.frn);
  tabEl('space').click();
}

function mapListing(frn) {
  const n = mapById.get(frn);
  if (!n) return { vol: spaceVol, frn, path: '', total: 0, items: [], truncated: false, crumbs: [], capacity: null, free: null };
  const items = (n.children || []).map((c) => ({ frn: c.frn, name: c.name, is_dir: c.is_dir, size: c.size, mtime_ms: c.mtime_ms }));
  if (n.truncated > 0) items.push({ name: '(smaller items)', size: n.truncated, is_dir: false, other: true });
  return { vol: spaceVol, frn, path: n.path, total: n.size, items, truncated: false, crumbs: [], capacity: null, free: null };
}

export function mapSubtree(node, depth, perNode) {
  const out = { frn: node.frn, name: node.name, is_dir: !!node.is_dir, size: node.size, mtime_ms: node.mtime_ms || 0, truncated: node.truncated || 0, children: [] };
  if (node.is_dir && depth > 0 && node.children) {
    const kids = node.children.slice().sort((a, b) => b.size - a.size);
    for (const k of kids.slice(perNode)) out.truncated += k.size;
    out.children = kids.slice(0, perNode).map((k) => mapSubtree(k, depth - 1, perNode));
  }
  return out;
}

function leaveMapMode() {
  mapMode = false;
  mapById.clear();
  mapMeta = null;
  document.body.classList.remove('mapmode');
  exitMapBtn.classList.add('hidden');
}

function clearSpaceView() {
  ++navSeq;
  currentListing = null;
  navStack = [];
  setTopMode(false);
  crumbsEl.textContent = NO_SPACE_TEXT;
  upBtn.disabled = true;
  spaceMetaEl.textContent = '';
  renderChildren([], 0, '', '');
  drawing.clear();
}

function exitResultMap() {
  if (!mapMode) return;
  leaveMapMode();
  if (spaceVol !== null && spaceVol in volCounts) openVol(spaceVol, volRoots[spaceVol]);
  else clearSpaceView();
}

// the shown location was forgotten or absorbed
export function resetSpaceTab() {
  spaceVol = null;
  clearSpaceView();
}

upBtn.addEventListener('click', goUp);
topBtn.addEventListener('click', toggleTop);
mapBtn.addEventListener('click', enterResultMap);
exitMapBtn.addEventListener('click', exitResultMap);
$('openLocBtn').addEventListener('click', () => {
  if (currentListing && currentListing.path) call('open_path', { path: currentListing.path }).catch(() => {});
});
gotoInput.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  const t = gotoInput.value.trim();
  if (t) jumpToFolder(t);
});
spaceVolSel.addEventListener('change', () => {
  const v = Number(spaceVolSel.value);
  if (v in volCounts) openVol(v, volRoots[v]);
});
document.addEventListener('keydown', (e) => {
  if (e.key !== 'Backspace' || !spaceActive()) return;
  const t = e.target;
  if (t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || (t && t.isContentEditable)) return;
  e.preventDefault();
  goUp();
});
childrenEl.addEventListener('contextmenu', showMenu);
childrenEl.addEventListener('dblclick', (e) => {
  const item = e.target.closest('[data-path]');
  if (item && !item.classList.contains('dir')) call('open_path', { path: item.dataset.path }).catch(() => {});
});
onLocationsChanged(renderSpaceVolSel);

onMenuAction('showspace', jumpToFolder);
onDeleted(() => { if (spaceVol !== null && navStack.length) navigate(currentFrn()); });
