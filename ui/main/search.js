// ---- Search box and query filters ----
import { onDeleted } from './collector.js';
import { contentActive, contentMeta, endContentFilter, onContentCleared } from './content_row.js';
import {
  $, allDrives, call, counted, el, human, indexedVols, labelForRoot, labelForVol, onLocationsChanged,
  PANEL_ROWS, placePanel, shown, storeGet, storeSet, volCounts, volRoots,
} from './page.js';
import {
  buildHead, clearResultSelection, colByid, dropRowFetches, forgetRenderedRange, renderVisible,
  resultsEl, rowsInView, setListHeight, setMetaText, setResultTotal, setSortState, setUseAllocSizes, sortState,
  spacer, useAllocSizes,
} from './results.js';

export const queryEl = $('query'), sysChk = $('sysChk'), sysToggle = $('sysToggle'), allocChk = $('allocChk');
export const mapBtn = $('mapBtn'), scopeRow = $('scopeRow');
const settingsPanel = $('settingsPanel'), cogBtn = $('cogBtn');
PANEL_ROWS.push([settingsPanel, $('qrow'), 0.8], [$('filterPanel'), $('qrow'), 0.72],
                [$('collectorPanel'), $('tabs'), 0.64], [$('keeperPanel'), $('dupeBar2'), 0.6]);
// Each search carries a number above every earlier one, those of an earlier
// load of the page too (the back end keeps the newest it has seen): a search
// begun while an older one evaluates makes that one stop at its next batch.
const SEARCH_NUMBER_BASE = Date.now() * 1000;
let searchesInFlight = 0;
let searchAgain = false;
let searchSeq = 0;
let debounceTimer = null;
let lastMetaKey = '';
const scopeOff = new Set();
let scopeSig = '';


sysChk.checked = storeGet('includeSystem') === '1';
sysToggle.classList.toggle('on', sysChk.checked);
setUseAllocSizes(storeGet('searchAllocSizes') === '1');
allocChk.checked = useAllocSizes;

function totalIndexed() {
  let t = 0;
  for (const id of indexedVols()) t += volCounts[id];
  return t;
}

// Runs the search once the query has stood still for `ms` (a background run
// keeps the selection and the scroll position).
export function searchSoon(ms, background) {
  clearTimeout(debounceTimer);
  debounceTimer = setTimeout(() => { debounceTimer = null; runSearch(background); }, ms);
}

queryEl.addEventListener('input', () => {
  clearTimeout(debounceTimer);
  debounceTimer = setTimeout(() => { debounceTimer = null; runSearch(); }, totalIndexed() > 2000000 ? 250 : 80);
});
queryEl.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    clearTimeout(debounceTimer);
    debounceTimer = null;
    queryEl.value = '';
    runSearch();
  }
});

function scopeParam() {
  const ids = indexedVols();
  const onIds = ids.filter((id) => !scopeOff.has(id));
  if (onIds.length === ids.length || onIds.length === 0) return null;
  return onIds;
}

