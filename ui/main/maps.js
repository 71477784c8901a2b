// ---- Treemap and sunburst ----
import { openCtxMenu } from './collector.js';
import {
  currentFrn, currentListing, drill, goUp, mapById, mapMode, mapSubtree, navigate, navStack,
  setSpaceDrawing, spaceActive, spaceGen, spaceVol,
} from './disk_space.js';
import {
  freeColor, hitSunburst, layoutCallouts, layoutSideRows, layoutSunburst, onHoverPath, squarify,
} from './layout.js';
import { $, call, diskFigures, errText, human, joinPath, onTabShown, SEP, shown, storeGet, storeSet } from './page.js';
import { ageColor, colorMode, onReclaimChange, reclaimParams, setSpaceBusy } from './reclaim.js';

const BG = '#1a1d23';
const FONT = '"Segoe UI", system-ui, sans-serif';
const canvas = $('treemap');
let spaceView = storeGet('vlSpaceView') === 'sunburst' ? 'sunburst' : 'treemap';
let labelMode = storeGet('vlLabelMode') === 'side' ? 'side' : 'callout';
let tiles = [];
let tmPrev = new Map();
let sbTree = null;
let sbArcs = [];
let sbPrev = new Map();
let sbGeom = null;
let sbRows = [];
let sbHoverKey = null;
let sbRepaint = null;
let mapPointer = null;  // [x, y] of the pointer over the canvas, or null when it is elsewhere
let renderSeq = 0;
let animFrame = 0;

function drawMap() { renderSpace(); }

function runAnim(ms, frame) {
  if (animFrame) cancelAnimationFrame(animFrame);
  animFrame = 0;
  if (!ms) { frame(1); return; }
  let t0 = null;
  const step = (now) => {
    if (t0 === null) t0 = now;
    const t = Math.min(1, (now - t0) / ms);
    frame(1 - Math.pow(1 - t, 3));
    animFrame = t < 1 ? requestAnimationFrame(step) : 0;
  };
  animFrame = requestAnimationFrame(step);
}

function prepCanvas() {
  const wrap = $('mapWrap');
  const W = wrap.clientWidth - 36, H = wrap.clientHeight - 8;
  if (W < 20 || H < 20) return null;
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.round(W * dpr), ph = Math.round(H * dpr);
  if (canvas.width !== pw) canvas.width = pw;
  if (canvas.height !== ph) canvas.height = ph;
  canvas.style.width = W + 'px';
  canvas.style.height = H + 'px';
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  return { W, H, ctx };
}

function clearCanvas() {
  if (animFrame) cancelAnimationFrame(animFrame);
  animFrame = 0;
  ++renderSeq;
  tiles = [];
  sbArcs = [];
  sbTree = null;
  sbRepaint = null;
  ++sbDrawId;
  const c = prepCanvas();
  if (c) { c.ctx.fillStyle = BG; c.ctx.fillRect(0, 0, c.W, c.H); }
}

function treeArgs(frn = currentFrn()) {
  return Object.assign({ vol: spaceVol, frn, depth: 3, perNode: 24 }, reclaimParams(),
    { byAge: colorMode === 'age', gen: spaceGen });
}

// A navigation in the sunburst asks for the new folder's size tree together
// with its listing instead of after it, so the wheel can start turning one
// reply sooner. The next render takes the reply when it asks for the same tree.
let treeAhead = null;  // {key, reply}
function fetchTreeAhead(frn) {
  if (mapMode || spaceVol === null) return;
  const args = treeArgs(frn);
  const reply = call('dir_tree', args);
  reply.catch(() => {});  // a reply nobody takes is no error
  treeAhead = { key: JSON.stringify(args), reply };
}

async function fetchTree(ahead = null) {
  if (mapMode) {
    const n = mapById.get(currentFrn());
    return n ? mapSubtree(n, 3, 24) : null;
  }
  const args = treeArgs();
  if (ahead && ahead.key === JSON.stringify(args)) return ahead.reply;
  return call('dir_tree', args);
}

