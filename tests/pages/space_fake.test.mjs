// The Disk Space tab against a fake back end on a paused clock: navigation,
// crumbs, the typed path, the listing's pseudo rows, stale and superseded
// listings, the treemap and sunburst drawings and their hit tests, the reclaim
// filter and the results map.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, screenshot } from './harness.mjs';
import { FakeSession, calls } from './fake_page.mjs';
import { arcPoint, hubPoint, tilePoint } from './map_points.mjs';

// A small location /data (vol 1) served from one node table; list_dir and
// dir_tree answer as the back end shapes them.
const TREE = `() => {
  const N = {
    5: { name: '/data', dir: true, kids: [10, 11, 12, 13] },
    10: { name: 'photos', dir: true, kids: [20, 21, 22], mtime: 1772000000000 },
    11: { name: 'music', dir: true, kids: [23], mtime: 1700000000000 },
    12: { name: 'big.iso', size: 1000, mtime: 1600000000000 },
    13: { name: 'empty.txt', size: 0 },
    20: { name: '2024', dir: true, kids: [24], mtime: 1772000000000 },
    21: { name: 'a.jpg', size: 2000, mtime: 1772000000000 },
    22: { name: 'b.jpg', size: 600, mtime: 1772000000000 },
    23: { name: 'song.flac', size: 3000, mtime: 1700000000000 },
    24: { name: 'c.raw', size: 3400, mtime: 1772000000000 },
  };
  for (let i = 0; i < 100; i++) { N[1000 + i] = { name: 'f' + String(i).padStart(3, '0'), size: 1000 + i }; }
  N[30] = { name: 'many', dir: true, kids: Array.from({ length: 100 }, (_, i) => 1000 + i) };
  N[5].kids.push(30);
  const size = (f) => N[f].dir ? N[f].kids.reduce((s, k) => s + size(k), 0) : N[f].size;
  const parent = {};
  for (const [f, n] of Object.entries(N)) for (const k of n.kids || []) parent[k] = Number(f);
  const path = (f) => f === 5 ? '/data' : path(parent[f]) + '/' + N[f].name;
  const crumbs = (f) => (f === 5 ? [] : crumbs(parent[f])).concat([{ frn: f, name: f === 5 ? '/data' : N[f].name }]);
  const item = (f) => ({ frn: f, name: N[f].name, is_dir: !!N[f].dir, size: size(f), mtime_ms: N[f].mtime || 0 });
  const kids = (f) => (N[f].kids || []).map(item).filter((i) => i.size > 0 || !i.is_dir).sort((a, b) => b.size - a.size || (a.name < b.name ? -1 : 1));
  const filtered = (a) => a.olderDays || a.youngerDays || a.minBytes;
  const node = (f, depth, per) => {
    const all = kids(f).filter((k) => k.size > 0);
    const kept = all.slice(0, per);
    return Object.assign(item(f), { truncated: all.slice(per).reduce((s, k) => s + k.size, 0),
                                    children: depth > 0 ? kept.map((k) => node(k.frn, depth - 1, per)) : [] });
  };
  window.__cap = window.__cap === undefined ? 200000 : window.__cap;
  return {
    __N: N,
    list_volumes: () => [{ root: '/', label: '/', fs: 'ext4', ntfs: false, remote: false, unc: null, capacity: 1000, free: 500 }],
    list_indexed: () => [{ vol: 1, root: '/data', files: 90, dirs: 10, total_bytes: 4096, elapsed_ms: 50, method: 'WALK', live: false, restored: false }],
    set_space_gen: () => null,
    list_dir: (a) => {
      const f = a.frn === null || a.frn === undefined ? 5 : a.frn;
      const root = f === 5 && !filtered(a);
      return { vol: a.vol, frn: f, path: path(f), total: size(f), items: kids(f), truncated: false, crumbs: crumbs(f),
               capacity: root ? window.__cap : null, free: root ? 15000 : null, used: root ? window.__used : null };
    },
    dir_tree: (a) => { const t = node(a.frn === null || a.frn === undefined ? 5 : a.frn, a.depth, a.perNode); t.name = path(t.frn); t.mtime_ms = 0; return t; },
    locate_path: (a) => {
      const p = a.path.replace(/\\/+$/, '');
      if (p === '/data') return [1, null];
      for (const f of Object.keys(N)) if (path(Number(f)) === p) return [1, Number(f)];
      throw 'folder not found in the index — it may have been deleted or moved';
    },
    // the largest files below the folder asked for (the whole location without one)
    top_files: (a) => {
      const below = (f) => N[f].dir ? N[f].kids.flatMap(below) : [f];
      return below(a.frn === undefined ? 5 : a.frn).filter((f) => N[f].size > 0).sort((x, y) => N[y].size - N[x].size)
        .slice(0, a.count).map((f) => ({ path: path(f), is_dir: false, size: N[f].size, mtime_ms: 0 }));
    },
  };
}`;

let browser, session;
test.before(async () => { browser = await launchBrowser(); session = new FakeSession(browser); });
test.after(async () => { await session.close(); await browser.close(); });

