// ---- Map layouts ----
// Pure geometry of the Disk Space drawings: no page state and no DOM, so the
// tests load this block on its own.
'use strict';

// Squarified treemap: rows laid along the shorter side of what is left; an
// item joins the row while the row's worst aspect ratio does not grow.
export function squarify(children, x, y, w, h) {
  const out = [];
  let i = 0;
  while (i < children.length && w > 1 && h > 1) {
    const side = w < h ? w : h;
    const side2 = side * side;
    let s = 0, mx = 0, mn = Infinity, best = Infinity, j = i;
    while (j < children.length) {
      const a = children[j].area;
      const s2 = s + a, mx2 = Math.max(mx, a), mn2 = Math.min(mn, a);
      const worst = Math.max(side2 * mx2 / (s2 * s2), (s2 * s2) / (side2 * mn2));
      if (j > i && worst > best) break;
      best = worst; s = s2; mx = mx2; mn = mn2; j++;
    }
    const thick = s / side;
    let pos = 0;
    for (let k = i; k < j; k++) {
      const len = children[k].area / thick;
      if (w < h) out.push({ item: children[k].item, x: x + pos, y, w: len, h: thick });
      else out.push({ item: children[k].item, x, y: y + pos, w: thick, h: len });
      pos += len;
    }
    if (w < h) { y += thick; h -= thick; } else { x += thick; w -= thick; }
    i = j;
  }
  return out;
}

const SB_HUES = [210, 155, 30, 275, 355, 95, 325, 50];

function sbJoin(base, name, sep) {
  if (!base) return name;
  return base.endsWith(sep) ? base + name : base + sep + name;
}

// Sunburst arcs of a size tree: three rings, clockwise from 12 o'clock; the
// pseudo wedges (free space, overhead) follow the tree in ring 0.
// o: {W, H, listW, base (full path of the centre folder), sep}
export function layoutSunburst(tree, pseudo, o) {
  const regionW = o.W - o.listW;
  const cx = regionW / 2, cy = o.H / 2;
  const R = Math.min(regionW, o.H) / 2 - 10;
  const hole = Math.max(40, 0.28 * R);
  const ring = (R - hole) / 3;
  const geom = { cx, cy, hole, R, regionW, listW: o.listW, ring };
  let pseudoSum = 0;
  for (const p of pseudo) pseudoSum += p.size;
  const treeSize = tree ? tree.size : 0;
  const baseTotal = Math.max(1, treeSize + pseudoSum);
  const start = -Math.PI / 2;
  const arcs = [];
  const walk = (node, a0, span, depth, hue, sat, path) => {
    let a = a0;
    const kids = node.children || [];
    for (let i = 0; i < kids.length; i++) {
      const ch = kids[i];
      const wdt = span * ch.size / Math.max(node.size, 1);
      if (wdt >= 0.002) {
        let h = hue, s = sat;
        if (depth === 0) { if (i < SB_HUES.length) { h = SB_HUES[i]; s = 50; } else { h = 215; s = 16; } }
        const p = sbJoin(path, ch.name, o.sep);
        arcs.push({ key: 'f' + ch.frn, frn: ch.frn, name: ch.name, is_dir: !!ch.is_dir, size: ch.size, mtime: ch.mtime_ms || 0,
                    a0: a, a1: a + wdt, r0: hole + depth * ring, r1: hole + (depth + 1) * ring, hue: h, sat: s, depth, path: p });
        if (ch.is_dir && ch.children && ch.children.length && depth < 2) walk(ch, a, wdt, depth + 1, h, s, p);
      }
      a += wdt;
    }
  };
  const treeSpan = 2 * Math.PI * treeSize / baseTotal;
  if (tree) walk(tree, start, treeSpan, 0, 215, 16, o.base);
  let a = start + treeSpan;
  for (const p of pseudo) {
    const wdt = 2 * Math.PI * p.size / baseTotal;
    arcs.push({ key: p.free ? 'free' : 'ovh', name: p.name, size: p.size, hint: p.hint || '', free: !!p.free, frac: p.frac,
                overhead: !!p.overhead, pseudo: true, depth: 0, a0: a, a1: a + wdt, r0: hole, r1: hole + ring, hue: 0, sat: 0, mtime: 0 });
    a += wdt;
  }
  return { arcs, geom };
}

