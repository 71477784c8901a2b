// ---- Folder filters and exclusions ----
import { onMenuAction, openCtxMenu } from './collector.js';
import {
  $, call, el, errText, indexedVols, joinPath, nameEl, placePanel, SEP, shown, volRoots,
} from './page.js';
import { queryEl, runSearch } from './search.js';

let exList = [];
const exChips = $('exChips'), filterPanel = $('filterPanel'), fpTree = $('fpTree'), filterBtn = $('filterBtn');

function shortEx(term) {
  const pieces = term.split(SEP).filter((x) => x);
  return pieces.length > 2 ? '…' + SEP + pieces[pieces.length - 1] : term;
}

// A folder as the exclude list holds it: a POSIX path exactly (its names are
// bytes: "CaseDir" and "casedir" are two folders), a Windows path in lower case.
function exKey(path) { return path.startsWith('/') ? path : path.toLowerCase(); }

function exState(path) {
  const key = exKey(path);
  const sep = key.startsWith('/') ? '/' : SEP;
  if (exList.includes(key)) return 'direct';
  for (const t of exList) {
    const prefix = t.endsWith(sep) ? t : t + sep;
    if (key.startsWith(prefix)) return 'inherited';
  }
  return '';
}

export function renderExcludes(list) {
  exList = Array.isArray(list) ? list : [];
  exChips.replaceChildren(document.createTextNode(exList.length ? ' · hidden:' : ''));
  for (const term of exList) {
    const chip = nameEl('span', 'exchip', shortEx(term) + ' ✕');
    chip.title = shown(term) + ' — click to show again';
    chip.addEventListener('click', async () => {
      let next;
      try { next = await call('remove_exclude', { term }); } catch (e) { return; }
      renderExcludes(next);
      if (queryEl.value.trim()) runSearch();
      if (filterPanel.classList.contains('open')) buildTree();
    });
    exChips.appendChild(chip);
  }
}

function buildTree() {
  fpTree.replaceChildren();
  const ids = indexedVols();
  if (!ids.length) {
    fpTree.appendChild(el('div', 'msg', 'Scan a drive or share first.'));
    return;
  }
  for (const id of ids) fpTree.appendChild(treeNode(id, null, volRoots[id], volRoots[id], true));
}

function treeNode(vol, frn, label, path, isRoot) {
  const node = el('div', 'tnode');
  const mark = () => {
    const st = exState(path);
    node.classList.toggle('excluded', st === 'direct');
    node.classList.toggle('inherited', st === 'inherited');
    return st;
  };
  const state = mark();
  const row = el('div', 'trow');
  const arrow = el('span', 'tarrow', '▸');
  const name = nameEl('span', 'tname', isRoot ? label : '📁 ' + label);
  name.title = shown(path);
  row.append(arrow, name);
  node.appendChild(row);
  let kids = null;
  const toggle = async () => {
    if (kids) {
      const show = kids.classList.contains('hidden');
      kids.classList.toggle('hidden', !show);
      arrow.textContent = show ? '▾' : '▸';
      return;
    }
    kids = el('div', 'tkids');
    node.appendChild(kids);
    arrow.textContent = '▾';
    kids.replaceChildren(el('div', 'msg', 'loading…'));
    const args = { vol };
    if (frn !== null) args.frn = frn;
    let listing;
    try { listing = await call('list_dir', args); } catch (e) {
      kids.replaceChildren(el('div', 'msg', errText(e)));
      return;
    }
    const folders = (listing.items || []).filter((it) => it.is_dir);
    if (!folders.length) { kids.replaceChildren(el('div', 'msg', '(no subfolders)')); return; }
    kids.replaceChildren(...folders.map((it) => treeNode(vol, it.frn, it.name, joinPath(path, it.name), false)));
  };
  arrow.addEventListener('click', toggle);
  name.addEventListener('click', toggle);
  if (!isRoot) {
    const hb = el('button', 'hidebtn', state === 'direct' ? 'show' : 'hide');
    if (state === 'inherited') { hb.disabled = true; hb.title = 'Hidden via a parent folder'; }
    hb.addEventListener('click', async (e) => {
      e.stopPropagation();
      const term = exKey(path);
      let next;
      try {
        next = await call(exState(path) === 'direct' ? 'remove_exclude' : 'add_exclude', { term });
      } catch (err) { return; }
      renderExcludes(next);
      const st = mark();
      hb.textContent = st === 'direct' ? 'show' : 'hide';
      if (queryEl.value.trim()) runSearch();
    });
    row.appendChild(hb);
    row.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      openCtxMenu(e.clientX, e.clientY, path, true, 0);
    });
  }
  return node;
}

// The menu's "hide from results" entry.
async function excludeFolder(displayPath) {
  let next;
  try { next = await call('add_exclude', { term: displayPath }); } catch (e) { return; }
  renderExcludes(next);
  if (queryEl.value.trim()) runSearch();
  if (filterPanel.classList.contains('open')) buildTree();
}

filterBtn.addEventListener('click', () => {
  const open = !filterPanel.classList.contains('open');
  filterPanel.classList.toggle('open', open);
  filterBtn.classList.toggle('on', open);
  placePanel(filterPanel);
  if (open) buildTree();
});
$('fpClose').addEventListener('click', () => {
  filterPanel.classList.remove('open');
  filterBtn.classList.remove('on');
});
onMenuAction('exclude', excludeFolder);