const open = (handlers = TREE, opts = {}) => session.open('index.html', { handlers, ...opts });
async function settle(p, ms = 50) { await p.clock.runFor(ms); }
async function toSpace(p) { await p.click('.tab[data-view="space"]'); await settle(p, 400); }
const rows = (p) => p.$$eval('#children .row', (rs) => rs.map((r) => [r.querySelector('.nm').textContent, r.dataset.path || null, r.querySelector('.sz').textContent, r.querySelector('.pc').textContent]));
const crumbs = (p) => p.$$eval('#crumbs > span', (cs) => cs.map((c) => c.textContent));

// As df: the blocks kept for root are neither used nor free, so the map is of
// used + free, and only the hover text names the rest.
test('root listing of a disk with blocks kept for root: used and free as df has them', async () => {
  const p = await open(`() => { window.__used = 165000; return (${TREE})(); }`);
  await toSpace(p);
  const pc = (n) => (n / 180000 * 100).toFixed(1) + '%';
  const r = await rows(p);
  assert.deepEqual(r.slice(-2), [
    ['🟩 Free space (8%)', null, human(15000), pc(15000)],
    ['⬛ System & hidden space', null, human(50050), pc(50050)],
  ]);
  assert.deepEqual(r[0], ['📁 many', '/data/many', human(104950), pc(104950)]);
  assert.equal(await p.textContent('#spaceMeta'), human(165000) + ' used · ' + human(15000) + ' free of ' + human(200000));
  assert.equal(await p.getAttribute('#spaceMeta', 'title'), human(20000) + ' kept for the system (root): neither used nor free');
  await screenshot(p, 'space-root-kept-for-root');
});

test('root listing: free and overhead rows, crumbs, click, crumbs and Backspace navigate', async () => {
  const p = await open();
  await toSpace(p);
  const first = (await calls(p, 'list_dir'))[0].args;
  assert.equal(first.frn, null);
  assert.equal(first.byAge, false);
  assert.ok(first.gen > 1700000000000, 'generation starts from the clock');
  assert.deepEqual(await crumbs(p), ['/data']);
  assert.equal(await p.isDisabled('#upBtn'), true);
  const r = await rows(p);
  const pc = (n) => (n / 200000 * 100).toFixed(1) + '%';
  assert.deepEqual(r, [
    ['📁 many', '/data/many', human(104950), pc(104950)],
    ['📁 photos', '/data/photos', human(6000), pc(6000)],
    ['📁 music', '/data/music', human(3000), pc(3000)],
    ['📄 big.iso', '/data/big.iso', human(1000), pc(1000)],
    ['📄 empty.txt', '/data/empty.txt', '0 B', '0.0%'],
    ['🟩 Free space (8%)', null, human(15000), pc(15000)],
    ['⬛ System & hidden space', null, human(70050), pc(70050)],
  ]);
  assert.match(await p.getAttribute('#children .row:nth-child(7)', 'title'), /^Space used by files Vorlisk was not allowed to read/);
  assert.equal(await p.textContent('#spaceMeta'), human(185000) + ' used · ' + human(15000) + ' free of ' + human(200000));
  assert.equal(await p.$eval('#spaceMeta span', (s) => s.style.color), 'rgb(224, 96, 96)');
  await p.click('#children .row.dir >> text=photos');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  await p.click('#children .row.dir >> text=2024');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos', '/', '2024']);
  await p.keyboard.press('Backspace');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  await p.click('#crumbs .crumb >> text=/data');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data']);
  // Backspace typed in the go-to box edits the text only
  await p.fill('#gotoInput', '/data/photos/2024x');
  await p.press('#gotoInput', 'Backspace');
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data']);
  await p.press('#gotoInput', 'Enter');
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos', '/', '2024']);
  await p.fill('#gotoInput', '/nowhere');
  await p.press('#gotoInput', 'Enter');
  await settle(p);
  assert.equal(await p.getAttribute('#gotoInput', 'class'), 'bad');
  assert.equal(await p.getAttribute('#gotoInput', 'title'), 'folder not found in the index — it may have been deleted or moved');
  await settle(p, 2100);
  assert.equal(await p.getAttribute('#gotoInput', 'class'), '');
  assert.deepEqual(session.errors, []);
});

// human() of the page, for expectations
function human(b) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = b, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? String(v) : v.toFixed(1)) + ' ' + units[u];
}

