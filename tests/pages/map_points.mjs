// Page points of what the Disk Space map drew, from the page's own layout state
// (tiles, sbArcs, sbGeom are in CSS pixels of the canvas): the centre of a
// treemap tile or of a sunburst arc, and the sunburst's hub. For mouse clicks.
export function tilePoint(p, name) {
  return p.evaluate((n) => {
    const t = tiles.find((x) => x.item.name === n);
    const r = $('treemap').getBoundingClientRect();
    return t && [r.left + t.x + t.w / 2, r.top + t.y + t.h / 2];
  }, name);
}

export function arcPoint(p, name) {
  return p.evaluate((n) => {
    const a = sbArcs.find((x) => x.name === n);
    if (!a) return null;
    const r = $('treemap').getBoundingClientRect();
    const m = (a.a0 + a.a1) / 2, rr = (a.r0 + a.r1) / 2;
    return [r.left + sbGeom.cx + Math.cos(m) * rr, r.top + sbGeom.cy + Math.sin(m) * rr];
  }, name);
}

export function hubPoint(p) {
  return p.evaluate(() => { const r = $('treemap').getBoundingClientRect(); return [r.left + sbGeom.cx, r.top + sbGeom.cy]; });
}
