// ---- Result list ----
import { collectorAdd, updateCollector } from './collector.js';
import { $, call, el, fmt, fmtDate, nameEl, shown, sizeText, storeSet } from './page.js';

const ROW = 24;
// Rows drawn beyond the view above and below, and how many of them may scroll
// into view before the next window is fetched. A fast wheel moves the list
// 400 px (17 rows) a step; the next window is asked for while the rows drawn
// ahead still cover a few more steps, so the view never shows blank rows
// while it comes. While the list scrolls one way, the window leans that way:
// of its 2 * OVERSCAN rows, LEAD lie ahead and the rest behind, and it is
// refilled once fewer than 2 * REFILL rows are left ahead. The fetches come
// as often as with an even window, and the view can move twice as far while
// one is on its way: on a busy machine a fetch can take longer than the
// two wheel steps of an even window's margin, and the rows ahead showed blank.
const OVERSCAN = 80;
const REFILL = 40;
const LEAD = OVERSCAN + REFILL;
const COLS = [
  { id: 'size', label: 'Size', cls: 'h-size', key: 'size', firstDesc: true },
  { id: 'date', label: 'Modified', cls: 'h-date', key: 'mtime', firstDesc: true },
  { id: 'path', label: 'Name & path', cls: 'h-path', key: 'path', firstDesc: false },
];
export function colByid(id) { return COLS.find((c) => c.id === id); }
export let resultTotal = 0;
// The list shows only the first screen of a new text, whose count is still on
// its way: the back end's result set is not yet the one drawn.
let countPending = false;
let fetchSeq = 0;
let renderedRange = { first: 0, last: -1 };
// The list's state as a search sets it.
export function setResultTotal(n, pending = false) { resultTotal = n; countPending = pending; }
export function dropRowFetches() { fetchSeq++; }
export function forgetRenderedRange() { renderedRange = { first: 0, last: -1 }; }
// The line above the list that says what it holds, and which sizes it shows
// (allocated or by length): both set by the searches.
const searchMeta = $('searchMeta');
export function setMetaText(text) { searchMeta.textContent = text; searchMeta.title = text; }
export let useAllocSizes = false;
export function setUseAllocSizes(on) { useAllocSizes = on; }
let lastTop = 0;        // the row-space scroll position renderVisible last saw
let scrollDir = 0;      // 1 down, -1 up, 0 not known (the window lies evenly)
// The windows asked for by the drawn rows and by the fetch on its way. A reply
// shorter than asked (hits that no longer exist) still covers its window, so
// the same rows are not asked for again on every scroll. Each is void once
// another routine resets `renderedRange` or raises `fetchSeq`.
let drawnAsk = null;     // {first, last, range, viewOnly}: valid while `range` is renderedRange
let pendingAsk = null;   // {first, last, seq}: valid while `seq` is fetchSeq
let colOrder = ['size', 'date', 'path'];
export let sortState = null;        // { col, desc }
export function setSortState(s) { sortState = s; }
let dragCol = null;
const selectedResults = new Map();
export const resultsEl = $('results'), spacer = $('spacer'), resultsHead = $('resultsHead');
const selBar = $('selBar'), selCount = $('selCount');
let headCbx = null;

(function loadColOrder() {
  try {
    const v = JSON.parse(localStorage.getItem('vlColOrder'));
    if (Array.isArray(v) && v.length === 3 && ['size', 'date', 'path'].every((id) => v.includes(id))) colOrder = v;
  } catch (e) { /* keep the default */ }
})();

