// ---- Elevation, helper and update banners ----
import { $, call, el, errText, fmt, IS_LINUX } from './page.js';

const STARTUP_DELAY_BASE_MS = 8000;
const STARTUP_DELAY_JITTER_MS = 60000;
const POLL_INTERVAL_BASE_MS = 21600000;
const POLL_INTERVAL_JITTER_MS = 1800000;
let pendingUpdate = null;
let installing = false;
let updateDeferred = false;

function jitteredUp(base, jitter) { return base + Math.floor(Math.random() * jitter); }
function jittered(base, jitter) { return base + Math.floor((2 * Math.random() - 1) * jitter); }

export function showElevBanner() {
  const banner = $('elevBanner'), text = $('elevText'), enable = $('enableHelper');
  banner.classList.remove('hidden');
  enable.addEventListener('click', async () => {
    enable.disabled = true;
    text.textContent = 'Waiting for ' + (IS_LINUX ? 'administrator' : 'Windows') + ' approval, then starting the helper…';
    try {
      await call('helper_install');
      text.textContent = (IS_LINUX ? 'Helper on' : 'Fast scans enabled') + ' — restarting Vorlisk to switch over…';
      await call('restart_app');
    } catch (e) {
      text.textContent = (IS_LINUX ? 'Could not turn on the helper: ' : 'Could not enable fast scans: ') + errText(e);
      enable.disabled = false;
    }
  });
  // the program exits once the elevated one starts; an answer is its failure
  $('relaunch').addEventListener('click', () => {
    call('relaunch_elevated').catch((e) => {
      const why = errText(e);
      text.textContent = why.charAt(0).toUpperCase() + why.slice(1);
    });
  });
}

// On Linux the helper brings what this machine's locations allow: live
// updates for its local file systems, and fast scans only where it can read
// the volume itself (ext2/3/4, or a mapped NTFS drive).
export function describeHelper(rows) {
  if (!IS_LINUX) return;
  const local = rows.filter((r) => !r.remote);
  const fast = local.filter((r) => r.ntfs || /^ext[234]$/.test(r.fs || '')).map((r) => r.root);
  const names = (roots) => (roots.length <= 3 ? roots : roots.slice(0, 3)).join(', ') +
    (roots.length > 3 ? ' and ' + fmt(roots.length - 3) + ' more' : '');
  // As the cards say (◐ checked every N s): without the helper a location is
  // checked at intervals, not followed live.
  let offer = 'Vorlisk runs without administrator rights: scans walk folder by folder, and each location is ' +
    'checked for changes every few seconds instead of followed live. ';
  offer += 'The helper, turned on once with one administrator approval, ';
  offer += local.length ? 'keeps ' + names(local.map((r) => r.root)) + ' live' : 'keeps the folders you add live';
  offer += fast.length
    ? ' and scans ' + names(fast) + ' fast, reading the volume in one pass.'
    : '; fast scans need a volume it can read in one pass (ext2/3/4 or NTFS), and this machine has none.';
  $('elevText').textContent = offer;
}

const updateBtn = $('updateBtn'), updateMeta = $('updateMeta');
const updateNow = $('updateNow'), updateLater = $('updateLater');

async function doCheckUpdate(quiet) {
  if (installing) return;
  if (!quiet) {
    updateBtn.disabled = true;
    updateMeta.textContent = 'Checking…';
  }
  try {
    const info = await call('check_update');
    if (info) {
      pendingUpdate = info.version;
      updateMeta.replaceChildren(el('span', 'avail', 'v' + info.version + ' available'),
        document.createTextNode(' (you have v' + info.current + ')'));
      updateBtn.textContent = 'Update to v' + info.version + ' & restart';
      $('cogBtn').classList.add('has-update');
      if (!updateDeferred) {
        $('updateBannerText').textContent = 'Vorlisk ' + info.version + ' is available — you have ' + info.current + '.';
        updateNow.textContent = 'Restart & Install';
        updateNow.disabled = false;
        updateLater.disabled = false;
        $('updateBanner').classList.remove('hidden');
      }
    } else if (!quiet) {
      updateMeta.textContent = 'You’re on the latest version.';
    }
  } catch (e) {
    if (!quiet) updateMeta.textContent = 'Could not check: ' + errText(e);
  }
  updateBtn.disabled = false;
}

async function runInstall(report) {
  installing = true;
  updateBtn.disabled = updateNow.disabled = updateLater.disabled = true;
  report('Downloading Vorlisk ' + pendingUpdate + '…');
  try {
    await call('install_update');
  } catch (e) {
    installing = false;
    updateBtn.disabled = updateNow.disabled = updateLater.disabled = false;
    report('Update failed: ' + errText(e));
  }
}

updateNow.addEventListener('click', () => runInstall((t) => { $('updateBannerText').textContent = t; }));
updateLater.addEventListener('click', () => { updateDeferred = true; $('updateBanner').classList.add('hidden'); });
updateBtn.addEventListener('click', () => {
  if (pendingUpdate === null) doCheckUpdate(false);
  else runInstall((t) => { updateMeta.textContent = t; });
});

function schedulePoll() {
  setTimeout(async () => {
    updateDeferred = false;
    await doCheckUpdate(true);
    schedulePoll();
  }, jittered(POLL_INTERVAL_BASE_MS, POLL_INTERVAL_JITTER_MS));
}
setTimeout(() => doCheckUpdate(true), jitteredUp(STARTUP_DELAY_BASE_MS, STARTUP_DELAY_JITTER_MS));
schedulePoll();