test('treemap: a click on a drawn folder tile opens it; 100 children make 40 tiles and "(60 more)"; no menu on it', async () => {
  const p = await open();
  await toSpace(p);
  const tileNames = await p.evaluate(() => tiles.map((t) => t.item.name));
  assert.deepEqual(tileNames.slice(0, 3), ['many', 'System & hidden space', 'Free space (8%)']);
  assert.ok(!tileNames.includes('empty.txt'), 'size 0 gets no tile');
  const [x, y] = await tilePoint(p, 'photos');
  await p.mouse.click(x, y);
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  await p.keyboard.press('Backspace');
  await settle(p, 400);
  await p.mouse.click(...(await tilePoint(p, 'many')));
  await settle(p, 400);
  const t = await p.evaluate(() => tiles.map((x) => [x.item.name, x.color]));
  assert.equal(t.length, 41);
  assert.deepEqual(t[40], ['(60 more)', 'hsl(220,5%,24%)']);
  await p.evaluate(() => { window.__menus = []; openCtxMenu = (...a) => window.__menus.push(a); });
  await p.mouse.click(...(await tilePoint(p, '(60 more)')), { button: 'right' });
  await p.mouse.click(...(await tilePoint(p, 'f099')), { button: 'right' });
  assert.deepEqual(await p.evaluate(() => window.__menus.map((m) => m.slice(2))), [['/data/many/f099', false, 1099]]);
  // the list holds every child in order (the rows past a screenful follow the
  // animation); a newer listing drops the rows still to come of the old one
  const names = () => p.$$eval('#children .row .nm', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(await names(), Array.from({ length: 100 }, (_, i) => '📄 f' + String(99 - i).padStart(3, '0')));
  await p.keyboard.press('Backspace');
  await settle(p, 400);
  const rootRows = await names();
  await p.mouse.click(...(await tilePoint(p, 'many')));
  await settle(p, 20);
  await p.keyboard.press('Backspace');
  await settle(p, 400);
  assert.deepEqual(await names(), rootRows);
  // the canvas holds the CSS size in device pixels
  assert.deepEqual(await p.evaluate(() => [$('treemap').width, parseInt($('treemap').style.width, 10)]).then(([a, b]) => a === b), true);
  assert.deepEqual(session.errors, []);
});

test('sunburst: arcs open folders, the hub goes up, hover dims off-path arcs, free wedge does nothing', async () => {
  const p = await open(TREE, { storage: { vlSpaceView: 'sunburst' } });
  await toSpace(p);
  const tree = (await calls(p, 'dir_tree')).at(-1).args;
  assert.deepEqual([tree.frn, tree.depth, tree.perNode, tree.byAge], [5, 3, 24, false]);
  assert.equal(tree.gen, (await calls(p, 'list_dir')).at(-1).args.gen, 'dir_tree carries the generation without raising it');
  const keys = await p.evaluate(() => sbArcs.map((a) => a.key));
  assert.deepEqual(keys.slice(-2), ['free', 'ovh']);
  await p.mouse.click(...(await arcPoint(p, 'Free space (8%)')));
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data']);
  // hub at the root does nothing
  const hub = await hubPoint(p);
  await p.mouse.click(...hub);
  await settle(p, 400);
  assert.equal((await calls(p, 'list_dir')).length, 1);
  // a ring-1 arc: the 2024 folder inside photos
  await p.mouse.move(...(await arcPoint(p, '2024')));
  assert.equal(await p.getAttribute('#treemap', 'title'), '/data/photos/2024 — ' + human(3400));
  assert.equal(await p.evaluate(() => sbHoverKey), 'f20');
  await p.mouse.click(...(await arcPoint(p, '2024')));
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos', '/', '2024']);
  await p.mouse.click(...hub);
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  assert.deepEqual(session.errors, []);
});

test('sunburst paint: every arc in its colour, outlines between neighbours of one colour, dimmed arcs off the hover path', async () => {
  const p = await open(TREE, { storage: { vlSpaceView: 'sunburst' } });
  await toSpace(p);
  const probe = (hoverName) => p.evaluate((hoverName) => {
    const ctx = $('treemap').getContext('2d');
    const pixel = (x, y) => Array.from(ctx.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
    const scratch = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgb = (css) => { scratch.fillStyle = css; scratch.fillRect(0, 0, 1, 1); return Array.from(scratch.getImageData(0, 0, 1, 1).data.slice(0, 3)); };
    const at = (a, t) => { const m = a.a0 + (a.a1 - a.a0) * t, r = (a.r0 + a.r1) / 2; return [sbGeom.cx + Math.cos(m) * r, sbGeom.cy + Math.sin(m) * r]; };
    const hover = hoverName ? sbArcs.find((a) => a.name === hoverName) : null;
    if (hover) sbRepaint(hover);
    const bg = rgb(BG);
    return {
      bg,
      // arcs at least 6 px wide and high, so their middle pixel is all fill
      // (the pseudo wedges carry their name there)
      arcs: sbArcs.filter((a) => !a.pseudo && (a.a1 - a.a0) * (a.r0 + a.r1) / 2 >= 6 && a.r1 - a.r0 >= 6)
        .map((a) => ({ name: a.name, lit: onHoverPath(a, hover), want: rgb(sbArcFill(a)), got: pixel(...at(a, 0.5)) })),
      // the edge shared by a.jpg and b.jpg, two files of one colour side by side
      // (the darkest pixel across it)
      seam: (() => {
        const a = sbArcs.find((x) => x.name === 'a.jpg'), r = (a.r0 + a.r1) / 2;
        const x = sbGeom.cx + Math.cos(a.a1) * r, y = sbGeom.cy + Math.sin(a.a1) * r, nx = -Math.sin(a.a1), ny = Math.cos(a.a1);
        const across = [-2, -1, 0, 1, 2].map((d) => pixel(x + nx * d, y + ny * d));
        return across.reduce((m, c) => (c[0] + c[1] + c[2] < m[0] + m[1] + m[2] ? c : m));
      })(),
      fileColour: rgb(sbArcFill(sbArcs.find((x) => x.name === 'a.jpg'))),
      same: sbArcFill(sbArcs.find((x) => x.name === 'a.jpg')) === sbArcFill(sbArcs.find((x) => x.name === 'b.jpg')),
    };
  }, hoverName);
  const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
  const settled = await probe(null);
  assert.ok(settled.same, 'the fixture has two neighbours of one colour');
  for (const a of settled.arcs) assert.ok(near(a.got, a.want, 2), a.name + ': ' + a.got + ' vs ' + a.want);
  assert.ok(settled.seam.every((v, i) => v < (settled.bg[i] + settled.fileColour[i]) / 2), 'outline between a.jpg and b.jpg: ' + settled.seam);
  // two hovers one after the other: each lights its own path only
  for (const [name, lit] of [['2024', ['2024', 'c.raw', 'photos']], ['music', ['music', 'song.flac']]]) {
    const hovered = await probe(name);
    const dim = (c) => c.map((v, i) => 0.22 * v + 0.78 * hovered.bg[i]);
    for (const a of hovered.arcs) {
      assert.ok(near(a.got, a.lit ? a.want : dim(a.want), 3), name + ' hovered, ' + a.name + (a.lit ? ' lit' : ' dimmed') + ': ' + a.got);
    }
    assert.deepEqual(hovered.arcs.filter((a) => a.lit).map((a) => a.name).sort(), lit);
    // a.jpg and b.jpg are dimmed: their outline is the background at 0.22
    // over the dimmed wedges, a faint line nearer the wedges than the background
    const edge = settled.fileColour.map((v, i) => 0.22 * 0.78 * v + (1 - 0.22 * 0.78) * hovered.bg[i]);
    assert.ok(hovered.seam.every((v, i) => v > (hovered.bg[i] + edge[i]) / 2), name + ' hovered, dimmed outline: ' + hovered.seam + ' vs ' + edge);
  }
  assert.deepEqual(session.errors, []);
});

test('sunburst: a wheel left turning paints nothing into the layers of the wheel drawn after it', async () => {
  const p = await open(TREE, { storage: { vlSpaceView: 'sunburst' } });
  await toSpace(p);
  const probe = () => p.evaluate(() => {
    const ctx = $('treemap').getContext('2d');
    const scratch = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    const rgb = (css) => { scratch.fillStyle = css; scratch.fillRect(0, 0, 1, 1); return Array.from(scratch.getImageData(0, 0, 1, 1).data.slice(0, 3)); };
    const mid = (a) => { const m = (a.a0 + a.a1) / 2, r = (a.r0 + a.r1) / 2; return [Math.round(sbGeom.cx + Math.cos(m) * r), Math.round(sbGeom.cy + Math.sin(m) * r)]; };
    return sbArcs.filter((a) => !a.pseudo && (a.a1 - a.a0) * (a.r0 + a.r1) / 2 >= 6 && a.r1 - a.r0 >= 6)
      .map((a) => ({ name: a.name, want: rgb(sbArcFill(a)), got: Array.from(ctx.getImageData(...mid(a), 1, 1).data.slice(0, 3)) }));
  });
  // the root's wheel starts to turn and, before the browser is idle, the
  // wheel of photos is drawn at once in its place
  await p.evaluate(async () => {
    const photos = await vorlisk.invoke('dir_tree', { vol: 1, frn: 10, depth: 3, perNode: 24 });
    sbPrev = new Map();
    drawSunburst(true);
    sbTree = photos;
    drawSunburst(false);
  });
  await settle(p, 400);
  await p.evaluate(() => sbRepaint(null));
  const arcs = await probe();
  assert.deepEqual(arcs.map((a) => a.name).sort(), ['2024', 'a.jpg', 'c.raw'], 'the wheel of photos');
  for (const a of arcs) assert.ok(a.got.every((v, i) => Math.abs(v - a.want[i]) <= 2), a.name + ': ' + a.got + ' vs ' + a.want);
  assert.deepEqual(session.errors, []);
});

test('sunburst: a click asks for the new folder\'s tree with its listing, and the wheel draws from that reply', async () => {
  const p = await open(TREE, { storage: { vlSpaceView: 'sunburst' } });
  await toSpace(p);
  const treesOf = async (frn) => (await calls(p, 'dir_tree')).filter((c) => c.args.frn === frn);
  await p.evaluate(() => window.__fake.hold('list_dir'));
  await p.mouse.click(...(await arcPoint(p, 'photos')));
  await settle(p, 10);
  const early = await treesOf(10);
  assert.equal(early.length, 1, 'the tree is asked for while the listing is still coming');
  assert.equal(early[0].args.gen, (await calls(p, 'list_dir')).at(-1).args.gen);
  await p.evaluate(() => window.__fake.release('list_dir', 0, window.__fake.handlers.list_dir({ vol: 1, frn: 10 })));
  await settle(p, 400);
  assert.equal((await treesOf(10)).length, 1, 'no second request');
  assert.equal(await p.evaluate(() => sbTree.frn), 10);
  assert.deepEqual(await p.evaluate(() => sbArcs.map((a) => a.name)), ['2024', 'c.raw', 'a.jpg', 'b.jpg']);
  // the hub too; a listing that fails leaves the early tree unused
  const hub = await p.evaluate(() => { const r = $('treemap').getBoundingClientRect(); return [r.left + sbGeom.cx, r.top + sbGeom.cy]; });
  const before = (await treesOf(5)).length;
  await p.mouse.click(...hub);
  await settle(p, 10);
  assert.equal((await treesOf(5)).length, before + 1, 'the root tree is asked for at once');
  await p.evaluate(() => window.__fake.release('list_dir', 1, { error: 'volume not scanned' }));
  await settle(p, 400);
  assert.equal(await p.evaluate(() => sbTree.frn), 10, 'the wheel keeps the folder on screen');
  assert.deepEqual(await p.evaluate(() => navStack.map((e) => e.label)), ['/data', 'photos'], 'so does the trail');
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos']);
  assert.equal(await p.evaluate(() => upBtn.disabled), false);
  // Backspace asks for the tree at once as well, and goes up from the folder on screen
  const asked = (await treesOf(5)).length;
  await p.keyboard.press('Backspace');
  await settle(p, 10);
  assert.equal((await treesOf(5)).length, asked + 1, 'the tree is asked for with the listing');
  await p.evaluate(() => window.__fake.release('list_dir', 2, window.__fake.handlers.list_dir({ vol: 1, frn: 5 })));
  await settle(p, 400);
  assert.deepEqual(await p.evaluate(() => [currentListing.frn, sbTree.frn]), [5, 5]);
  assert.equal((await treesOf(5)).length, asked + 1, 'no second request');
  assert.deepEqual(await crumbs(p), ['/data']);
  await p.evaluate(() => window.__fake.unhold('list_dir'));
  assert.deepEqual(session.errors, []);
});

test('races: a late listing is dropped, superseded ones change nothing, a stale sunburst is never painted', async () => {
  const p = await open();
  await toSpace(p);
  await p.evaluate(() => window.__fake.hold('list_dir'));
  await p.click('#children .row.dir >> text=photos');
  await p.click('#children .row.dir >> text=music');
  await settle(p);
  const gens = (await calls(p, 'set_space_gen')).map((c) => c.args.gen);
  assert.ok(gens.at(-1) === gens.at(-2) + 1);
  // the second answers first; then the first arrives late, then a superseded one
  await p.evaluate(() => window.__fake.release('list_dir', 1, window.__fake.handlers.list_dir({ vol: 1, frn: 11 })));
  await settle(p);
  await p.evaluate(() => window.__fake.release('list_dir', 0, window.__fake.handlers.list_dir({ vol: 1, frn: 10 })));
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'music']);
  await p.click('#children .row >> text=song.flac').catch(() => {});
  await p.evaluate(() => { goUp(); });
  await p.evaluate(() => window.__fake.release('list_dir', 2, { error: 'superseded' }));
  await settle(p);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'music']);
  await p.evaluate(() => window.__fake.unhold('list_dir'));
  // sunburst chosen while its tree is still coming, then back to the treemap
  await p.evaluate(() => window.__fake.hold('dir_tree'));
  await p.click('#sbBtn');
  await p.click('#tmBtn');
  await settle(p, 300);
  await p.evaluate(() => window.__fake.release('dir_tree', 0, window.__fake.handlers.dir_tree({ vol: 1, frn: 11, depth: 3, perNode: 24 })));
  await settle(p, 300);
  assert.equal(await p.evaluate(() => sbRepaint), null, 'no sunburst painted');
  assert.ok(await p.evaluate(() => tiles.length > 0));
  // a sunburst fetch failing for another reason falls back to the treemap for good
  await p.evaluate(() => { window.__fake.unhold('dir_tree'); window.__fake.handlers.dir_tree = () => { throw 'volume not scanned'; }; });
  await p.click('#sbBtn');
  await settle(p, 300);
  assert.equal(await p.evaluate(() => [spaceView, localStorage.getItem('vlSpaceView')].join()), 'treemap,treemap');
  assert.deepEqual(session.errors, []);
});

