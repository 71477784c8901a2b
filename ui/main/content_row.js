// ---- Content search row ----
let contentBusy = false;
let contentActive = false;
const contentText = $('contentText'), contentCase = $('contentCase'), contentGo = $('contentGo');
const contentStop = $('contentStop'), contentClear = $('contentClear'), contentMeta = $('contentMeta');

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
    resultTotal = r.total;
    contentActive = true;
    contentClear.classList.remove('hidden');
    if (sortState) { sortState = null; buildHead(); }
    let m = fmt(r.total) + ' file(s) containing "' + text + '" · scanned ' + fmt(r.scanned) + ' in ' + (r.elapsed_ms / 1000).toFixed(1) + ' s';
    if (r.skipped > 0) m += ' · ' + fmt(r.skipped) + ' skipped (>100 MB)';
    if (r.skipped_cloud > 0) m += ' · ' + fmt(r.skipped_cloud) + ' online-only (content in the cloud, not on this PC)';
    setMetaText(m);
    contentMeta.textContent = 'done — ✕ Clear to get the name matches back';
    setListHeight(r.total);
    spacer.replaceChildren();
    renderedRange = { first: 0, last: -1 };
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

function clearContentFilter() {
  contentText.value = '';
  contentActive = false;
  contentClear.classList.add('hidden');
  contentMeta.textContent = '';
  runSearch();
}

on('content-progress', (p) => {
  if (!contentBusy) return;
  contentMeta.textContent = 'scanning ' + fmt(p.done) + ' / ' + fmt(p.total) + ' files · ' + fmt(p.hits) + ' hit(s)';
});
contentText.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  if (!contentText.value.trim() && contentActive) clearContentFilter();
  else runContentSearch();
});
contentGo.addEventListener('click', runContentSearch);
contentStop.addEventListener('click', () => { call('content_cancel').catch(() => {}); });
contentClear.addEventListener('click', clearContentFilter);