async function renderSpace() {
  if (!currentListing) return;
  const seq = ++renderSeq;
  const ahead = treeAhead;
  treeAhead = null;
  if (spaceView === 'sunburst') {
    let tree = null, err = null;
    try { tree = await fetchTree(ahead); } catch (e) { err = errText(e); }
    if (err === null) {
      if (seq !== renderSeq || spaceView !== 'sunburst') return;
      sbTree = tree;
      drawSunburst();
      setSpaceBusy(false);
      return;
    }
    if (err.includes('superseded')) return;
    setSpaceView('treemap', false);
  }
  if (seq !== renderSeq) return;
  drawTreemap();
  setSpaceBusy(false);
}

function tileKey(it) { return it.frn !== undefined && it.frn !== null ? 'f' + it.frn : 'p' + it.name; }

function tileColor(it, i) {
  if (it.free) return freeColor(it.frac).tile;
  if (it.overhead) return 'hsl(220,5%,18%)';
  if (it.other) return 'hsl(220,5%,24%)';
  if (colorMode === 'age') return ageColor(it.mtime_ms);
  if (it.is_dir) return 'hsl(' + (208 + (i % 5) * 6) + ',45%,' + (34 + (i % 4) * 5) + '%)';
  return 'hsl(220,8%,' + (28 + (i % 4) * 4) + '%)';
}

function cutText(s, n) { return s.length > n ? s.slice(0, Math.max(0, n - 1)) + '…' : s; }

function drawTreemap(animate = true) {
  const c = prepCanvas();
  if (!c) return;
  const { W, H, ctx } = c;
  sbRepaint = null;
  ++sbDrawId;
  const src = currentListing ? (currentListing.display || currentListing.items || []) : [];
  const items = src.filter((i) => i.size > 0).sort((a, b) => b.size - a.size);
  if (!items.length) {
    tiles = [];
    runAnim(0, () => { ctx.fillStyle = BG; ctx.fillRect(0, 0, W, H); });
    return;
  }
  const kept = items.slice(0, 40);
  const rest = items.slice(40);
  const restSum = rest.reduce((s, i) => s + i.size, 0);
  if (rest.length && restSum > 0) kept.push({ name: '(' + rest.length + ' more)', size: restSum, is_dir: false, other: true });
  const sum = kept.reduce((s, i) => s + i.size, 0);
  const scale = (W * H) / sum;
  tiles = squarify(kept.map((it) => ({ item: it, area: it.size * scale })), 0, 0, W, H);
  ctx.font = '11px ' + FONT;
  tiles.forEach((t, i) => {
    t.key = tileKey(t.item);
    t.color = tileColor(t.item, i);
    // cut to the settled tile's width as drawn; the clip keeps it inside the tile while it morphs
    t.label = t.w > 64 && t.h > 30 ? shortenToFit(ctx, shown(t.item.name), t.w - 12, 1) : '';
  });
  const prev = tmPrev;
  tmPrev = new Map(tiles.map((t) => [t.key, { x: t.x, y: t.y, w: t.w, h: t.h }]));
  const drawn = tiles;
  runAnim(animate ? 200 : 0, (e) => {
    ctx.fillStyle = BG;
    ctx.fillRect(0, 0, W, H);
    ctx.font = '11px ' + FONT;
    ctx.textBaseline = 'top';
    for (const t of drawn) {
      const p = prev.get(t.key) || { x: t.x + t.w / 2, y: t.y + t.h / 2, w: 0, h: 0 };
      const x = p.x + (t.x - p.x) * e, y = p.y + (t.y - p.y) * e;
      const w = p.w + (t.w - p.w) * e, h = p.h + (t.h - p.h) * e;
      ctx.fillStyle = t.color;
      ctx.fillRect(x + 1, y + 1, Math.max(0.5, w - 2), Math.max(0.5, h - 2));
      if (t.label && w > 64 && h > 30) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(x + 1, y + 1, w - 2, h - 2);
        ctx.clip();
        ctx.fillStyle = 'rgba(255,255,255,.88)';
        ctx.fillText(t.label, x + 6, y + 6);
        ctx.fillStyle = 'rgba(255,255,255,.55)';
        ctx.fillText(human(t.item.size), x + 6, y + 20);
        ctx.restore();
      }
    }
  });
}

