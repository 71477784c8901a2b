// ---- Audit panel ----
import { collectorAdd, onMenuAction, updateCollector } from './collector.js';
import { $, call, counted, el, errText, human, nameEl, NAMES, on, shown } from './page.js';

let auditBusy = false;
let lastAuditPath = null;
let auditSeq = 0;              // the audit the panel shows
let auditStale = 0;            // superseded audits still unanswered; their progress is not ours
const auditPanel = $('auditPanel'), apVerdict = $('apVerdict'), apList = $('apList'), apProg = $('apProg');
const apCancel = $('apCancel'), apCollect = $('apCollect'), apCollectSafe = $('apCollectSafe');
export const NUM = new Intl.NumberFormat();

function auditSection(title, paths) {
  if (!paths || !paths.length) return;
  apList.append(el('div', 'aph', title + ' (' + paths.length + '):'));
  for (const p of paths.slice(0, 500)) {
    const line = nameEl('div', 'ap', p);
    line.title = shown(p);
    apList.append(line);
  }
  if (paths.length > 500) apList.append(el('div', 'aph', '…and ' + (paths.length - 500) + ' more'));
}

function showAuditReport(path, r) {
  const changed = r.changed || [], unscanned = r.unscanned || [];
  const lists = (r.unique || []).length + (r.mismatched || []).length + (r.lost || []).length + (r.copy_gone || []).length + changed.length;
  const checked = r.covered + r.damaged_covered + lists;
  const unverified = r.total - r.covered - r.damaged_covered;
  // A folder whose files the index does not hold may hide anything.
  const unknownFolders = unscanned.length === 0 ? '' :
    NUM.format(unscanned.length) + (unscanned.length === 1 ? ' folder' : ' folders') + ' not read by a scan (their files are unknown)';
  if (unverified === 0 && unscanned.length === 0) {
    apVerdict.className = 'safe';
    apVerdict.textContent = '✓ Safe to delete — ' + (r.total === 1 ? 'its one file (' + human(r.total_bytes) + ') has a verified copy elsewhere'
      : 'all ' + NUM.format(r.total) + ' files (' + human(r.total_bytes) + ') have verified copies elsewhere') +
      (r.damaged_covered > 0 ? ' (' + NUM.format(r.damaged_covered) + ' unreadable locally — cloud placeholders or damage — but verified elsewhere)' : '');
    apCollect.textContent = 'Add folder to Collector';
    apCollect.classList.remove('hidden');
    // bound to this report's folder and size
    apCollect.onclick = () => { collectorAdd(path, r.total_bytes, true, false, { copies: [] }); apCollect.textContent = 'Added to Collector ✓'; };
  } else {
    apVerdict.className = 'unsafe';
    const files = unverified > 0 || unscanned.length === 0
      ? NUM.format(unverified) + ' of ' + NUM.format(r.total) + ' files have no verified copy elsewhere' : '';
    apVerdict.textContent = '⚠ Not safe to delete — ' + [files, unknownFolders].filter(Boolean).join('; ') + '. Covered: ' +
      NUM.format(r.covered) + ' verified duplicates' +
      (r.damaged_covered > 0 ? ' + ' + NUM.format(r.damaged_covered) + ' unreadable locally (cloud placeholders or damage) but verified elsewhere' : '') + '.';
    auditSection('Folders no scan could read (or made since the scan) — rescan the location, then audit again', unscanned);
    auditSection('Added or changed since the scan — rescan the location, then audit again', changed);
    auditSection('Only exists here — move or copy these first', r.unique);
    auditSection('Same name elsewhere but DIFFERENT content — check before deleting', r.mismatched);
    auditSection('Its copy elsewhere is gone or unreadable now — rescan, then audit again', r.copy_gone);
    auditSection('Unreadable here and no healthy copy found anywhere', r.lost);
  }
  const safe = r.safe_paths || [];
  // The verdict counted every file; the option only kept dotfiles out of the collecting.
  if (r.left_out > 0) apVerdict.textContent += ' · ' + counted(r.left_out, 'dotfile') + ' left out of "Collect safe files"';
  if (safe.length) {
    const bytes = safe.reduce((s, pr) => s + pr[1], 0);
    apCollectSafe.textContent = 'Collect ' + counted(safe.length, 'safe file') + ' (' + human(bytes) + ')';
    apCollectSafe.classList.remove('hidden');
    apCollectSafe.onclick = () => {
      for (const pr of safe) collectorAdd(pr[0], pr[1], false, true, { copies: [] });
      updateCollector();
      apCollectSafe.textContent = 'Added ' + NUM.format(safe.length) + ' ✓';
    };
  }
  apProg.textContent = 'checked ' + NUM.format(checked) + ' files in ' + (r.elapsed_ms / 1000).toFixed(1) + ' s';
}

async function runAudit(path) {
  if (auditBusy) auditStale++;
  const mine = ++auditSeq;
  lastAuditPath = path;
  auditPanel.classList.add('open');
  NAMES.put($('apPath'), path);
  $('apPath').title = shown(path);
  apVerdict.textContent = '';
  apVerdict.className = '';
  apList.replaceChildren();
  for (const b of [apCollect, apCollectSafe]) { b.classList.add('hidden'); b.onclick = null; }
  apCancel.classList.remove('hidden');
  apProg.textContent = 'listing files and finding candidates…';
  auditBusy = true;
  let report = null, error = null;
  try { report = await call('audit_folder', { path, ignoreDotfiles: $('apDots').checked }); } catch (e) { error = errText(e); }
  if (mine !== auditSeq) {        // a newer audit took the panel; this answer is set aside
    auditStale = Math.max(0, auditStale - 1);
    return;
  }
  if (error !== null) {
    apVerdict.className = 'unsafe';
    apVerdict.textContent = error;
    apProg.textContent = '';
  } else {
    showAuditReport(path, report);
  }
  auditBusy = false;
  auditStale = 0;
  apCancel.classList.add('hidden');
}

on('audit-progress', (p) => {
  if (!auditBusy || auditStale > 0) return;
  apProg.textContent = 'verifying ' + NUM.format(p.done) + ' / ' + NUM.format(p.total) + ' files… (reading full contents — big folders take a while)';
});
apCancel.addEventListener('click', () => { call('audit_cancel').catch(() => {}); });
$('apClose').addEventListener('click', () => {
  if (auditBusy) call('audit_cancel').catch(() => {});
  auditPanel.classList.remove('open');
});
$('apDots').addEventListener('change', () => { if (lastAuditPath !== null && !auditBusy) runAudit(lastAuditPath); });
onMenuAction('audit', runAudit);
