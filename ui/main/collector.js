// ---- Context menu, Collector and deletion ----
import {
  $, call, counted, el, errText, fmt, human, IS_LINUX, nameEl, NAMES, placePanel, SEP, shown,
  sizeText, WORDS,
} from './page.js';

let ctxPath = null, ctxIsDir = false, ctxSize = 0, ctxExcludeTarget = null;
// path -> {size, is_dir, verdict}, in the order of adding; `verdict` is set
// when a verdict of the program put the item there ({copies: the kept copies
// a duplicate relies on}), and the back end confirms it before the delete.
const collector = new Map();
const CP_MAX_ROWS = 300;
const ctxMenu = $('ctxmenu'), collectorBtn = $('collectorBtn'), collectorPanel = $('collectorPanel');
const confirmModal = $('confirmModal'), cmOk = $('cmOk');
let collectorMsgTimer = null;

export function openCtxMenu(x, y, path, isDir, size) {
  ctxPath = path;
  ctxIsDir = !!isDir;
  ctxSize = size || 0;
  let folder = path;
  if (!ctxIsDir) {
    const cut = path.lastIndexOf(SEP);
    folder = cut >= 0 ? path.slice(0, cut) : '';
  }
  const parts = folder.split(SEP).filter((x) => x);
  const name = parts.length ? parts[parts.length - 1] : '';
  for (const id of ['ctxShowSpace', 'ctxAudit', 'ctxEmpty']) $(id).classList.toggle('hidden', !ctxIsDir);
  const ex = $('ctxExclude');
  if (name && !name.endsWith(':')) {
    NAMES.put(ex, 'Hide "' + name + '" from results');
    ex.classList.remove('hidden');
    ctxExcludeTarget = folder;
  } else {
    ex.classList.add('hidden');
    ctxExcludeTarget = null;
  }
  ctxMenu.classList.remove('hidden');
  const w = ctxMenu.offsetWidth, h = ctxMenu.offsetHeight;
  ctxMenu.style.left = Math.min(x, window.innerWidth - w - 6) + 'px';
  ctxMenu.style.top = Math.min(y, window.innerHeight - h - 6) + 'px';
}
export function closeCtxMenu() { ctxMenu.classList.add('hidden'); }

ctxMenu.addEventListener('click', (e) => {
  const item = e.target.closest('.mi');
  closeCtxMenu();
  if (!item || ctxPath === null) return;
  const path = ctxPath;
  switch (item.dataset.act) {
    case 'open': call('open_path', { path }).catch(() => {}); break;
    case 'reveal': call('reveal_path', { path }).catch(() => {}); break;
    case 'copy': copyText(path); break;
    case 'collect': collectorAdd(path, ctxSize, ctxIsDir); break;
    case 'showspace': case 'audit': menuActions.get(item.dataset.act)?.(path); break;
    case 'emptydirs': collectEmptyDirs(path); break;
    case 'exclude': if (ctxExcludeTarget) menuActions.get('exclude')?.(ctxExcludeTarget); break;
  }
});
// The menu's items that another tab carries out ('showspace', 'audit' with the
// path, 'exclude' with the folder to hide): item -> handler.
const menuActions = new Map();
export function onMenuAction(act, handler) { menuActions.set(act, handler); }

function copyText(text) {
  const ta = document.createElement('textarea');
  ta.value = text;
  ta.style.position = 'fixed';
  ta.style.opacity = '0';
  document.body.appendChild(ta);
  ta.select();
  try { document.execCommand('copy'); } catch (e) { /* clipboard may be off */ }
  ta.remove();
}

export function collectorAdd(path, size, isDir, defer, verdict) {
  const had = collector.get(path);
  if (!had) collector.set(path, { size: size || 0, is_dir: !!isDir, verdict: verdict || null });
  else if (verdict && !had.verdict) had.verdict = verdict;
  if (!defer) updateCollector();
}

function collectorTotal() {
  let total = 0;
  for (const v of collector.values()) total += v.size;
  return total;
}