test('animation: a navigation mid-way cancels the old frames and morphs from the last layout', async () => {
  const p = await open();
  await toSpace(p);
  await p.evaluate(() => {
    window.__frames = 0;
    const orig = window.requestAnimationFrame;
    window.requestAnimationFrame = (f) => orig((t) => { window.__frames++; f(t); });
  });
  await p.click('#children .row.dir >> text=photos');
  await p.clock.runFor(100);      // half-way through photos' morph
  await p.evaluate(() => navigate(5));
  await p.clock.runFor(30);
  const mid = await p.evaluate(() => window.__frames);
  await p.clock.runFor(600);
  const end = await p.evaluate(() => window.__frames);
  assert.ok(end - mid < 20, 'only one animation runs: ' + (end - mid) + ' frames after');
  assert.equal(await p.evaluate(() => animFrame), 0, 'it settled');
  // the settled frame shows the root's layout: sample the middle of the "many" tile
  const colour = await p.evaluate(() => {
    const t = tiles.find((x) => x.item.name === 'many');
    const d = $('treemap').getContext('2d').getImageData(Math.round((t.x + t.w / 2) * devicePixelRatio), Math.round((t.y + t.h / 2) * devicePixelRatio), 1, 1).data;
    const c = document.createElement('canvas').getContext('2d');
    c.fillStyle = t.color;
    c.fillRect(0, 0, 1, 1);
    return [t.color, Array.from(d.slice(0, 3)), Array.from(c.getImageData(0, 0, 1, 1).data.slice(0, 3))];
  });
  assert.equal(colour[0], 'hsl(208,45%,34%)');
  assert.deepEqual(colour[1], colour[2]);
});

