// The map layouts of the Disk Space tab as pure functions, loaded from the
// page's layout script (ui/main/layout.js): the squarified treemap against the published worked
// example and against its properties on random inputs, the sunburst angles and
// rings, the callout placement and the wheel's hit test.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { UI } from './fake_page.mjs';

// The module imports nothing, so it loads on its own from its text.
const block = fs.readFileSync(UI + '/main/layout.js', 'utf8');
const mod = await import('data:text/javascript,' + encodeURIComponent(block));
const plain = (v) => JSON.parse(JSON.stringify(v));
const L = Object.fromEntries(Object.entries(mod).map(([k, f]) => [k, (...a) => plain(f(...a))]));
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps * Math.max(1, Math.abs(a), Math.abs(b));
const rect = (t) => [t.x, t.y, t.w, t.h].map((v) => Math.round(v * 1000) / 1000);

test('squarify reproduces the published worked example (6,6,4,3,2,2,1 in 6 x 4)', () => {
  const areas = [6, 6, 4, 3, 2, 2, 1];
  // The published layout, scaled by 100 so no strip comes near the 1 px floor.
  const big = L.squarify(areas.map((a, i) => ({ item: i, area: a * 10000 })), 0, 0, 600, 400);
  assert.deepEqual(big.map(rect), [
    [0, 0, 300, 200], [0, 200, 300, 200],                 // 6, 6 down the left
    [300, 0, 171.429, 233.333], [471.429, 0, 128.571, 233.333],   // 4, 3 across the top of the rest
    [300, 233.333, 120, 166.667], [420, 233.333, 120, 166.667],   // 2 and 2, each its own strip
    [540, 233.333, 60, 166.667],                          // 1
  ]);
  // At the example's own scale the page's 1 px floor leaves the last strip
  // (0.6 wide) empty: the area-1 item gets no tile; the others are the same.
  const small = L.squarify(areas.map((a, i) => ({ item: i, area: a })), 0, 0, 6, 4);
  assert.deepEqual(small.map(rect), big.slice(0, 6).map((t) => rect({ x: t.x / 100, y: t.y / 100, w: t.w / 100, h: t.h / 100 })));
});

test('squarify on random inputs: tiles inside, no overlap, areas kept, only a sliver of space unplaced', () => {
  let seed = 12345;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  for (let run = 0; run < 300; run++) {
    const W = 20 + Math.floor(rnd() * 1500), H = 20 + Math.floor(rnd() * 900);
    const n = 1 + Math.floor(rnd() * 60);
    const sizes = Array.from({ length: n }, () => (rnd() < 0.2 ? rnd() * 0.01 : rnd()) + 1e-6).sort((a, b) => b - a);
    const sum = sizes.reduce((s, v) => s + v, 0);
    const input = sizes.map((s, i) => ({ item: i, area: s * W * H / sum }));
    const out = L.squarify(input, 0, 0, W, H);
    out.forEach((t, i) => {
      assert.equal(t.item, i, 'tiles follow the input order');
      assert.ok(near(t.w * t.h, input[i].area, 1e-7), 'area kept');
      assert.ok(t.x >= -1e-9 && t.y >= -1e-9 && t.x + t.w <= W + 1e-6 && t.y + t.h <= H + 1e-6, 'inside');
    });
    for (let i = 0; i < out.length; i++) for (let j = i + 1; j < out.length; j++) {
      const a = out[i], b = out[j];
      const ox = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x), oy = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
      assert.ok(ox <= 1e-6 || oy <= 1e-6, `tiles ${i} and ${j} overlap`);
    }
    const left = input.slice(out.length).reduce((s, c) => s + c.area, 0);
    assert.ok(left <= Math.max(W, H) + 1e-6, 'only a strip of 1 px or less goes unplaced');
  }
});