function sbPseudo() {
  const d = currentListing ? (currentListing.display || []) : [];
  return d.filter((r) => r.free || r.overhead);
}

function lastComponent(label) {
  const parts = String(label).split(/[\\/]/).filter((x) => x);
  return parts.length ? parts[parts.length - 1] : String(label);
}

// The longest start of `s` that fits `room` pixels in the context's font, with
// "…" when it had to be cut; never fewer than `min` characters (a label drawn
// clipped). Widths grow with the length, so the cut is found by halving.
function shortenToFit(ctx, s, room, min) {
  if (ctx.measureText(s).width <= room) return s;
  let lo = Math.min(min, s.length), hi = s.length - 1;   // lo fits or is the floor; hi + 1 does not fit
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (ctx.measureText(s.slice(0, mid) + '…').width <= room) lo = mid; else hi = mid - 1;
  }
  return s.slice(0, lo) + '…';
}

function sbArcFill(a) {
  if (a.free) return freeColor(a.frac).tile;
  if (a.overhead) return 'hsl(220,5%,18%)';
  if (colorMode === 'age') return ageColor(a.mtime, 5 * a.depth);
  if (a.is_dir) return 'hsl(' + a.hue + ',' + a.sat + '%,' + (36 + 7 * a.depth) + '%)';
  return 'hsl(' + a.hue + ',10%,' + (30 + 5 * a.depth) + '%)';
}

// An offscreen canvas of the map's size that holds one layer of the settled
// sunburst ('rest' or 'dim'). The canvases are kept from one wheel to the
// next: a few megabytes each, made anew at every navigation they would keep
// the collector busy while the next wheel turns.
const sbLayers = new Map();  // name -> canvas
let sbDrawId = 0;            // raised by every new drawing of the map, which stops the painting ahead of the wheel before
function sbLayer(name) {
  let layer = sbLayers.get(name);
  if (!layer) sbLayers.set(name, layer = document.createElement('canvas'));
  if (layer.width !== canvas.width) layer.width = canvas.width;
  if (layer.height !== canvas.height) layer.height = canvas.height;
  return layer;
}

// Runs `job(deadline)` in the browser's idle time; where the browser has no
// idle callbacks, in a task of its own with a few milliseconds to spend.
function whenIdle(job) {
  if (window.requestIdleCallback) { requestIdleCallback(job); return; }
  setTimeout(() => {
    const end = performance.now() + 6;
    job({ timeRemaining: () => Math.max(0, end - performance.now()) });
  }, 0);
}