test('reclaim filter: parameters, band text, debounce, colours switch to age, no free rows', async () => {
  const p = await open();
  await toSpace(p);
  const before = (await calls(p, 'list_dir')).length;
  await p.$eval('#ageMin', (e) => { e.value = '519'; e.dispatchEvent(new Event('input')); });
  await p.clock.runFor(100);
  await p.$eval('#ageMin', (e) => { e.value = '519'; e.dispatchEvent(new Event('input')); });
  assert.equal(await p.textContent('#ageSliderVal'), 'older than 30d');
  assert.equal((await calls(p, 'list_dir')).length, before);
  await settle(p, 200);
  const last = (await calls(p, 'list_dir')).at(-1).args;
  assert.deepEqual([last.olderDays, last.youngerDays, last.minBytes, last.byAge], [30, undefined, undefined, true]);
  assert.equal((await calls(p, 'list_dir')).length, before + 1, 'one request after the hand rests');
  assert.equal(await p.evaluate(() => colorMode), 'age');
  assert.ok(!(await rows(p)).some((r) => r[0].startsWith('🟩')));
  assert.match(await p.textContent('#reclaimMeta'), / reclaimable here$/);
  // ageMax dragged below ageMin pushes ageMin; equal handles at 500
  await p.$eval('#ageMax', (e) => { e.value = '500'; e.dispatchEvent(new Event('input')); });
  assert.equal(await p.inputValue('#ageMin'), '500');
  assert.equal(await p.textContent('#ageSliderVal'), '26d – 26d old');
  await p.$eval('#ageMin', (e) => { e.value = '0'; e.dispatchEvent(new Event('input')); });
  await p.$eval('#ageMax', (e) => { e.value = '40'; e.dispatchEvent(new Event('input')); });
  assert.equal(await p.textContent('#ageSliderVal'), 'any age');
  await p.selectOption('#reclaimSize', '1073741824');
  await settle(p, 300);
  const s = (await calls(p, 'list_dir')).at(-1).args;
  assert.deepEqual([s.olderDays, s.youngerDays, s.minBytes], [undefined, undefined, 1073741824]);
  assert.equal(await p.getAttribute('#reclaimBar', 'class'), 'active');
  assert.deepEqual(await p.evaluate(() => ['vlAgeMin', 'vlAgeMax', 'vlReclaimSize', 'vlColorMode'].map((k) => localStorage.getItem(k))), ['0', '40', '1073741824', 'age']);
  // a filtered listing that fails takes its "updating…" away again
  await p.evaluate(() => window.__fake.hold('list_dir'));
  await p.selectOption('#reclaimSize', '104857600');
  await settle(p, 300);
  assert.equal(await p.isVisible('#spaceBusy'), true);
  await p.evaluate(() => window.__fake.release('list_dir', 0, { error: 'volume not scanned' }));
  await settle(p, 50);
  assert.equal(await p.isVisible('#spaceBusy'), false);
  await p.evaluate(() => window.__fake.unhold('list_dir'));
});

