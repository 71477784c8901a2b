'use strict';
// ---- Bridge to the back end ----
// The host injects its page-API object before this script. Only call() and
// on() touch it: call() resolves with the command's reply or rejects with its
// error text; on() hands an event's JSON payload to the handler.
const PAGE_API = window.vorlisk;
export function call(cmd, args) { return PAGE_API.invoke(cmd, args || {}); }
export function on(event, handler) { PAGE_API.listen(event, handler); }
export function errText(e) { return (e && typeof e === 'object' && 'message' in e) ? String(e.message) : String(e); }
export function storeGet(key) { try { return localStorage.getItem(key); } catch (e) { return null; } }
export function storeSet(key, v) { try { localStorage.setItem(key, v); } catch (e) { /* storage may be off */ } }

// ---- Page-wide state and shared page functions ----
export let SEP = '\\';
export let IS_MAC = false;
export let IS_LINUX = false;
// The desktop's own names for its parts, from platform_info; those of the
// other system until it answers.
export const WORDS = { trash: 'Recycle Bin', fileManager: 'Explorer' };
export const volsByRoot = new Map();        // root -> VolumeInfo of the last list_volumes
export let allDrives = [];                  // roots of the local (non-remote) rows
export function setAllDrives(roots) { allDrives = roots; }
export const cardsByRoot = new Map();       // root -> card record
export const volCounts = Object.create(null);   // VolumeId -> files + folders (integer keys walk in ascending order)
export const volRoots = Object.create(null);    // VolumeId -> root
export const statsEls = Object.create(null);    // VolumeId -> stats line element

export const $ = (id) => document.getElementById(id);
// element with a class and plain text; never markup
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
// A name or path on screen: the characters that reorder text and the bytes of a
// name that is not UTF-8 show as marks (ui/page_api.js); `shown` is the same
// text for tooltips and canvas labels. The path itself is kept for commands.
export const NAMES = window.vorliskText;
export function nameEl(tag, cls, text) { return NAMES.put(el(tag, cls), text); }
export function shown(text) { return NAMES.shown(text); }
export function indexedVols() { return Object.keys(volCounts).map(Number); }

const FMT = new Intl.NumberFormat('en-GB');
export function fmt(n) { return FMT.format(n); }
// "1 match", "2 matches": a count and its noun, singular for one (the
// routine both pages share).
export function counted(n, one, many) { return NAMES.counted(n, one, many); }

// The size column of a row: a file's size, "0 B" when empty, as in every view;
// nothing for a folder whose total is not known there.
export function sizeText(size, isDir) { return isDir && !size ? '' : human(size); }

export function human(b) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(b) || 0, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? String(v) : v.toFixed(1)) + ' ' + units[u];
}

// A volume's space as df shows it: used is what the host reports in use (the
// capacity less the free space where it gives no figure), the share full is
// used / (used + free) rounded up, and the blocks kept for root (capacity less
// used and free) are neither used nor free.
export function diskFigures(info) {
  const capacity = Number(info.capacity) || 0, free = Number(info.free) || 0;
  const used = info.used === null || info.used === undefined ? Math.max(capacity - free, 0) : Number(info.used);
  const shown = used + free;
  return { capacity, free, used, shown, reserved: Math.max(capacity - used - free, 0),
           percent: shown > 0 ? Math.ceil(used * 100 / shown) : 0 };
}