export function updateCollector() {
  clearTimeout(collectorMsgTimer);
  const n = collector.size, total = collectorTotal();
  collectorBtn.textContent = n ? 'Collector (' + fmt(n) + ') · ' + human(total) : 'Collector';
  collectorBtn.classList.toggle('has', n > 0);
  $('cpTotal').textContent = n ? counted(n, 'item') + ' · ' + human(total)
    : 'Nothing collected yet — right-click anything and choose "Add to Collector".';
  const frag = document.createDocumentFragment();
  let i = 0;
  for (const [path, v] of collector) {
    if (i++ >= CP_MAX_ROWS) break;
    const row = el('div', 'cpRow');
    const nm = nameEl('span', 'nm', (v.is_dir ? '📁' : '📄') + ' ' + path);
    nm.title = shown(path);
    const rm = el('span', 'rm', '✕');
    rm.title = 'Remove from Collector (does not touch the file)';
    rm.addEventListener('click', () => { collector.delete(path); updateCollector(); });
    row.append(nm, el('span', 'sz', sizeText(v.size, v.is_dir)), rm);
    frag.append(row);
  }
  if (n > CP_MAX_ROWS) frag.append(el('div', 'cpMore', '…and ' + fmt(n - CP_MAX_ROWS) + ' more (all ' + fmt(n) + ' will be deleted)'));
  $('cpList').replaceChildren(frag);
  $('cpDelete').disabled = n === 0;
}

function setCollectorOpen(open) {
  collectorPanel.classList.toggle('open', open);
  collectorBtn.classList.toggle('open', open);
  placePanel(collectorPanel);
  if (open) updateCollector();
}

function flashCollector(text, ms) {
  clearTimeout(collectorMsgTimer);
  collectorBtn.textContent = text;
  collectorMsgTimer = setTimeout(updateCollector, ms);
}

async function collectEmptyDirs(path) {
  let list;
  try {
    list = await call('find_empty_dirs', { path });
  } catch (e) {
    flashCollector(errText(e).slice(0, 60), 2500);
    return;
  }
  if (!list.length) { flashCollector('No empty folders', 1600); return; }
  for (const p of list) collectorAdd(p, 0, true, true, { copies: [] });
  updateCollector();
  setCollectorOpen(true);
}

collectorBtn.addEventListener('click', (e) => {
  e.stopPropagation();
  setCollectorOpen(!collectorPanel.classList.contains('open'));
});
$('cpClose').addEventListener('click', () => setCollectorOpen(false));
$('cpClear').addEventListener('click', () => { collector.clear(); updateCollector(); });
$('cpDelete').addEventListener('click', () => {
  const n = collector.size;
  if (!n) return;
  $('cmTitle').textContent = (IS_LINUX ? 'Move ' : 'Delete ') + counted(n, 'item') + ' (' + human(collectorTotal()) + ') to the ' + WORDS.trash + '?';
  const paths = Array.from(collector.keys());
  const lines = paths.slice(0, 12);
  if (n > 12) lines.push('…and ' + (n - 12) + ' more');
  NAMES.put($('cmBody'), lines.join('\n'));
  confirmModal.classList.add('open');
});
$('cmCancel').addEventListener('click', () => confirmModal.classList.remove('open'));
confirmModal.addEventListener('click', (e) => { if (e.target === confirmModal) confirmModal.classList.remove('open'); });
// What asks the back end again after a deletion (the results, the space view).
const deleteHandlers = [];
export function onDeleted(handler) { deleteHandlers.push(handler); }
function refreshAfterDelete() {
  for (const handler of deleteHandlers) handler();
}
cmOk.addEventListener('click', async () => {
  if (cmOk.disabled) return;
  cmOk.disabled = true;
  try {
    const reply = await call('trash_collected', collectionArgs());
    const left = new Map((reply && reply.left) || []);
    for (const path of Array.from(collector.keys())) if (!left.has(path)) collector.delete(path);
    updateCollector();
    refreshAfterDelete();
    if (left.size) {
      // What no longer holds stays collected, named with its reason.
      $('cmTitle').textContent = counted(left.size, 'item') + ' left in place';
      const lines = [];
      for (const [path, why] of left) lines.push(path + ' — ' + why);
      NAMES.put($('cmBody'), lines.join('\n'));
    } else {
      confirmModal.classList.remove('open');
      setCollectorOpen(false);
    }
  } catch (e) {
    $('cmBody').textContent = errText(e);
    // Some items may have gone to the trash before one failed: the back end then
    // updated its indexes and emptied its results, so both views ask again.
    refreshAfterDelete();
  }
  cmOk.disabled = false;
});
// The request of trash_collected: every item, those a verdict put there, and
// the kept copies each duplicate relies on.
function collectionArgs() {
  const paths = [], vouched = [], copies = [], copyOf = [];
  for (const [path, v] of collector) {
    const at = paths.length;
    paths.push(path);
    if (!v.verdict) continue;
    vouched.push(path);
    for (const c of v.verdict.copies || []) { copies.push(c); copyOf.push(at); }
  }
  return { paths, vouched, copies, copyOf };
}
updateCollector();