test('results map: tree of the results, smaller items, cannot go above its root, exit returns to the location', async () => {
  const MAP = `() => Object.assign((${TREE})(), {
    search: () => ({ total: 3, bytes: 9000, elapsed_ms: 1, indexed: 100, sorted: true, roots: ['/data'] }),
    fetch_results: () => [],
    result_map: () => ({ files: 3, bytes: 9000, root: { frn: 10, name: 'photos', path: '/data/photos', is_dir: true, size: 9000, mtime_ms: 0, truncated: 500,
      children: [{ frn: 20, name: '2024', path: '/data/photos/2024', is_dir: true, size: 8000, mtime_ms: 0, truncated: 0,
                   children: [{ frn: 24, name: 'c.raw', path: '/data/photos/2024/c.raw', is_dir: false, size: 8000, mtime_ms: 0, truncated: 0, children: [] }] },
                 { frn: 21, name: 'a.jpg', path: '/data/photos/a.jpg', is_dir: false, size: 500, mtime_ms: 0, truncated: 0, children: [] }] } }),
  })`;
  const p = await open(MAP);
  await p.fill('#query', 'jpg');
  await settle(p, 400);
  await p.click('#mapBtn');
  await settle(p, 400);
  assert.equal(await p.evaluate(() => document.body.classList.contains('mapmode')), true);
  assert.deepEqual(await crumbs(p), ['/data/photos']);
  assert.equal(await p.textContent('#spaceMeta'), human(9000) + ' in matches · 3 files matching "jpg"');
  assert.deepEqual((await rows(p)).map((r) => r[0]), ['📁 2024', '📄 a.jpg', '📄 (smaller items)']);
  assert.equal((await rows(p))[2][1], null);
  assert.equal(await p.isVisible('#topBtn'), false);
  await p.click('#children .row.dir >> text=2024');
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data/photos', '/', '2024']);
  assert.equal((await calls(p, 'list_dir')).length, 1, 'the map needs no listing requests');
  await p.click('#exitMapBtn');
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data']);
  assert.equal(await p.evaluate(() => document.body.classList.contains('mapmode')), false);
  assert.deepEqual(session.errors, []);
});

test('the go-to box shows its whole placeholder at 1480 x 940', async () => {
  const p = await open();
  await toSpace(p);
  const [text, room] = await p.$eval('#gotoInput', (i) => {
    const cs = getComputedStyle(i);
    const c = document.createElement('canvas').getContext('2d');
    c.font = cs.fontSize + ' ' + cs.fontFamily;
    return [c.measureText(i.placeholder).width, i.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)];
  });
  assert.ok(text <= room, `placeholder needs ${text.toFixed(1)} px, the box has ${room.toFixed(1)} px`);
});