export function fmtDate(ms) {
  if (!ms || ms <= 0) return '';
  const d = new Date(ms);
  const p = (x) => String(x).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

export function joinPath(base, name) { return base.endsWith(SEP) ? base + name : base + SEP + name; }

export function labelForRoot(root) {
  const rec = cardsByRoot.get(root);
  return rec ? rec.titleEl.textContent : root;
}
export function labelForVol(vol) {
  const root = volRoots[vol];
  return root === undefined ? String(vol) : labelForRoot(root);
}

export const footLeft = $('footLeft');
export function updateFooter() {
  const ids = indexedVols();
  if (ids.length) {
    let t = 0;
    for (const id of ids) t += volCounts[id];
    footLeft.textContent = counted(ids.length, 'location') + ' indexed — ' + fmt(t) + ' files + folders in memory';
  } else {
    footLeft.textContent = 'Nothing scanned yet.';
  }
  for (const handler of locationsHandlers) handler();
}
// What shows the indexed locations (the search scope, the duplicates' and the
// Disk Space tab's choices) is drawn again whenever the footer is.
const locationsHandlers = [];
export function onLocationsChanged(handler) { locationsHandlers.push(handler); }

// Tab switch: other code switches tabs with a click on the tab element.
const tabEls = Array.from(document.querySelectorAll('#tabs .tab'));
export function tabEl(view) { return tabEls.find((t) => t.dataset.view === view); }
tabEls.forEach((t) => t.addEventListener('click', () => {
  for (const o of tabEls) {
    o.classList.toggle('active', o === t);
    $('view-' + o.dataset.view).classList.toggle('hidden', o !== t);
  }
  document.body.classList.toggle('spacetab', t.dataset.view === 'space');
  for (const handler of tabHandlers.get(t.dataset.view) || []) handler();
}));
// What a tab draws when it is shown: view name -> handlers.
const tabHandlers = new Map();
export function onTabShown(view, handler) {
  if (!tabHandlers.has(view)) tabHandlers.set(view, []);
  tabHandlers.get(view).push(handler);
}

// The floating panels open below the row of the button that opens them, at
// the right edge, so that the button, and whatever else its row holds (the
// query box, the "system areas" pill), stays in reach while the panel is open;
// the keeper rules hang below the Duplicates tab's second bar, whose
// "Select by rule" opens them too.
// Each keeps its own share of the window's height as its limit, and less when
// the room below the row is smaller; a resize places the open ones again.
export const PANEL_ROWS = [];   // [panel, row, share of the window's height]
export function placePanel(panel) {
  const entry = PANEL_ROWS.find((x) => x[0] === panel);
  if (!entry || !panel.classList.contains('open')) return;
  const top = Math.round(entry[1].getBoundingClientRect().bottom + 6);
  panel.style.top = top + 'px';
  panel.style.maxHeight = Math.max(120, Math.min(entry[2] * window.innerHeight, window.innerHeight - top - 10)) + 'px';
}
window.addEventListener('resize', () => { for (const [panel] of PANEL_ROWS) placePanel(panel); });

// The texts of the page that name parts of the desktop, keys or the system's
// areas, in this desktop's words once platform_info has answered; the page's
// own texts are those of the other system.
export function applyPlatformWords(info) {
  SEP = info.sep;
  IS_MAC = info.os === 'macos';
  IS_LINUX = info.os === 'linux';
  if (info.trash) WORDS.trash = info.trash;
  if (info.file_manager) WORDS.fileManager = info.file_manager;
  if (!IS_LINUX) return;
  $('openLocBtn').textContent = 'Open in ' + WORDS.fileManager;
  $('openLocBtn').title = 'Open the current folder in ' + WORDS.fileManager;
  document.querySelector('#ctxmenu [data-act="reveal"]').textContent = 'Show in ' + WORDS.fileManager;
  $('cpDelete').textContent = 'Move to ' + WORDS.trash + '…';
  $('cmOk').textContent = 'Move to ' + WORDS.trash;
  $('relaunch').textContent = 'Relaunch with administrator rights instead';
  $('enableHelper').textContent = 'Turn on the helper';
  $('sysToggle').title = 'Include results from /usr, /var/lib, /etc, caches, the ' + WORDS.trash +
    ', node_modules, etc. These are always indexed - this only controls whether search shows them.';
  $('dupeSysLbl').title = 'Include /usr, /var/lib, caches, node_modules and other system-area files';
  $('allocExpl').textContent = 'Off: sizes show the bytes each file contains, as ls -l and ' + WORDS.fileManager +
    ' show them. On: sizes show what each file really occupies on disk — sparse and compressed files can differ hugely ' +
    '(a “926 GB” virtual disk image may occupy under 1 GB). Deleting a file frees its on-disk size. The Disk Space maps always use on-disk sizes.';
}
