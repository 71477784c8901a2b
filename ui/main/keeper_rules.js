// ---- Keeper rules ----
import { dupeList, identityOf, rowsToTick, updateCollectAllLabel } from './duplicates.js';
import { $, call, el, indexedVols, nameEl, placePanel, SEP, shown, volRoots } from './page.js';

let keeperRules = { priority: [], tiebreak: 'newest' };
const keeperPanel = $('keeperPanel'), kpTiebreak = $('kpTiebreak'), keeperBtn = $('keeperBtn'), ruleBtn = $('dupeRuleAll');
let ruleMsgTimer = null;

function keeperOrder() {
  const ids = indexedVols().sort((a, b) => a - b);
  const roots = ids.map((id) => volRoots[id]);
  const out = [], used = new Set();
  for (const p of keeperRules.priority) {
    const i = roots.findIndex((r, k) => !used.has(k) && r.toLowerCase() === String(p).toLowerCase());
    if (i >= 0) { used.add(i); out.push(p); }
  }
  roots.forEach((r, k) => { if (!used.has(k)) out.push(r); });
  return out;
}

function saveKeeperRules(order) {
  keeperRules = { priority: order.slice(), tiebreak: kpTiebreak.value };
  call('set_keeper_rules', { priority: keeperRules.priority, tiebreak: keeperRules.tiebreak }).catch(() => {});
  updateRuleBtn();
}

function renderKeeperPanel() {
  kpTiebreak.value = ['newest', 'oldest', 'shortest'].includes(keeperRules.tiebreak) ? keeperRules.tiebreak : 'newest';
  const order = keeperOrder();
  const list = $('kpList');
  if (!order.length) { list.replaceChildren(el('div', 'kpRow', 'Scan a drive or share first.')); return; }
  list.replaceChildren(...order.map((root, i) => {
    const row = el('div', 'kpRow');
    const rt = nameEl('span', 'rt', root);
    rt.title = i === 0 ? 'Top priority — copies here survive' : shown(root);
    const up = el('button', 'plain', '↑'), down = el('button', 'plain', '↓');
    up.disabled = i === 0;
    down.disabled = i === order.length - 1;
    const move = (d) => {
      const o = keeperOrder();
      const j = i + d;
      if (j < 0 || j >= o.length) return;
      [o[i], o[j]] = [o[j], o[i]];
      saveKeeperRules(o);
      renderKeeperPanel();
    };
    up.addEventListener('click', () => move(-1));
    down.addEventListener('click', () => move(1));
    row.append(el('span', 'rk', (i + 1) + '.'), rt, up, down);
    return row;
  }));
}

function locRank(path, order) {
  const p = path.toLowerCase();
  for (let i = 0; i < order.length; i++) {
    const r = String(order[i]).toLowerCase();
    if (p.startsWith(r) && (r.endsWith(SEP) || p.charAt(r.length) === SEP)) return i;
  }
  return order.length;
}

// The rule ticks only copies that verification found identical to another
// copy of the group, and keeps the best-ranked copy of each set of identical
// copies: a copy that is not known to have a twin (not verified, "◆ unique",
// failed, app-managed, in the Trash) is never ticked and never the keeper, so collecting what
// the rule ticked never takes the last copy of a file. Rows of the keeper's own
// file (its hard links, its path through a second mount) are never ticked, and
// another file seen at several paths is ticked once.
function applyRuleToGroup(ge) {
  const rows = Array.from(ge._body.querySelectorAll('.dgfile'));
  const cbOf = (r) => r.querySelector('input[type=checkbox]');
  const sets = new Map();   // hash -> eligible rows of that content
  for (const r of rows) {
    if (r.dataset.err || r.dataset.managed || r.dataset.trash || !r.dataset.hash) continue;
    if (!sets.has(r.dataset.hash)) sets.set(r.dataset.hash, []);
    sets.get(r.dataset.hash).push(r);
  }
  const order = keeperOrder();
  const tb = keeperRules.tiebreak || 'newest';
  const tick = new Set();
  for (const set of sets.values()) {
    if (new Set(set.map(identityOf)).size < 2) continue;
    let keeper = set[0], kr = locRank(keeper.dataset.path, order);
    for (const r of set.slice(1)) {
      const rank = locRank(r.dataset.path, order);
      let better = rank < kr;
      if (rank === kr) {
        if (tb === 'newest') better = r._file.mtime_ms > keeper._file.mtime_ms;
        else if (tb === 'oldest') better = r._file.mtime_ms < keeper._file.mtime_ms;
        else better = r.dataset.path.length < keeper.dataset.path.length;
      }
      if (better) { keeper = r; kr = rank; }
    }
    for (const r of rowsToTick(set, keeper)) tick.add(r);
  }
  for (const r of rows) cbOf(r).checked = tick.has(r);
  updateCollectAllLabel();
  return tick.size;
}

function updateRuleBtn() {
  if (!keeperRules.priority.length) {
    ruleBtn.title = 'No keeper priority set yet — clicking opens "keeper rules" so you can order your locations first.';
    return;
  }
  const o = keeperOrder().map(shown);
  ruleBtn.title = 'The rule: keep the copy in ' + (o[0] || '') + (o.length > 1 ? ' (then ' + o.slice(1).join(', ') + ')' : '') +
    '; same location → keep ' + (keeperRules.tiebreak || 'newest') + '. Damaged/unverified copies are never kept and never auto-selected. Change via "keeper rules".';
}

function setKeeperOpen(open) {
  keeperPanel.classList.toggle('open', open);
  keeperBtn.classList.toggle('on', open);
  placePanel(keeperPanel);
  if (open) renderKeeperPanel();
}
keeperBtn.addEventListener('click', () => setKeeperOpen(!keeperPanel.classList.contains('open')));
$('kpClose').addEventListener('click', () => setKeeperOpen(false));
kpTiebreak.addEventListener('change', () => { saveKeeperRules(keeperOrder()); renderKeeperPanel(); });
ruleBtn.addEventListener('click', () => {
  if (!keeperRules.priority.length) { setKeeperOpen(true); return; }
  let files = 0, groups = 0;
  for (const g of dupeList.querySelectorAll('.dgroup')) { const n = applyRuleToGroup(g); files += n; if (n) groups++; }
  const o = keeperOrder();
  clearTimeout(ruleMsgTimer);
  ruleBtn.textContent = 'Selected ' + files + ' in ' + groups + ' groups (keeping ' + (o.length ? shown(o[0]) : 'top location') + ') ✓';
  ruleMsgTimer = setTimeout(() => { ruleBtn.textContent = 'Select by rule'; }, 2500);
  updateRuleBtn();
});
export function loadKeeperRules() {
  return call('get_keeper_rules').then((r) => {
  const pr = Array.isArray(r) ? r[0] : null, tb = Array.isArray(r) ? r[1] : null;
  keeperRules = { priority: Array.isArray(pr) ? pr.map(String) : [], tiebreak: tb ? String(tb) : 'newest' };
  updateRuleBtn();
  }).catch(() => { updateRuleBtn(); });
}