// A location whose top folder holds 100 folders of 100 files each.
const WIDE = `() => {
  const kids = (f) => f === 5
    ? Array.from({ length: 100 }, (_, i) => ({ frn: 100 + i, name: 'd' + String(i).padStart(3, '0'), is_dir: true, size: (200 - i) * 1000, mtime_ms: 0 }))
    : Array.from({ length: 100 }, (_, i) => ({ frn: f * 1000 + i, name: 'f' + String(i).padStart(3, '0'), is_dir: false, size: 1000 - i, mtime_ms: 0 }));
  return {
    list_volumes: () => [],
    list_indexed: () => [{ vol: 1, root: '/wide', files: 10000, dirs: 101, total_bytes: 1, elapsed_ms: 5, method: 'WALK', live: false, restored: false }],
    set_space_gen: () => null,
    list_dir: (a) => { const f = a.frn == null ? 5 : a.frn; const items = kids(f);
      return { vol: 1, frn: f, path: f === 5 ? '/wide' : '/wide/d' + String(f - 100).padStart(3, '0'), total: items.reduce((s, i) => s + i.size, 0), items, truncated: false,
               crumbs: f === 5 ? [{ frn: 5, name: '/wide' }] : [{ frn: 5, name: '/wide' }, { frn: f, name: 'd' + String(f - 100).padStart(3, '0') }], capacity: null, free: null }; },
  };
}`;

test('a new folder\'s list starts at the top; a fresh list of the same folder keeps its place', async () => {
  const p = await open(WIDE);
  await toSpace(p);
  const scrollTop = () => p.$eval('#children', (c) => c.scrollTop);
  await p.$eval('#children', (c) => { c.scrollTop = 1200; });
  assert.equal(await scrollTop(), 1200);
  // a folder far down the list: its own largest rows come first
  await p.click('#children .row.dir >> text=d060');
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/wide', '/', 'd060']);
  assert.equal(await scrollTop(), 0);
  assert.equal(await p.evaluate(() => { const r = $('children').getBoundingClientRect(), f = $('children').querySelector('.row').getBoundingClientRect(); return f.top >= r.top; }), true);
  // back up: the top folder's list starts at the top too
  await p.$eval('#children', (c) => { c.scrollTop = 900; });
  await p.keyboard.press('Backspace');
  await settle(p, 400);
  assert.equal(await scrollTop(), 0);
  // the same folder listed again (as after a delete) stays where it was
  await p.$eval('#children', (c) => { c.scrollTop = 1200; });
  await p.evaluate(() => navigate(currentFrn()));
  await settle(p, 400);
  assert.equal(await scrollTop(), 1200);
  assert.deepEqual(session.errors, []);
});

test('treemap labels are cut to the tile\'s width as drawn and never paint into the next tile', async () => {
  const long = 'W'.repeat(160) + '.bin';
  const p = await open(`() => ({
    list_volumes: () => [],
    list_indexed: () => [{ vol: 1, root: '/t', files: 2, dirs: 1, total_bytes: 2000, elapsed_ms: 5, method: 'WALK', live: false, restored: false }],
    set_space_gen: () => null,
    list_dir: (a) => ({ vol: 1, frn: 5, path: '/t', total: 2000, truncated: false, crumbs: [{ frn: 5, name: '/t' }], capacity: null, free: null,
      items: [{ frn: 10, name: ${JSON.stringify(long)}, is_dir: false, size: 1000, mtime_ms: 0 }, { frn: 11, name: 'iiii', is_dir: false, size: 1000, mtime_ms: 0 }] }),
  })`);
  await toSpace(p);
  const strip = await p.evaluate(() => {
    const ctx = $('treemap').getContext('2d');
    const [a, b] = tiles;
    const dpr = devicePixelRatio;
    const px = (x, y) => Array.from(ctx.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3)).join(',');
    // the gap between the tiles and the right tile's left columns, across the
    // height of the left tile's label: only the background and the right tile's fill
    const seen = new Set();
    for (let y = a.y + 4; y < a.y + 32; y++) for (let x = b.x - 1; x < b.x + 5; x++) seen.add(px(x, y));
    const scratch = document.createElement('canvas').getContext('2d');
    const rgb = (css) => { scratch.fillStyle = css; scratch.fillRect(0, 0, 1, 1); return Array.from(scratch.getImageData(0, 0, 1, 1).data.slice(0, 3)).join(','); };
    return { seen: Array.from(seen).sort(), want: [rgb(BG), rgb(b.color)].sort() };
  });
  assert.deepEqual(strip.seen, strip.want, 'the left tile\'s label stays inside it');
  const got = await p.evaluate(() => {
    const ctx = $('treemap').getContext('2d');
    ctx.font = '11px ' + FONT;
    const [a, b] = tiles;
    return { side: a.x + a.w <= b.x + 0.5 && Math.abs(a.y - b.y) < 0.5, labelW: ctx.measureText(a.label).width, room: a.w - 12, label: a.label,
             longer: ctx.measureText(a.label.slice(0, -1) + 'W…').width };
  });
  assert.ok(got.side, 'the two tiles lie side by side');
  assert.ok(got.label.endsWith('…') && got.labelW <= got.room, 'the label fits: ' + got.labelW + ' of ' + got.room);
  assert.ok(got.longer > got.room, 'one more character would not fit');
  await screenshot(p, 'space-treemap-long-label');
  assert.deepEqual(session.errors, []);
});