test('sunburst: angles from 12 o\'clock, proportional spans, slivers skipped, three rings, pseudo wedges after the tree', () => {
  const kid = (frn, size, children) => ({ frn, name: 'n' + frn, is_dir: !!children, size, mtime_ms: 0, truncated: 0, children: children || [] });
  const deep = kid(40, 100, [kid(41, 100, [kid(42, 100, [kid(43, 100)])])]);
  const tree = { frn: 5, name: '/v', is_dir: true, size: 1000, children: [deep, ...Array.from({ length: 9 }, (_, i) => kid(10 + i, 99)), kid(99, 0.1)] };
  const pseudo = [{ name: 'Free space (50%)', size: 800, free: true, frac: 0.5 }, { name: 'System & hidden space', size: 200, overhead: true, hint: 'h' }];
  const { arcs, geom } = L.layoutSunburst(tree, pseudo, { W: 800, H: 600, listW: 0, base: '/v', sep: '/' });
  assert.equal(geom.R, 290);
  assert.ok(near(geom.hole, 0.28 * 290));
  const by = Object.fromEntries(arcs.map((a) => [a.key, a]));
  const full = 2 * Math.PI, start = -Math.PI / 2;
  // the tree takes 1000 / 2000 of the circle
  assert.ok(near(by.f40.a0, start) && near(by.f40.a1, start + full * 0.5 * 0.1));
  assert.ok(near(by.f10.a0, by.f40.a1));
  assert.equal(by.f99, undefined, 'a sliver gets no arc');
  assert.deepEqual([by.f41.depth, by.f42.depth, by.f43], [1, 2, undefined], 'three rings only');
  assert.equal(by.f42.path, '/v/n40/n41/n42');
  assert.deepEqual([by.f40.hue, by.f41.hue, by.f42.sat, by.f10.hue, by.f16.hue, by.f17.hue, by.f17.sat], [210, 210, 50, 155, 50, 215, 16]);
  assert.ok(near(by.f41.r0, by.f40.r1) && near(by.f41.r1 - by.f41.r0, (290 - geom.hole) / 3));
  // free space first, right after the tree (the sliver's angle still taken)
  assert.ok(near(by.free.a0, start + Math.PI) && near(by.free.a1, start + Math.PI + full * 0.4));
  assert.ok(near(by.ovh.a1, start + full) && by.ovh.pseudo && by.ovh.depth === 0);
  // hits: hub, a ring-1 arc, the overhead wedge just left of 12 o'clock, outside
  const at = (ang, r) => [geom.cx + Math.cos(ang) * r, geom.cy + Math.sin(ang) * r];
  assert.equal(L.hitSunburst(arcs, geom, [], geom.cx, geom.cy), 'center');
  assert.equal(L.hitSunburst(arcs, geom, [], ...at((by.f41.a0 + by.f41.a1) / 2, (by.f41.r0 + by.f41.r1) / 2)).key, 'f41');
  assert.equal(L.hitSunburst(arcs, geom, [], ...at(-Math.PI / 2 - 0.01, geom.hole + 5)).key, 'ovh');
  assert.equal(L.hitSunburst(arcs, geom, [], 1, 1), null);
  // hover path of ring-1 n41: itself, its parent, its child; not a sibling of the parent
  assert.deepEqual(['f40', 'f41', 'f42', 'f10'].map((k) => L.onHoverPath(by[k], by.f41)), [true, true, true, false]);
});

test('callouts: per side, pushed 15 px apart and clamped up from H - 10; side rows; small slices get none', () => {
  const geom = { cx: 400, cy: 300, hole: 80, R: 290, regionW: 800, listW: 0 };
  // eight slices crowded around 6 o'clock on the right, one tiny one
  const arcs = Array.from({ length: 8 }, (_, i) => ({ key: 'f' + i, depth: 0, a0: Math.PI / 2 - 0.4 + i * 0.05, a1: Math.PI / 2 - 0.4 + (i + 1) * 0.05, r1: 150, size: 10 - i }))
    .concat([{ key: 'tiny', depth: 0, a0: 0, a1: 0.03, r1: 150, size: 1 }, { key: 'deep', depth: 1, a0: 0, a1: 1, r1: 200, size: 1 }]);
  const { left, right } = L.layoutCallouts(arcs, geom, 480);
  assert.equal(left.length, 0);
  assert.deepEqual(right.map((l) => l.arc.key), ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7']);
  assert.equal(right[7].y, 470);
  for (let i = 1; i < right.length; i++) assert.ok(right[i].y - right[i - 1].y >= 15 - 1e-9);
  assert.ok(near(right[0].y, 470 - 7 * 15));
  const rows = L.layoutSideRows(arcs, geom, 480);
  assert.deepEqual(rows.map((r) => r.arc.key), ['f0', 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'tiny']);
  assert.equal(rows[0].y0, Math.max(18, 300 - 9 * 11));
});

test('age scale, handle positions and labels, free-space traffic light', () => {
  const now = Date.UTC(2026, 2, 1);
  const day = 86400000;
  assert.deepEqual([0, 7, 30, 180, 365, 800].map((d) => L.ageColorAt(d === 0 ? now : now - d * day, now)),
    ['hsl(39,57%,42%)', 'hsl(85,52%,42%)', 'hsl(123,49%,42%)', 'hsl(171,44%,42%)', 'hsl(191,42%,42%)', 'hsl(210,40%,42%)']);
  assert.equal(L.ageColorAt(0, now, 10), 'hsl(220,6%,16%)');
  assert.deepEqual([0, 61, 62, 306, 519, 623, 895, 1000].map(L.daysAt), [0, 0, 1, 7, 30, 60, 365, 730]);
  assert.deepEqual([0.5, 59, 60, 365, 725, 730].map(L.ageLabel), ['now', '59d', '2mo', '1.0y', '2.0y', '2y']);
  assert.deepEqual([0.08, 0.10, 0.25, undefined].map((f) => L.freeColor(f).tile), ['hsl(0,42%,27%)', 'hsl(35,48%,26%)', 'hsl(150,38%,26%)', 'hsl(150,38%,26%)']);
});
