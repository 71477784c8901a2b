// ---- Start-up ----
import { describeHelper, showElevBanner } from './banners.js';
import {
  applyStats, buildAddCard, isDriveRoot, locLabel, makeCard, refreshVols, scanActionFor, scanDrive,
  scanPath,
} from './cards.js';
import { renderExcludes } from './folder_filters.js';
import { loadKeeperRules } from './keeper_rules.js';
import { $, applyPlatformWords, call, cardsByRoot, footLeft } from './page.js';
import { buildHead } from './results.js';
import { loadLaunchAtLogin } from './session.js';
// The map of the Disk Space tab draws itself: nothing else imports it.
import './maps.js';

async function init() {
  const info = await call('platform_info');
  applyPlatformWords(info);
  $('footVersion').textContent = 'Vorlisk ' + info.version;
  const elevated = await call('is_elevated');
  let helper = false;
  if (!elevated) {
    try { helper = await call('helper_running'); } catch (e) { helper = false; }
  }
  if (!elevated && !helper) showElevBanner();
  const vols = await refreshVols();
  describeHelper(vols);
  window.addEventListener('focus', () => { refreshVols().catch(() => {}); });
  for (const row of vols) {
    if (row.remote) continue;
    const rec = makeCard(row.root, row.label, locLabel(row.root));
    rec.titleEl.textContent = row.label;
    rec.action = scanActionFor(row.root, rec);
  }
  buildAddCard(vols);
  renderExcludes(await call('list_excludes'));
  const indexed = await call('list_indexed');
  for (const s of indexed) applyStats(s);
  const caches = await call('has_caches');
  if (caches && !indexed.length) footLeft.textContent = 'Restoring cached indexes...';
  if (!caches && !indexed.length) {
    const pick = vols.find((r) => r.ntfs) || vols.find((r) => !r.remote) || vols[0];
    const rec = pick && cardsByRoot.get(pick.root);
    if (rec) {
      if (isDriveRoot(pick.root)) scanDrive(pick.root[0], rec, 'First run — scanning automatically...');
      else scanPath(pick.root, rec, 'First run — scanning automatically...');
    }
  }
}

buildHead();
// the keeper rules and the launch-at-login choice load once the start-up
// sequence has asked its questions
init().finally(() => { loadKeeperRules(); loadLaunchAtLogin(); });