export async function runSearch(background) {
  // a background run waits for the search in flight; a typed text goes out at once
  if (background && searchesInFlight > 0) { searchAgain = true; return; }
  if (background && contentActive) return;
  const q = queryEl.value.trim();
  const mine = ++searchSeq;
  if (!q) {
    setResultTotal(0);
    dropRowFetches();   // a row fetch still on its way belongs to the old result
    clearResultSelection();
    endContentFilter();
    spacer.replaceChildren();
    spacer.style.height = '0px';
    forgetRenderedRange();
    setMetaText('');
    mapBtn.classList.add('hidden');
    return;
  }
  if (!background) {
    endContentFilter();
    setMetaText('searching...');
    contentMeta.textContent = '';
  }
  searchesInFlight++;
  const args = { query: q, includeSystem: sysChk.checked, useAlloc: useAllocSizes, seq: SEARCH_NUMBER_BASE + mine };
  // a new result shows its first screen of rows with the reply itself
  if (!background) args.firstRows = rowsInView();
  const scope = scopeParam();
  if (scope) args.scope = scope;
  let reply = null;
  try {
    // A typed text first asks for its first screen alone: when the order of
    // its hits lets them be known before all are, the back end stops there,
    // and the rows are drawn while the full search counts the rest.
    if (!background) {
      reply = await call('search', { ...args, firstOnly: true });
      if (reply && reply.partial && mine === searchSeq) {
        showFirstScreen(reply.rows);
        reply = await call('search', args);
      }
    } else {
      reply = await call('search', args);
    }
  } catch (e) {
    reply = null;
  }
  searchesInFlight--;
  if (searchAgain && searchesInFlight === 0) {
    searchAgain = false;
    setTimeout(() => runSearch(true), 0);
  }
  // a reply of an older text, stopped by the newer search or not, is dropped
  if (!reply || reply.superseded || mine !== searchSeq) return;
  setResultTotal(reply.total);
  if (!background && Array.isArray(reply.rows)) {
    // the first rows came with the reply: the old rows go, the new ones are drawn at once
    resultsEl.scrollTop = 0;
    spacer.replaceChildren();
    clearResultSelection();
    forgetRenderedRange();
    renderVisible(true, reply.rows);
  } else if (!background) {
    // The first rows are asked for before the page changes, so that no
    // layout of those changes holds the ask back; the old rows go meanwhile.
    resultsEl.scrollTop = 0;
    forgetRenderedRange();
    renderVisible(true);
    spacer.replaceChildren();
    clearResultSelection();
  }
  if (sortState) {
    if (background) {
      try {
        await call('sort_results', { key: colByid(sortState.col).key, desc: sortState.desc, useAlloc: useAllocSizes });
      } catch (e) { /* rows come in the default order */ }
      if (mine !== searchSeq) return;
    } else {
      setSortState(null);
      buildHead();
    }
  }
  const names = (reply.roots || []).map(labelForRoot);
  let scopeText = names.join(', ');
  if (scopeText.length > 46) scopeText = names.length + ' locations';
  const indexedRoots = new Set(Object.values(volRoots));
  const missing = allDrives.filter((r) => !indexedRoots.has(r)).map(labelForRoot);
  mapBtn.classList.toggle('hidden', !(reply.total > 0 && reply.bytes > 0));
  const key = [reply.total, reply.bytes, scopeText, sysChk.checked, missing.join(','), reply.sorted].join('|');
  if (!background || key !== lastMetaKey) {
    lastMetaKey = key;
    let m = counted(reply.total, 'match', 'matches');
    if (reply.bytes > 0) m += ' (' + human(reply.bytes) + ' in files)';
    m += ' in ' + Number(reply.elapsed_ms).toFixed(1) + ' ms';
    m += ' · searched ' + scopeText;
    if (!sysChk.checked) m += ' · system hidden';
    if (missing.length) m += ' · not indexed: ' + missing.join(', ');
    if (!reply.sorted) m += ' · name order';
    setMetaText(m);
  }
  setListHeight(reply.total);
  if (background) {
    forgetRenderedRange();
    renderVisible(true);
  }
}

// The first rows of a new text, ahead of its count: the list holds just them
// (the back end's result set is still the earlier one, so nothing beyond them
// is fetched, sorted or selected) until the full reply comes.
function showFirstScreen(rows) {
  setResultTotal(rows.length, true);
  dropRowFetches();
  resultsEl.scrollTop = 0;
  spacer.replaceChildren();
  clearResultSelection();
  forgetRenderedRange();
  setListHeight(rows.length);
  renderVisible(true, rows);
}

sysChk.addEventListener('change', () => {
  storeSet('includeSystem', sysChk.checked ? '1' : '0');
  sysToggle.classList.toggle('on', sysChk.checked);
  runSearch();
});
allocChk.addEventListener('change', () => {
  setUseAllocSizes(allocChk.checked);
  storeSet('searchAllocSizes', useAllocSizes ? '1' : '0');
  if (queryEl.value.trim()) runSearch();
});

