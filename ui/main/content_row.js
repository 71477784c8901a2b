// ---- Content search row ----
import { $, call, counted, errText, fmt, on } from './page.js';
import {
  buildHead, forgetRenderedRange, renderVisible, resultsEl, resultTotal, setListHeight, setMetaText,
  setResultTotal, setSortState, sortState, spacer, updateSelBar,
} from './results.js';

let contentBusy = false;
export let contentActive = false;
const contentText = $('contentText'), contentCase = $('contentCase'), contentGo = $('contentGo');
export const contentStop = $('contentStop'), contentClear = $('contentClear'), contentMeta = $('contentMeta');

async function runContentSearch() {
  const text = contentText.value.trim();
  if (!text || contentBusy) return;
  if (!resultTotal) {
    contentMeta.textContent = 'search by name or filters first — contents are scanned within those results';
    return;
  }
  contentBusy = true;
  contentGo.classList.add('hidden');
  contentStop.classList.remove('hidden');
  contentMeta.textContent = 'starting...';
  try {
    const r = await call('content_search', { text, caseSensitive: contentCase.checked });
    setResultTotal(r.total);
    contentActive = true;
    contentClear.classList.remove('hidden');
    if (sortState) { setSortState(null); buildHead(); }
    let m = counted(r.total, 'file') + ' containing "' + text + '" · scanned ' + fmt(r.scanned) + ' in ' + (r.elapsed_ms / 1000).toFixed(1) + ' s';
    if (r.skipped > 0) m += ' · ' + fmt(r.skipped) + ' skipped (>100 MB)';
    if (r.skipped_cloud > 0) m += ' · ' + fmt(r.skipped_cloud) + ' online-only (content in the cloud, not on this PC)';
    setMetaText(m);
    contentMeta.textContent = 'done — ✕ Clear to get the name matches back';
    setListHeight(r.total);
    spacer.replaceChildren();
    forgetRenderedRange();
    resultsEl.scrollTop = 0;
    updateSelBar();
    renderVisible(true);
  } catch (e) {
    contentMeta.textContent = errText(e);
  }
  contentBusy = false;
  contentGo.classList.remove('hidden');
  contentStop.classList.add('hidden');
}

// Ends the filter by contents: the results are the name matches again.
export function endContentFilter() {
  contentActive = false;
  contentClear.classList.add('hidden');
}
function clearContentFilter() {
  contentText.value = '';
  endContentFilter();
  contentMeta.textContent = '';
  for (const handler of clearedHandlers) handler();
}
// What runs the name search again once the filter by contents is cleared.
const clearedHandlers = [];
export function onContentCleared(handler) { clearedHandlers.push(handler); }

on('content-progress', (p) => {
  if (!contentBusy) return;
  contentMeta.textContent = 'scanning ' + fmt(p.done) + ' / ' + fmt(p.total) + ' files · ' + counted(p.hits, 'hit');
});
contentText.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  if (!contentText.value.trim() && contentActive) clearContentFilter();
  else runContentSearch();
});
contentGo.addEventListener('click', runContentSearch);
contentStop.addEventListener('click', () => { call('content_cancel').catch(() => {}); });
contentClear.addEventListener('click', clearContentFilter);