function drawSunburst(animate = true) {
  const c = prepCanvas();
  if (!c) return;
  const { W, H, ctx } = c;
  const listW = labelMode === 'side' ? Math.min(360, Math.max(210, 0.4 * W)) : 0;
  const base = mapMode ? ((mapById.get(currentFrn()) || {}).path || '') : (sbTree ? sbTree.name : '');
  const { arcs, geom } = layoutSunburst(sbTree, sbPseudo(), { W, H, listW, base, sep: SEP });
  sbArcs = arcs;
  sbGeom = geom;
  sbRows = labelMode === 'side' ? layoutSideRows(arcs, geom, H) : [];
  const callouts = labelMode === 'callout' ? layoutCallouts(arcs, geom, H) : { left: [], right: [] };
  const prev = sbPrev;
  sbPrev = new Map(arcs.map((a) => [a.key, { a0: a.a0, a1: a.a1, r0: a.r0, r1: a.r1 }]));
  const { cx, cy, hole, R } = geom;
  const room = W / 2 - R - 26;
  const listing = currentListing;
  // Where the previous wheel had no arc of the same key, the arc grows from its
  // middle angle.
  const starts = arcs.map((a) => {
    const mid = (a.a0 + a.a1) / 2;
    return prev.get(a.key) || { a0: mid, a1: mid, r0: a.r0, r1: a.r1 };
  });
  let g = ctx;  // where the arcs go: the canvas, or a layer of the settled wheel
  const wedgePath = (w) => {
    g.beginPath();
    g.arc(cx, cy, w.r1, w.a0, w.a1);
    g.arc(cx, cy, w.r0, w.a1, w.a0, true);
    g.closePath();
  };
  // Every wedge has a 1.2 px outline in the background colour. Thousands of
  // small wedges, each filled and then outlined, cost a frame several times
  // over, and what costs is rasterising every thin shape over its height more
  // than the number of calls. So a wedge and its outline are painted as one
  // shape: the wedge shrunk by half the outline on every side, which is what
  // the outline leaves of it; a sliver narrower than the outline, which the
  // outline would cover whole, is not painted at all. In the dimmed wheel
  // the outline is the background at 0.22 over the wedge dimmed to 0.22: the
  // whole wedge at DIM_EDGE, then its shrunk shape at DIM_INSIDE over it, add
  // up to the same (see paintDimmed).
  const HALF_OUTLINE = 0.6;
  const DIM_EDGE = 0.22 * 0.78, DIM_INSIDE = (0.22 - DIM_EDGE) / (1 - DIM_EDGE);
  const sizeFills = new Map();  // arc -> fill colour in the size mode (fixed)
  const fillOf = (a) => {
    if (colorMode === 'age') return sbArcFill(a);
    let c = sizeFills.get(a);
    if (c === undefined) sizeFills.set(a, c = sbArcFill(a));
    return c;
  };
  // The path of wedge `w` grown (d > 0) or shrunk (d < 0) by |d| px on every
  // side: its sides move parallel to themselves, so near the hub a shrunk
  // sliver ends in a point. False when nothing is left of it.
  const offsetWedge = (w, d) => {
    const ro = w.r1 + d, ri = w.r0 - d;
    if (ro <= ri || ri <= 0) return false;
    const turn = (r) => Math.asin(Math.min(1, -d / r));   // how far a side turns in at radius r
    const oa0 = w.a0 + turn(ro), oa1 = w.a1 - turn(ro);
    if (oa1 <= oa0) return false;
    g.beginPath();
    if (oa1 - oa0 >= 2 * Math.PI) {
      g.arc(cx, cy, ro, 0, 2 * Math.PI);
      g.moveTo(cx + ri, cy);
      g.arc(cx, cy, ri, 2 * Math.PI, 0, true);
      return true;
    }
    g.arc(cx, cy, ro, oa0, oa1);
    const ia0 = w.a0 + turn(ri), ia1 = w.a1 - turn(ri);
    if (ia1 > ia0) g.arc(cx, cy, ri, ia1, ia0, true);
    else {
      const m = (w.a0 + w.a1) / 2, rm = -d / Math.sin((w.a1 - w.a0) / 2);
      g.lineTo(cx + rm * Math.cos(m), cy + rm * Math.sin(m));
    }
    g.closePath();
    return true;
  };
  let fillNow = null;   // the fill style last set, as setting one parses it
  const fillWith = (alpha, colour) => {
    g.globalAlpha = alpha;
    if (colour !== fillNow) g.fillStyle = fillNow = colour;
  };
  // Paints wedges {a, a0, a1, r0, r1} in order. `hover` null: every wedge
  // lit. Otherwise the wedges are the lit ones, painted over the dimmed
  // wheel with their whole outline in the background colour; the hovered arc
  // gets a white outline instead, which the wedges after it partly cover.
  const paintWedges = (list, hover) => {
    fillNow = null;
    const hovKey = hover ? hover.key : null;
    for (const w of list) {
      if (w.a.key === hovKey) {
        fillWith(1, fillOf(w.a));
        wedgePath(w);
        g.fill();
        g.strokeStyle = 'rgba(255,255,255,.85)';
        g.lineWidth = 1.6;
        g.stroke();
        continue;
      }
      if (hover && offsetWedge(w, HALF_OUTLINE)) {
        fillWith(1, BG);
        g.fill();
      }
      fillWith(1, fillOf(w.a));
      if (offsetWedge(w, -HALF_OUTLINE)) g.fill();
    }
  };
  // The dimmed wheel, drawn over the background from the settled wheel's
  // layer. Neighbours of one colour are one whole wedge at DIM_EDGE, so the
  // thousands of slivers of a large wheel cost a few shapes. The shrunk
  // shapes at DIM_INSIDE over them are what the settled layer holds, so they
  // come from it in one composite instead of as thousands of shapes again:
  // 'lighten' at DIM_INSIDE moves every pixel DIM_INSIDE of the way towards
  // the settled one where that is lighter: inside the shapes (the wedge
  // colours are lighter than the background, in every channel but one of the
  // free-space colours, which is darker by a step), and not on the outlines,
  // which the settled layer has in the background colour.
  const paintDimmed = (list, settled) => {
    fillNow = null;
    let cur = null;
    const flush = () => {
      if (!cur) return;
      fillWith(DIM_EDGE, cur.colour);
      wedgePath(cur);
      g.fill();
    };
    for (const w of list) {
      const colour = fillOf(w.a);
      if (cur && cur.colour === colour && cur.r0 === w.r0 && cur.r1 === w.r1 && cur.a1 === w.a0) cur.a1 = w.a1;
      else {
        flush();
        cur = { colour, a0: w.a0, a1: w.a1, r0: w.r0, r1: w.r1 };
      }
    }
    flush();
    g.save();
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.globalAlpha = DIM_INSIDE;
    g.globalCompositeOperation = 'lighten';
    g.drawImage(settled, 0, 0);
    g.restore();
  };
  // The settled wheel is painted once into a layer of its own, and so is the
  // wheel with every arc dimmed that a hover shows: a repaint of the settled
  // wheel copies a layer, and a hover paints only the lit arcs over the dimmed
  // one. Both are painted ahead, a slice of wedges at a time, in the idle time
  // between the frames of the turning wheel and after it settles, so that the
  // frame that first shows one only copies it; a frame that needs a layer
  // before it is done finishes it at once.
  const settled = arcs.filter((a) => a.a1 - a.a0 >= 0.0012).map((a) => ({ a, a0: a.a0, a1: a.a1, r0: a.r0, r1: a.r1 }));
  const layerMode = { rest: null, dim: null };   // the colour mode each layer was completed in
  let restMode = null, restNext = 0;             // the rest layer under way: its colour mode, the wedges painted
  const startLayer = (name) => {
    const lc = sbLayer(name).getContext('2d');
    lc.setTransform(ctx.getTransform());
    lc.globalAlpha = 1;
    lc.fillStyle = BG;
    lc.fillRect(0, 0, W, H);
    return lc;
  };
  // Paints slices of the settled wheel into its layer while `more()` answers true.
  const paintRest = (more) => {
    if (restMode !== colorMode) {
      startLayer('rest');
      restMode = colorMode;
      restNext = 0;
    }
    g = sbLayer('rest').getContext('2d');
    while (restNext < settled.length && more()) {
      const end = Math.min(settled.length, restNext + 200);
      paintWedges(settled.slice(restNext, end), null);
      restNext = end;
    }
    g = ctx;
    if (restNext === settled.length) layerMode.rest = colorMode;
  };
  const paintDim = () => {
    g = startLayer('dim');
    paintDimmed(settled, sbLayer('rest'));
    g = ctx;
    layerMode.dim = colorMode;
  };
  const settledWheel = (name) => {
    if (layerMode.rest !== colorMode) paintRest(() => true);
    if (name === 'dim' && layerMode.dim !== colorMode) paintDim();
    return sbLayer(name);
  };
  const drawId = ++sbDrawId;
  const ahead = (deadline) => {
    if (drawId !== sbDrawId) return;   // another wheel owns the layers now
    const more = () => deadline.timeRemaining() > 1;
    if (layerMode.rest !== colorMode) paintRest(more);
    if (layerMode.rest === colorMode && layerMode.dim !== colorMode && more()) paintDim();
    if (layerMode.dim !== colorMode) whenIdle(ahead);
  };
  whenIdle(ahead);
  const paint = (e, hover) => {
    const hovKey = hover && hover !== 'center' ? hover.key : null;
    const layered = e >= 1 && hovKey !== null;
    if (e >= 1) {
      const layer = settledWheel(layered ? 'dim' : 'rest');
      ctx.save();
      ctx.globalAlpha = 1;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.drawImage(layer, 0, 0);
      ctx.restore();
    } else {
      ctx.fillStyle = BG;
      ctx.fillRect(0, 0, W, H);
    }
    ctx.lineJoin = 'round';
    const list = [];
    const count = e >= 1 && !layered ? 0 : arcs.length;   // the settled wheel came whole from its layer
    for (let i = 0; i < count; i++) {
      const a = arcs[i], s = starts[i];
      const a0 = s.a0 + (a.a0 - s.a0) * e, a1 = s.a1 + (a.a1 - s.a1) * e;
      const r0 = s.r0 + (a.r0 - s.r0) * e, r1 = s.r1 + (a.r1 - s.r1) * e;
      if (a1 - a0 < 0.0012) continue;
      if (layered && !onHoverPath(a, hover)) continue;
      list.push({ a, a0, a1, r0, r1 });
    }
    paintWedges(list, layered ? hover : null);
    ctx.globalAlpha = 1;
    if (e >= 1) paintLabels(ctx, hover);
    // hub
    ctx.beginPath();
    ctx.arc(cx, cy, Math.max(0, hole - 2), 0, 2 * Math.PI);
    ctx.fillStyle = '#22252c';
    ctx.fill();
    let name, size;
    if (hover && hover !== 'center') { name = shown(hover.name); size = hover.size; }
    else {
      const last = navStack.length ? navStack[navStack.length - 1].label : '';
      name = shown(lastComponent(last));
      size = listing && listing.capacity && listing.free !== null && listing.free !== undefined ? diskFigures(listing).used : (listing ? listing.total : 0);
    }
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.font = '600 11px ' + FONT;
    ctx.fillStyle = 'rgba(255,255,255,.9)';
    ctx.fillText(String(name).length > 14 ? String(name).slice(0, 13) + '…' : String(name), cx, cy - 8);
    ctx.font = '10px ' + FONT;
    ctx.fillStyle = 'rgba(255,255,255,.55)';
    ctx.fillText(human(size), cx, cy + 6);
    if (navStack.length > 1 && (!hover || hover === 'center')) {
      ctx.fillStyle = 'rgba(255,255,255,.35)';
      ctx.fillText('↑ up', cx, cy + 19);
    }
    ctx.textAlign = 'left';
  };
  const paintLabels = (ctx, hover) => {
    if (labelMode === 'side') {
      ctx.textBaseline = 'middle';
      for (const row of sbRows) {
        const a = row.arc, x = geom.regionW + 14, y = (row.y0 + row.y1) / 2;
        ctx.fillStyle = a.free ? freeColor(a.frac).bar : a.overhead ? '#4a4f5a' : colorMode === 'age' ? ageColor(a.mtime) : 'hsl(' + a.hue + ',' + a.sat + '%,56%)';
        ctx.fillRect(x, y - 5, 10, 10);
        const hov = hover && hover !== 'center' && hover.key === a.key;
        ctx.font = '12px ' + FONT;
        const sz = human(a.size);
        const szW = ctx.measureText(sz).width;
        ctx.font = (hov ? 'bold ' : '') + '12px ' + FONT;
        ctx.fillStyle = hov ? '#fff' : 'rgba(255,255,255,.82)';
        ctx.textAlign = 'left';
        ctx.fillText(shortenToFit(ctx, shown(a.name), W - (x + 16) - (szW + 12) - 6, 2), x + 16, y);
        ctx.font = '12px ' + FONT;
        ctx.fillStyle = 'rgba(255,255,255,.5)';
        ctx.textAlign = 'right';
        ctx.fillText(sz, W - 6, y);
        ctx.textAlign = 'left';
      }
      return;
    }
    const onArc = arcs.filter((a) => a.pseudo || (a.depth === 0 && room <= 70));
    ctx.font = '10.5px ' + FONT;
    for (const a of onArc) {
      const span = a.a1 - a.a0, mr = (a.r0 + a.r1) / 2, len = span * mr;
      if (len < 34 || a.r1 - a.r0 < 13) continue;
      const fit = len - 10;
      let text = shown(a.name) + '  ' + human(a.size);
      if (ctx.measureText(text).width > fit) text = shortenToFit(ctx, shown(a.name), fit, 2);
      const mid = (a.a0 + a.a1) / 2;
      ctx.save();
      ctx.translate(cx + Math.cos(mid) * mr, cy + Math.sin(mid) * mr);
      ctx.rotate(Math.sin(mid) > 0 ? mid - Math.PI / 2 : mid + Math.PI / 2);
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.shadowColor = 'rgba(0,0,0,.7)';
      ctx.shadowBlur = 3;
      ctx.fillStyle = 'rgba(255,255,255,.9)';
      ctx.fillText(text, 0, 0);
      ctx.restore();
    }
    if (room <= 70) return;
    ctx.font = '11px ' + FONT;
    ctx.textBaseline = 'middle';
    const maxChars = Math.max(6, Math.floor((room - 14) / 6.2));
    for (const [sideName, list] of Object.entries(callouts)) {
      const dir = sideName === 'right' ? 1 : -1;
      for (const l of list) {
        const a = l.arc;
        ctx.strokeStyle = 'rgba(255,255,255,.22)';
        ctx.lineWidth = 1;
        ctx.beginPath();
        ctx.moveTo(cx + Math.cos(l.mid) * (a.r1 + 2), cy + Math.sin(l.mid) * (a.r1 + 2));
        ctx.lineTo(cx + dir * (R + 10), l.y);
        ctx.lineTo(cx + dir * (R + 12), l.y);
        ctx.stroke();
        ctx.fillStyle = 'hsl(' + a.hue + ',' + Math.min(a.sat + 15, 65) + '%,72%)';
        ctx.textAlign = dir > 0 ? 'left' : 'right';
        ctx.fillText(cutText(shown(a.name), maxChars) + ' — ' + human(a.size), cx + dir * (R + 16), l.y);
      }
    }
    ctx.textAlign = 'left';
  };
  sbRepaint = (hover) => paint(1, hover);
  sbHoverKey = null;
  // While the wheel turns, hovers are not painted; the last frame lights what
  // the pointer rests on then, in the new wheel.
  runAnim(animate ? 240 : 0, (e) => paint(e, e >= 1 ? sbHoverAt(mapPointer) : null));
}