// settings panel
cogBtn.addEventListener('click', () => {
  const open = !settingsPanel.classList.contains('open');
  settingsPanel.classList.toggle('open', open);
  cogBtn.classList.toggle('on', open);
  placePanel(settingsPanel);
  if (open) { syncDateControl(); syncSizeControl(); syncTypeControl(); }
});
$('spClose').addEventListener('click', () => { settingsPanel.classList.remove('open'); cogBtn.classList.remove('on'); });
document.addEventListener('click', (e) => {
  if (!settingsPanel.classList.contains('open')) return;
  if (settingsPanel.contains(e.target) || cogBtn.contains(e.target)) return;
  settingsPanel.classList.remove('open');
  cogBtn.classList.remove('on');
});

const DATE_PAT = /^(modified|mtime):/i, SIZE_PAT = /^size:/i, TYPE_PAT = /^type:/i;

function queryPieces() { return queryEl.value.split(/\s+/).filter((x) => x); }

function setFilterTokens(pattern, tokens) {
  const kept = queryPieces().filter((p) => !pattern.test(p));
  queryEl.value = kept.concat(tokens).join(' ').trim();
  runSearch();
}

function chooseSeg(container, attr, value) {
  for (const b of container.querySelectorAll('button')) b.classList.toggle('on', b.dataset[attr] === value);
}
function segValue(container, attr) {
  const b = container.querySelector('button.on');
  return b ? b.dataset[attr] : '';
}

const datePresets = $('datePresets'), dateCustom = $('dateCustom'), dateAfter = $('dateAfter'), dateBefore = $('dateBefore');
const sizePresets = $('sizePresets'), sizeCustom = $('sizeCustom'), sizeMin = $('sizeMin'), sizeMax = $('sizeMax');
const sizeMinUnit = $('sizeMinUnit'), sizeMaxUnit = $('sizeMaxUnit'), typePresets = $('typePresets');

function applyDate() {
  const v = segValue(datePresets, 'age');
  let tokens = [];
  if (v === 'custom') {
    if (dateAfter.value) tokens.push('modified:>' + dateAfter.value);
    if (dateBefore.value) tokens.push('modified:<' + dateBefore.value);
  } else if (v) {
    tokens = ['modified:<' + v];
  }
  setFilterTokens(DATE_PAT, tokens);
}
function applySize() {
  const v = segValue(sizePresets, 'min');
  let tokens = [];
  if (v === 'custom') {
    if (sizeMin.value !== '') tokens.push('size:>' + sizeMin.value + sizeMinUnit.value);
    if (sizeMax.value !== '') tokens.push('size:<' + sizeMax.value + sizeMaxUnit.value);
  } else if (v) {
    tokens = ['size:>' + v];
  }
  setFilterTokens(SIZE_PAT, tokens);
}
function applyType() {
  const v = segValue(typePresets, 'kind');
  setFilterTokens(TYPE_PAT, v ? ['type:' + v] : []);
}

datePresets.addEventListener('click', (e) => {
  const b = e.target.closest('button');
  if (!b) return;
  chooseSeg(datePresets, 'age', b.dataset.age);
  dateCustom.classList.toggle('hidden', b.dataset.age !== 'custom');
  if (b.dataset.age === 'custom' && !dateAfter.value && !dateBefore.value) return;
  applyDate();
});
sizePresets.addEventListener('click', (e) => {
  const b = e.target.closest('button');
  if (!b) return;
  chooseSeg(sizePresets, 'min', b.dataset.min);
  sizeCustom.classList.toggle('hidden', b.dataset.min !== 'custom');
  if (b.dataset.min === 'custom' && sizeMin.value === '' && sizeMax.value === '') return;
  applySize();
});
typePresets.addEventListener('click', (e) => {
  const b = e.target.closest('button');
  if (!b) return;
  chooseSeg(typePresets, 'kind', b.dataset.kind);
  applyType();
});
for (const i of [dateAfter, dateBefore]) i.addEventListener('change', applyDate);
for (const i of [sizeMin, sizeMax, sizeMinUnit, sizeMaxUnit]) i.addEventListener('change', applySize);

