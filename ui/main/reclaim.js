// ---- Reclaim filter and age colouring ----
import { ageColorAt, ageLabel, daysAt } from './layout.js';
import { $, storeGet, storeSet } from './page.js';

export let colorMode = storeGet('vlColorMode') === 'age' ? 'age' : 'size';
const ageMinEl = $('ageMin'), ageMaxEl = $('ageMax'), reclaimSizeEl = $('reclaimSize'), reclaimBar = $('reclaimBar');
let reclaimTimer = null;
(function loadReclaim() {
  const a = parseInt(storeGet('vlAgeMin'), 10), b = parseInt(storeGet('vlAgeMax'), 10), sz = storeGet('vlReclaimSize');
  if (a >= 0 && a <= 1000) ageMinEl.value = String(a);
  if (b >= 0 && b <= 1000) ageMaxEl.value = String(b);
  if (sz !== null && Array.from(reclaimSizeEl.options).some((o) => o.value === sz)) reclaimSizeEl.value = sz;
})();

export function ageColor(mtime, dim = 0) { return ageColorAt(mtime, Date.now(), dim); }
function olderEdge() { return daysAt(Number(ageMinEl.value)); }
function youngerEdge() { const v = Number(ageMaxEl.value); return v < 1000 ? daysAt(v) : 0; }
export function reclaimActive() { return olderEdge() > 0 || youngerEdge() > 0 || reclaimSizeEl.value !== ''; }
export function reclaimParams() {
  const p = {};
  const o = olderEdge(), y = youngerEdge();
  if (o > 0) p.olderDays = o;
  if (y > 0) p.youngerDays = y;
  if (reclaimSizeEl.value !== '') p.minBytes = parseInt(reclaimSizeEl.value, 10);
  return p;
}
function bandLabel() {
  const o = olderEdge(), y = youngerEdge();
  if (!o && !y) return 'any age';
  if (o && !y) return 'older than ' + ageLabel(o);
  if (!o) return 'newer than ' + ageLabel(y);
  return ageLabel(o) + ' – ' + ageLabel(y) + ' old';
}
function refreshAgeUi() {
  $('ageSliderVal').textContent = bandLabel();
  reclaimBar.classList.toggle('active', reclaimActive());
  $('colSize').classList.toggle('on', colorMode === 'size');
  $('colAge').classList.toggle('on', colorMode === 'age');
}
export function setSpaceBusy(onOff) { $('spaceBusy').classList.toggle('hidden', !onOff); }
// What draws the space view again after a change here: called with 'filter'
// (the age or size band) or 'colour' (the colouring).
const changeHandlers = [];
export function onReclaimChange(handler) { changeHandlers.push(handler); }
function applyReclaim() {
  reclaimBar.classList.toggle('active', reclaimActive());
  if (reclaimActive() && colorMode !== 'age') {
    colorMode = 'age';
    storeSet('vlColorMode', 'age');
    refreshAgeUi();
  }
  for (const handler of changeHandlers) handler('filter');
}
function setColorMode(m) {
  colorMode = m;
  storeSet('vlColorMode', m);
  refreshAgeUi();
  for (const handler of changeHandlers) handler('colour');
}
function onAgeInput(moved) {
  const a = Number(ageMinEl.value), b = Number(ageMaxEl.value);
  if (a > b) { if (moved === ageMinEl) ageMaxEl.value = String(a); else ageMinEl.value = String(b); }
  refreshAgeUi();
  storeSet('vlAgeMin', ageMinEl.value);
  storeSet('vlAgeMax', ageMaxEl.value);
  clearTimeout(reclaimTimer);
  reclaimTimer = setTimeout(() => { reclaimTimer = null; applyReclaim(); }, 180);
}
ageMinEl.addEventListener('input', () => onAgeInput(ageMinEl));
ageMaxEl.addEventListener('input', () => onAgeInput(ageMaxEl));
reclaimSizeEl.addEventListener('change', () => { storeSet('vlReclaimSize', reclaimSizeEl.value); applyReclaim(); });
$('colSize').addEventListener('click', () => setColorMode('size'));
$('colAge').addEventListener('click', () => setColorMode('age'));
refreshAgeUi();