function sbHit(x, y) {
  if (!sbGeom) return null;
  return hitSunburst(sbArcs, sbGeom, sbRows, x, y);
}

function tileAt(x, y) {
  return tiles.find((t) => x >= t.x && x < t.x + t.w && y >= t.y && y < t.y + t.h) || null;
}

function canvasPoint(e) {
  const r = canvas.getBoundingClientRect();
  return [e.clientX - r.left, e.clientY - r.top];
}

function sunburstShown() { return spaceView === 'sunburst' && sbRepaint !== null; }

// The sunburst's hover at a canvas point (null: none): marks it as the
// hovered arc and sets the canvas tooltip and pointer for it.
function sbHoverAt(point) {
  const hit = point ? sbHit(point[0], point[1]) : null;
  canvas.style.cursor = hit === 'center' || (hit && hit.is_dir && !hit.pseudo) ? 'pointer' : '';
  canvas.title = hit && hit !== 'center' ? shown(hit.path || hit.name) + ' — ' + human(hit.size) + (hit.hint ? '\n' + hit.hint : '') : '';
  sbHoverKey = hit === 'center' ? 'center' : hit ? hit.key : null;
  return hit;
}

canvas.addEventListener('click', (e) => {
  const [x, y] = canvasPoint(e);
  if (sunburstShown()) {
    const hit = sbHit(x, y);
    if (hit === 'center') {
      goUp();
      return;
    }
    if (hit && hit.is_dir && !hit.pseudo) drill(hit);
    return;
  }
  const t = tileAt(x, y);
  if (t && t.item.is_dir && t.item.frn !== undefined && t.item.frn !== null) drill(t.item);
});
canvas.addEventListener('mousemove', (e) => {
  const [x, y] = canvasPoint(e);
  mapPointer = [x, y];
  if (sunburstShown()) {
    const before = sbHoverKey;
    const hit = sbHoverAt(mapPointer);
    if (sbHoverKey !== before && !animFrame) sbRepaint(hit);
    return;
  }
  const t = tileAt(x, y);
  canvas.style.cursor = t && t.item.is_dir && t.item.frn !== undefined && t.item.frn !== null ? 'pointer' : '';
  canvas.title = t ? shown(t.item.name) + ' — ' + human(t.item.size) + (t.item.hint ? '\n' + t.item.hint : '') : '';
});
canvas.addEventListener('mouseleave', () => {
  mapPointer = null;
  if (!sunburstShown()) return;
  sbHoverKey = null;
  canvas.title = '';
  if (!animFrame) sbRepaint(null);
});
canvas.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  const [x, y] = canvasPoint(e);
  if (sunburstShown()) {
    const hit = sbHit(x, y);
    if (hit && hit !== 'center' && !hit.pseudo) openCtxMenu(e.clientX, e.clientY, hit.path, hit.is_dir, hit.size);
    return;
  }
  const t = tileAt(x, y);
  if (!t || t.item.free || t.item.overhead || t.item.other || !currentListing) return;
  openCtxMenu(e.clientX, e.clientY, joinPath(currentListing.path, t.item.name), !!t.item.is_dir, t.item.size);
});
let resizeTimer = null;
window.addEventListener('resize', () => {
  if (!currentListing || !spaceActive()) return;
  if (spaceView === 'sunburst' && sbTree !== null && sbRepaint) drawSunburst(false);
  else drawTreemap(false);
});