export function buildHead() {
  resultsHead.replaceChildren();
  headCbx = el('input', 'h-cbx');
  headCbx.type = 'checkbox';
  headCbx.title = 'Select all results';
  headCbx.addEventListener('click', () => {
    if (headCbx.checked) selectAllResults();
    else clearResultSelection();
  });
  resultsHead.appendChild(headCbx);
  for (const id of colOrder) {
    const c = colByid(id);
    const cell = el('div', 'hcell ' + c.cls, c.label);
    cell.dataset.col = id;
    cell.draggable = true;
    cell.title = 'Click to sort · drag to reorder columns';
    if (sortState && sortState.col === id) {
      cell.classList.add('sorted');
      cell.textContent = c.label + (sortState.desc ? ' ▼' : ' ▲');
    }
    cell.addEventListener('click', () => doSort(id));
    cell.addEventListener('dragstart', (e) => {
      dragCol = id;
      try { e.dataTransfer.setData('text/plain', id); } catch (err) { /* not needed */ }
    });
    cell.addEventListener('dragover', (e) => { e.preventDefault(); cell.classList.add('dragover'); });
    cell.addEventListener('dragleave', () => cell.classList.remove('dragover'));
    cell.addEventListener('drop', (e) => {
      e.preventDefault();
      cell.classList.remove('dragover');
      if (!dragCol || dragCol === id) return;
      const order = colOrder.filter((x) => x !== dragCol);
      order.splice(order.indexOf(id), 0, dragCol);
      colOrder = order;
      dragCol = null;
      storeSet('vlColOrder', JSON.stringify(colOrder));
      buildHead();
      renderVisible(true);
    });
    cell.addEventListener('dragend', () => { dragCol = null; });
    resultsHead.appendChild(cell);
  }
  updateSelBar();
}

async function doSort(col) {
  if (!resultTotal || countPending) return;
  const c = colByid(col);
  const desc = (sortState && sortState.col === col) ? !sortState.desc : c.firstDesc;
  let reply;
  try {
    reply = await call('sort_results', { key: c.key, desc, useAlloc: useAllocSizes });
  } catch (e) { return; }
  sortState = { col, desc };
  buildHead();
  if (reply && reply.applied !== c.key) {
    let m = searchMeta.textContent;
    const cut = m.indexOf(' · sorted');
    if (cut >= 0) m = m.slice(0, cut);
    setMetaText(m + ' · sorted by name (too many rows for full-path sort)');
  }
  renderedRange = { first: 0, last: -1 };
  resultsEl.scrollTop = 0;
  renderVisible(true);
}

// The browser caps an element's height near 33,554,000 px; beyond
// MAX_SPACER the list is scrolled in a scaled space, so every row of a result
// set of many millions stays reachable.
const MAX_SPACER = 15000000;
export function setListHeight(total) {
  spacer.style.height = Math.min(total * ROW, MAX_SPACER) + 'px';
}
// The list's scroll position in row space (the real one unless scaled).
function virtualTop() {
  const full = resultTotal * ROW;
  const top = resultsEl.scrollTop;
  if (full <= MAX_SPACER) return top;
  const h = resultsEl.clientHeight;
  return top / Math.max(1, MAX_SPACER - h) * Math.max(0, full - h);
}

// The rows a list of `rows` high draws first: those of its view.
export function rowsInView() { return Math.ceil(resultsEl.clientHeight / ROW) + 1; }