// Leader-line label positions of the ring-0 arcs wider than 0.035 rad, per
// side: pushed apart downwards 15 px at least, then clamped up from H - 10.
export function layoutCallouts(arcs, geom, H) {
  const sides = { left: [], right: [] };
  for (const a of arcs) {
    if (a.depth !== 0 || a.pseudo || a.a1 - a.a0 <= 0.035) continue;
    const mid = (a.a0 + a.a1) / 2;
    sides[Math.cos(mid) >= 0 ? 'right' : 'left'].push({ arc: a, mid, y: geom.cy + Math.sin(mid) * (a.r1 + 10) });
  }
  for (const list of [sides.left, sides.right]) {
    list.sort((p, q) => p.y - q.y);
    for (let i = 1; i < list.length; i++) if (list[i].y < list[i - 1].y + 15) list[i].y = list[i - 1].y + 15;
    for (let i = list.length - 1; i >= 0; i--) {
      const cap = i === list.length - 1 ? H - 10 : list[i + 1].y - 15;
      if (list[i].y > cap) list[i].y = cap;
    }
  }
  return sides;
}

// Rows of the side list: ring-0 arcs wider than 0.0015 rad, largest first.
export function layoutSideRows(arcs, geom, H) {
  const top = arcs.filter((a) => a.depth === 0 && a.a1 - a.a0 > 0.0015).sort((p, q) => q.size - p.size);
  const rows = [];
  let y = Math.max(18, geom.cy - top.length * 11);
  for (const a of top) {
    if (y + 22 > H - 12) break;
    rows.push({ arc: a, y0: y, y1: y + 22 });
    y += 22;
  }
  return rows;
}

// What lies under a point of the wheel: an arc, 'center' for the hub, or null.
export function hitSunburst(arcs, geom, rows, x, y) {
  if (geom.listW > 0 && x > geom.regionW) {
    const r = rows.find((row) => y >= row.y0 && y < row.y1);
    return r ? r.arc : null;
  }
  const dx = x - geom.cx, dy = y - geom.cy;
  const r = Math.sqrt(dx * dx + dy * dy);
  if (r < geom.hole) return 'center';
  let ang = Math.atan2(dy, dx);
  if (ang < -Math.PI / 2) ang += 2 * Math.PI;
  for (const a of arcs) if (r >= a.r0 && r < a.r1 && ang >= a.a0 && ang < a.a1) return a;
  return null;
}

// Arcs lit on the hover path: the hovered arc, its ancestors, its descendants.
export function onHoverPath(arc, hover) {
  if (!hover || hover === 'center') return true;
  const m = (hover.a0 + hover.a1) / 2;
  if (arc.a0 <= m && m < arc.a1) return true;
  return arc.depth > hover.depth && arc.a0 >= hover.a0 - 1e-6 && arc.a1 <= hover.a1 + 1e-6;
}

// Age scale shared by the colours and the slider handles.
function ageT(days) { return Math.min(1, Math.log10(days + 1) / Math.log10(731)); }
export function ageColorAt(mtime, now, dim) {
  dim = dim || 0;
  if (!mtime) return 'hsl(220,6%,' + (26 - dim) + '%)';
  const a = Math.max(0.5, (now - mtime) / 86400000);
  const t = ageT(a);
  return 'hsl(' + Math.round(28 + 182 * t) + ',' + Math.round(58 - 18 * t) + '%,' + (42 - dim) + '%)';
}
export function daysAt(v) {
  if (v <= 0) return 0;
  return Math.floor(Math.pow(10, (v / 1000) * Math.log10(731)) - 1 + 0.5);
}
export function ageLabel(days) {
  if (days < 1) return 'now';
  if (days < 60) return Math.round(days) + 'd';
  if (days < 365) return Math.round(days / 30) + 'mo';
  return (days < 730 ? (days / 365).toFixed(1) : String(Math.round(days / 365))) + 'y';
}
export function freeColor(frac) {
  if (frac === undefined || frac === null || isNaN(frac)) frac = 1;
  if (frac < 0.10) return { tile: 'hsl(0,42%,27%)', bar: '#e06060' };
  if (frac < 0.25) return { tile: 'hsl(35,48%,26%)', bar: '#e8b04c' };
  return { tile: 'hsl(150,38%,26%)', bar: '#4ec97a' };
}