function markToggles() {
  $('tmBtn').classList.toggle('on', spaceView === 'treemap');
  $('sbBtn').classList.toggle('on', spaceView === 'sunburst');
  $('lblCall').classList.toggle('on', labelMode === 'callout');
  $('lblSide').classList.toggle('on', labelMode === 'side');
}
function setSpaceView(v, render = true) {
  spaceView = v;
  storeSet('vlSpaceView', v);
  markToggles();
  if (render) renderSpace();
}
$('tmBtn').addEventListener('click', () => setSpaceView('treemap'));
$('sbBtn').addEventListener('click', () => setSpaceView('sunburst'));
function setLabelMode(m) {
  labelMode = m;
  storeSet('vlLabelMode', m);
  markToggles();
  sbPrev = new Map();
  if (spaceView === 'sunburst') renderSpace();
}
$('lblCall').addEventListener('click', () => setLabelMode('callout'));
$('lblSide').addEventListener('click', () => setLabelMode('side'));
// The map is drawn when its tab is shown, and again, from a new layout, after
// a change of the reclaim filter or the colouring.
onTabShown('space', drawMap);
function forgetGeometry() { tmPrev = new Map(); sbPrev = new Map(); }
onReclaimChange((what) => {
  forgetGeometry();
  if (what === 'filter') {
    if (spaceVol !== null && currentListing) navigate(currentFrn());
  } else if (currentListing && (spaceVol !== null || mapMode)) navigate(currentFrn());
  else renderSpace();
});
setSpaceDrawing({
  render: renderSpace, clear: clearCanvas, fetchAhead: fetchTreeAhead,
  sunburst: () => spaceView === 'sunburst', animating: () => animFrame !== 0,
});
markToggles();