// Draws the rows of the list's window, asking for those not drawn yet. A new
// result or a new order (`force`) draws the rows in view first; `firstRows`,
// the rows from position 0 that came with a new result, stand in for their
// fetch when the view starts there.
export async function renderVisible(force, firstRows) {
  if (!resultTotal) {
    fetchSeq++;
    spacer.replaceChildren();
    renderedRange = { first: 0, last: -1 };
    return;
  }
  const top = virtualTop(), h = resultsEl.clientHeight;
  // a new window of rows (a new search, a new order) lies evenly until the list scrolls
  if (force) scrollDir = 0;
  else if (top !== lastTop) scrollDir = top > lastTop ? 1 : -1;
  lastTop = top;
  const viewFirst = Math.floor(top / ROW), viewLast = Math.min(resultTotal - 1, Math.ceil((top + h) / ROW));
  // The window: the view and 2 * OVERSCAN rows, `above` of them above it;
  // those that would lie past an end of the list go to its other side.
  const above = scrollDir > 0 ? 2 * OVERSCAN - LEAD : scrollDir < 0 ? LEAD : OVERSCAN;
  const span = viewLast - viewFirst + 1 + 2 * OVERSCAN;
  const last = Math.min(resultTotal - 1, Math.max(0, viewFirst - above) + span - 1);
  const first = Math.max(0, last - span + 1);
  if (!force) {
    const holds = (w, a, b) => w !== null && a >= w.first && b <= w.last;
    // rows drawn without their margin never hold the view
    const drawn = drawnAsk && drawnAsk.range === renderedRange && !drawnAsk.viewOnly ? drawnAsk : null;
    const pending = pendingAsk && pendingAsk.seq === fetchSeq ? pendingAsk : null;
    const needAbove = scrollDir > 0 ? 0 : scrollDir < 0 ? 2 * REFILL : REFILL;
    const needBelow = scrollDir > 0 ? 2 * REFILL : scrollDir < 0 ? 0 : REFILL;
    if (holds(drawn, Math.max(0, viewFirst - needAbove), Math.min(resultTotal - 1, viewLast + needBelow)) ||
        holds(pending, viewFirst, viewLast)) {
      placeRows();
      return;
    }
  }
  // drops the drawn rows outside a..b (they are in order from
  // renderedRange.first); renderedRange becomes the rows left
  const trimRows = (a, b) => {
    let { first: from, last: to } = renderedRange;
    while (from < a && from <= to && spacer.firstChild) { spacer.firstChild.remove(); from++; }
    while (to > b && to >= from && spacer.lastChild) { spacer.lastChild.remove(); to--; }
    renderedRange = { first: from, last: to };
  };
  // The rows of the window that are drawn already stay as they are: only the
  // rows new to it are asked for and built, on the side the list moved to
  // (below first when both sides lack rows; the next pass asks for the rest).
  // A new result or a new order shows the rows in view first and asks for
  // their margin once they are on screen; a jump asks for the whole window.
  const kept = !force && drawnAsk && drawnAsk.range === renderedRange && renderedRange.first <= renderedRange.last &&
    renderedRange.first <= last && renderedRange.last >= first ? renderedRange : null;
  let askFirst = first, askLast = last;
  if (force) {
    askFirst = viewFirst;
    askLast = viewLast;
  } else if (!kept) {
    // the whole window
  } else if (last > kept.last) {
    askFirst = kept.last + 1;
  } else if (first < kept.first) {
    askLast = kept.first - 1;
  } else {
    trimRows(first, last);
    drawnAsk = { first, last, range: renderedRange };
    placeRows();
    return;
  }
  const given = force && askFirst === 0 && Array.isArray(firstRows) && firstRows.length >= Math.min(resultTotal, askLast + 1);
  // rows beyond a first screen would come from the earlier result set
  if (countPending && !given) { placeRows(); return; }
  const mine = ++fetchSeq;
  // what will be drawn once the rows come
  pendingAsk = !kept ? { first, last, seq: mine }
    : askFirst > kept.last ? { first: Math.max(first, kept.first), last, seq: mine }
      : { first, last: Math.min(last, kept.last), seq: mine };
  let rows;
  if (given) {
    rows = firstRows.slice(0, askLast + 1);
  } else {
    try {
      rows = await call('fetch_results', { offset: askFirst, count: askLast - askFirst + 1, useAlloc: useAllocSizes });
    } catch (e) {
      if (mine === fetchSeq) pendingAsk = null;
      return;
    }
  }
  if (mine !== fetchSeq) return;
  pendingAsk = null;
  if (kept && renderedRange !== kept) {   // the drawn rows changed meanwhile
    renderVisible(false);
    return;
  }
  const shift = resultsEl.scrollTop - virtualTop();   // 0 unless scaled
  const frag = document.createDocumentFragment();
  rows.forEach((r, k) => frag.appendChild(buildRow(r, askFirst + k, shift)));
  if (kept && askFirst > kept.last) {
    // new rows below: those above the window go
    trimRows(first, kept.last);
    spacer.appendChild(frag);
    renderedRange = { first: renderedRange.first, last: askFirst + rows.length - 1 };
    drawnAsk = { first: renderedRange.first, last, range: renderedRange };
  } else if (kept && rows.length === askLast - askFirst + 1) {
    // new rows above: those below the window go
    trimRows(kept.first, last);
    spacer.insertBefore(frag, spacer.firstChild);
    renderedRange = { first: askFirst, last: renderedRange.last };
    drawnAsk = { first: askFirst, last, range: renderedRange };
  } else {
    // a fresh window, or fewer rows above than asked for (hits gone since
    // the search): the rows that came are all that is drawn
    spacer.replaceChildren(frag);
    renderedRange = { first: askFirst, last: askFirst + rows.length - 1 };
    drawnAsk = { first: askFirst, last: askLast, range: renderedRange, viewOnly: !!force };
  }
  if (kept) placeRows();
  // the list may have scrolled on while the rows came; rows that came in
  // view only get their margin once they are painted
  if (!force) renderVisible(false);
  else requestAnimationFrame(() => { if (mine === fetchSeq) renderVisible(false); });
}