test('sunburst: a pointer that comes to rest while the wheel turns is lit once it settles', async () => {
  const p = await open(TREE, { storage: { vlSpaceView: 'sunburst' } });
  await toSpace(p);
  const at = await arcPoint(p, 'photos');
  await p.mouse.click(...at);
  await settle(p, 60);                       // the wheel of photos is turning
  assert.notEqual(await p.evaluate(() => animFrame), 0);
  await p.mouse.move(at[0] + 1, at[1] + 1);  // and the pointer comes to rest
  await settle(p, 400);
  const got = await p.evaluate(([x, y]) => {
    const r = $('treemap').getBoundingClientRect();
    const hit = sbHit(x - r.left, y - r.top);
    const ctx = $('treemap').getContext('2d');
    const pixel = (px, py) => Array.from(ctx.getImageData(Math.round(px), Math.round(py), 1, 1).data.slice(0, 3));
    const scratch = document.createElement('canvas').getContext('2d');
    const rgb = (css) => { scratch.fillStyle = css; scratch.fillRect(0, 0, 1, 1); return Array.from(scratch.getImageData(0, 0, 1, 1).data.slice(0, 3)); };
    const mid = (a) => { const m = (a.a0 + a.a1) / 2, rr = (a.r0 + a.r1) / 2; return [sbGeom.cx + Math.cos(m) * rr, sbGeom.cy + Math.sin(m) * rr]; };
    const bg = rgb(BG);
    return { key: hit && hit.key, hoverKey: sbHoverKey, title: $('treemap').title, arcs: sbArcs.filter((a) => (a.a1 - a.a0) * (a.r0 + a.r1) / 2 >= 6 && a.r1 - a.r0 >= 6)
      .map((a) => ({ name: a.name, lit: onHoverPath(a, hit), got: pixel(...mid(a)), want: rgb(sbArcFill(a)), bg })) };
  }, [at[0] + 1, at[1] + 1]);
  assert.ok(got.key, 'the pointer rests on an arc of the new wheel');
  assert.equal(got.hoverKey, got.key);
  assert.match(got.title, /^\/data\/photos\//);
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);
  assert.ok(got.arcs.some((a) => !a.lit), 'some arc is off the hover path');
  for (const a of got.arcs) {
    const want = a.lit ? a.want : a.want.map((v, i) => 0.22 * v + 0.78 * a.bg[i]);
    assert.ok(near(a.got, want), a.name + (a.lit ? ' lit' : ' dimmed') + ': ' + a.got + ' vs ' + want);
  }
  assert.deepEqual(session.errors, []);
});

test('largest files inside a folder: the files of that folder, with shares of its total', async () => {
  const p = await open();
  await toSpace(p);
  await p.click('#children .row.dir >> text=photos');
  await settle(p, 400);
  await p.click('#topBtn');
  await settle(p, 400);
  assert.deepEqual((await calls(p, 'top_files')).at(-1).args, { vol: 1, count: 100, frn: 10 });
  const pc = (n) => (n / 6000 * 100).toFixed(1) + '%';
  assert.deepEqual(await rows(p), [
    ['📄 /data/photos/2024/c.raw', '/data/photos/2024/c.raw', human(3400), pc(3400)],
    ['📄 /data/photos/a.jpg', '/data/photos/a.jpg', human(2000), pc(2000)],
    ['📄 /data/photos/b.jpg', '/data/photos/b.jpg', human(600), pc(600)],
  ]);
  assert.equal(await p.textContent('#spaceMeta'), 'Top 100 largest files');
  await screenshot(p, 'space-top-files-of-a-folder');
  assert.deepEqual(session.errors, []);
});

test('a rescan of the location on screen: the list and the treemap show the new sizes, in the folder on screen', async () => {
  const p = await open(TREE.replace("list_indexed:", "scan_path: () => { window.__rescanned = true; for (const f of [21, 22, 24]) __N[f].size *= 10; return { vol: 1, root: '/data', files: 90, dirs: 10, total_bytes: 99999, elapsed_ms: 50, method: 'WALK', live: false, restored: false }; },\n    list_indexed:").replace("return {\n    __N: N,", "window.__N = N;\n  return {\n    __N: N,"));
  await toSpace(p);
  const sizeOf = async (name) => (await rows(p)).find((r) => r[0] === name)[2];
  assert.equal(await sizeOf('📁 photos'), human(6000));
  await p.evaluate(() => scanPath('/data', cardsByRoot.get('/data')));
  await settle(p, 400);
  assert.equal(await p.evaluate(() => window.__rescanned), true);
  assert.equal(await sizeOf('📁 photos'), human(60000), 'the root list after the rescan');
  assert.equal(await p.evaluate(() => tiles.find((t) => t.item.name === 'photos').item.size), 60000, 'the root treemap');
  await p.click('#children .row.dir >> text=photos');
  await settle(p, 400);
  await p.evaluate(() => { for (const f of [21, 22, 24]) window.__N[f].size *= 2; });
  await p.evaluate(() => scanPath('/data', cardsByRoot.get('/data')));
  await settle(p, 400);
  assert.deepEqual(await crumbs(p), ['/data', '/', 'photos'], 'the folder on screen stays');
  assert.equal(await sizeOf('📄 a.jpg'), human(400000));
  await screenshot(p, 'space-after-rescan');
  assert.deepEqual(session.errors, []);
});