// A preset row with a custom fallback, read back from the query's tokens: one
// token picks its preset (or custom), several are always custom.
function syncPresetControl(pattern, presets, attr, customEl, inputs, choiceOf, fillCustom) {
  const pieces = queryPieces().filter((p) => pattern.test(p));
  const choice = pieces.length === 1 ? choiceOf(pieces[0]) : pieces.length > 1 ? 'custom' : '';
  chooseSeg(presets, attr, choice);
  customEl.classList.toggle('hidden', choice !== 'custom');
  for (const i of inputs) i.value = '';
  if (choice === 'custom') for (const p of pieces) fillCustom(p);
}

function syncDateControl() {
  syncPresetControl(DATE_PAT, datePresets, 'age', dateCustom, [dateAfter, dateBefore], (piece) => {
    const val = piece.slice(piece.indexOf(':') + 1);
    const lower = val.toLowerCase();
    if (/^<\d+[dwmy]$/i.test(val) && ['<7d', '<30d', '<6m', '<1y'].includes(lower)) return lower.slice(1);
    return val ? 'custom' : '';
  }, (p) => {
    const val = p.slice(p.indexOf(':') + 1);
    let m;
    if ((m = /^>(\d{4}-\d{2}-\d{2})$/.exec(val))) dateAfter.value = m[1];
    else if ((m = /^<(\d{4}-\d{2}-\d{2})$/.exec(val))) dateBefore.value = m[1];
  });
}

function syncSizeControl() {
  syncPresetControl(SIZE_PAT, sizePresets, 'min', sizeCustom, [sizeMin, sizeMax], (piece) => {
    const val = piece.slice(5).toLowerCase();
    if (/^>\d+(kb|mb|gb|tb|b)?$/.test(val) && ['1mb', '100mb', '1gb'].includes(val.slice(1))) return val.slice(1);
    return val ? 'custom' : '';
  }, (p) => {
    const m = /^([<>])(\d+(?:\.\d+)?)(tb|gb|mb|kb|b)?$/i.exec(p.slice(5));
    if (!m) return;
    const [num, unitSel] = m[1] === '>' ? [sizeMin, sizeMinUnit] : [sizeMax, sizeMaxUnit];
    num.value = m[2];
    if (m[3]) {
      unitSel.value = m[3].toLowerCase();
      if (unitSel.value !== m[3].toLowerCase()) unitSel.selectedIndex = -1;
    }
  });
}

function syncTypeControl() {
  const pieces = queryPieces().filter((p) => TYPE_PAT.test(p));
  let choice = '';
  if (pieces.length) {
    const v = pieces[pieces.length - 1].slice(5).toLowerCase();
    if (v === 'file') choice = 'file';
    else if (v === 'dir' || v === 'folder') choice = 'dir';
  }
  chooseSeg(typePresets, 'kind', choice);
}

function renderScopeChips() {
  const ids = indexedVols();
  for (const id of Array.from(scopeOff)) if (!(id in volCounts)) scopeOff.delete(id);
  if (ids.length < 2) {
    scopeRow.classList.add('hidden');
    scopeSig = '';
    return;
  }
  const sig = ids.join(',') + '|' + Array.from(scopeOff).map(String).sort().join(',');
  if (sig === scopeSig) return;
  scopeSig = sig;
  scopeRow.classList.remove('hidden');
  scopeRow.replaceChildren(el('span', 'lbl', 'Search in:'));
  for (const id of ids) {
    const isOn = !scopeOff.has(id);
    const chip = el('button', 'scopechip' + (isOn ? ' on' : ''), (isOn ? '✓ ' : '') + labelForVol(id));
    chip.title = shown(volRoots[id]);
    chip.addEventListener('click', () => {
      if (!scopeOff.has(id)) {
        const onCount = indexedVols().filter((x) => !scopeOff.has(x)).length;
        if (onCount <= 1) return;   // at least one location stays in scope
        scopeOff.add(id);
      } else {
        scopeOff.delete(id);
      }
      scopeSig = '';
      renderScopeChips();
      if (queryEl.value.trim()) runSearch();
    });
    scopeRow.appendChild(chip);
  }
}

// The search scope's chips follow the indexed locations; clearing the filter
// by contents brings the name matches back.
onLocationsChanged(renderScopeChips);
onContentCleared(() => runSearch());
onDeleted(() => { if (queryEl.value.trim()) runSearch(); });