// In a scaled list the drawn rows move against the scroll position (a pixel
// of scrolling is more than a pixel of rows): puts them back in place.
function placeRows() {
  if (resultTotal * ROW <= MAX_SPACER) return;
  const shift = resultsEl.scrollTop - virtualTop();
  let i = renderedRange.first;
  for (const row of spacer.children) row.style.top = (i++ * ROW + shift) + 'px';
}

function buildRow(r, i, shift) {
  const path = String(r.path);
  const isSel = selectedResults.has(path);
  const row = el('div', 'hit' + (r.is_dir ? ' dir' : '') + (i % 2 === 0 ? ' odd' : '') + (isSel ? ' sel' : ''));
  row.style.top = (i * ROW + (shift || 0)) + 'px';
  row.dataset.path = path;
  row.dataset.size = String(r.size);
  const cb = el('input', 'cbx');
  cb.type = 'checkbox';
  cb.checked = isSel;
  cb.addEventListener('click', (e) => {
    e.stopPropagation();
    setResultSelected(path, r.size, r.is_dir, cb.checked);
    row.classList.toggle('sel', cb.checked);
  });
  cb.addEventListener('dblclick', (e) => e.stopPropagation());
  row.appendChild(cb);
  for (const id of colOrder) {
    if (id === 'size') row.appendChild(el('div', 'sz', sizeText(r.size, r.is_dir)));
    else if (id === 'date') row.appendChild(el('div', 'dt', fmtDate(r.mtime_ms)));
    else {
      const p = nameEl('div', 'p', (r.is_dir ? '📁 ' : '📄 ') + path);
      p.title = shown(path);
      row.appendChild(p);
    }
  }
  return row;
}

resultsEl.addEventListener('scroll', () => renderVisible(false));

export function updateSelBar() {
  const n = selectedResults.size;
  selCount.textContent = fmt(n);
  selBar.classList.toggle('show', n > 0);
  if (headCbx) {
    headCbx.checked = n > 0 && n >= resultTotal;
    headCbx.indeterminate = n > 0 && n < resultTotal;
  }
}

function setResultSelected(path, size, isDir, onFlag) {
  if (onFlag) selectedResults.set(path, { size: size || 0, is_dir: !!isDir });
  else selectedResults.delete(path);
  updateSelBar();
}

export function clearResultSelection() {
  selectedResults.clear();
  for (const row of spacer.children) {
    row.classList.remove('sel');
    const cb = row.querySelector('.cbx');
    if (cb) cb.checked = false;
  }
  updateSelBar();
}

async function selectAllResults() {
  if (!resultTotal || countPending) { updateSelBar(); return; }
  if (resultTotal > 100000 &&
      !confirm('This search has ' + fmt(resultTotal) + ' results — select the first ' + fmt(100000) + '?')) {
    updateSelBar();
    return;
  }
  const n = Math.min(resultTotal, 100000);
  const picked = new Map();
  for (let off = 0; off < n; off += 500) {
    let rows;
    try {
      rows = await call('fetch_results', { offset: off, count: Math.min(500, n - off), useAlloc: useAllocSizes });
    } catch (e) { break; }
    for (const r of rows) picked.set(String(r.path), { size: r.size || 0, is_dir: !!r.is_dir });
  }
  selectedResults.clear();
  for (const [p, v] of picked) selectedResults.set(p, v);
  updateSelBar();
  renderVisible(true);
}

$('selCollect').addEventListener('click', () => {
  for (const [p, v] of selectedResults) collectorAdd(p, v.size, v.is_dir, true);
  updateCollector();
  clearResultSelection();
});
$('selClear').addEventListener('click', () => clearResultSelection());
