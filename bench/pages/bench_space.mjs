// Browser benchmark of the Disk Space tab on a real index of at least 1,000,000
// entries: from a click on a folder of the treemap (and of the sunburst) to
// the last frame of the transition, with the frame times of that animation,
// the back-end replies it waited for, and the sunburst's drawing, hit tests
// and hover repaints. Prints the figures; the targets are no frame over 16 ms
// and the new view complete within 400 ms of the click.
//
//   node bench/pages/bench_space.mjs [--size full|small] [--folder DIR | --tree DIR] [--rounds 3] [--dpr 1]
//                                    [--views treemap,sunburst] [--verbose]
//
// Needs the test host (VORLISK_TEST_HOST, default build/release/src/main/vorlisk-test-host,
// a Release build) and playwright-core from tests/pages (npm ci there). The
// nested tree (tests/pages/tree.mjs makeNestedTree) of --size full (8 top
// folders, four folder levels below them, about 1,007,000 files, 330 MB) is
// generated once into --folder (default $TMPDIR/vorlisk-bench-space) and
// reused; --size small (4 top folders and the same four levels, 239 files,
// default folder $TMPDIR/vorlisk-bench-space-small) runs in seconds. A folder
// holding other files is refused. --tree names such a tree made before. The views
// start at its folder "data", not at the location's root, whose free and
// overhead space would leave the tree a sliver of the disk.
// VORLISK_BENCH_SMOKE=1 means --size small and one round. Every wait for the
// page gives up after a minute, naming what it waited for.
//
// The page is measured from inside: requestAnimationFrame is wrapped to log
// each frame's timestamp and script time, fetch to log each command's reply,
// and a capturing listener notes the click. A frame gap is the time between
// two animation frames (one display frame is 16.7 ms); a frame's script time
// is what the page's drawing took in it. There is no peer program for a page's
// frame times, so none is timed here.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { bounded, finishGeneratedFolder, frameGaps, generatedFolder, launchBrowser, loadText, makeNestedTree, median, ms,
         scanTree, smoke, startHost, verdict } from "./bench_common.mjs";

const { values: opt } = parseArgs({ options: {
  size: { type: "string", default: smoke ? "small" : "full" },
  folder: { type: "string" }, tree: { type: "string" }, rounds: { type: "string", default: smoke ? "1" : "3" }, dpr: { type: "string", default: "1" },
  views: { type: "string", default: "treemap,sunburst" }, verbose: { type: "boolean", default: false },
} });
const rounds = Number(opt.rounds);
if (!(Number.isInteger(rounds) && rounds > 0 && rounds <= 100)) throw new Error("--rounds takes 1 to 100");
const FRAME_LIMIT = 16, VIEW_LIMIT = 400;
// The shapes of the generated tree: the default of makeNestedTree, and one as
// deep with a few entries on each level.
const SIZES = {
  full: { folder: "vorlisk-bench-space", shape: {} },
  small: { folder: "vorlisk-bench-space-small", shape: { tops: 4, first: 2, fanout: [2, 2], perDir: 4, loose: 3 } },
};
if (!SIZES[opt.size]) throw new Error(`--size is full or small, not ${opt.size}`);

let tree = opt.tree;
if (!tree) {
  const { folder, shape } = SIZES[opt.size];
  const { dir, made } = generatedFolder(opt.folder, folder, "tree.json");
  if (made) tree = made.root;
  else {
    const t0 = Date.now();
    const t = makeNestedTree({ ...shape, parent: dir });
    finishGeneratedFolder(dir, "tree.json", t);
    console.log(`tree: ${(t.files + t.dirs).toLocaleString("en-GB")} entries in ${((Date.now() - t0) / 1000).toFixed(1)} s at ${t.root}`);
    tree = t.root;
  }
  if (!existsSync(tree)) throw new Error(`the tree recorded in ${join(dir, "tree.json")} is gone: remove ${dir}`);
}
const homePath = join(tree, "data");
if (!existsSync(homePath)) throw new Error("no tree at " + tree);

const load = loadText;
console.log(load());
const host = await startHost({ fake: { list_volumes: { ok: [] } } });
const browser = await launchBrowser();
try {
  const { vol } = await scanTree(host, tree);
  const located = await host.invoke("locate_path", { path: homePath });
  if (!located.ok) throw new Error(JSON.stringify(located));
  const home = located.ok[1];

  // The replies the page waits for, over the host's HTTP (median of 5; the
  // first listing after the scan builds the child table and is shown apart).
  const timed = async (command, args) => {
    const t0 = performance.now();
    const r = await host.invoke(command, args);
    if (!r.ok) throw new Error(command + ": " + JSON.stringify(r));
    return { ms: performance.now() - t0, reply: r.ok };
  };
  console.log("\nback-end replies (HTTP round trip included)");
  const first = await timed("list_dir", { vol, frn: null });
  console.log("list_dir root, first after the scan".padEnd(44) + ms(first.ms).padStart(10));
  const top = (await timed("list_dir", { vol, frn: home })).reply.items.find((i) => i.is_dir);
  const firstAge = await timed("list_dir", { vol, frn: null, byAge: true });
  console.log("list_dir root byAge, first (builds the view)".padEnd(44) + ms(firstAge.ms).padStart(10));
  for (const [label, command, args] of [
    ["list_dir data", "list_dir", { vol, frn: home }],
    [`list_dir data/${top.name}`, "list_dir", { vol, frn: top.frn }],
    ["list_dir data byAge", "list_dir", { vol, frn: home, byAge: true }],
    ["dir_tree data depth 3 perNode 24", "dir_tree", { vol, frn: home, depth: 3, perNode: 24 }],
    ["dir_tree data depth 4 perNode 24", "dir_tree", { vol, frn: home, depth: 4, perNode: 24 }],
    [`dir_tree data/${top.name} depth 3 perNode 24`, "dir_tree", { vol, frn: top.frn, depth: 3, perNode: 24 }],
    ["dir_tree data depth 3 byAge", "dir_tree", { vol, frn: home, depth: 3, perNode: 24, byAge: true }],
  ]) {
    const runs = [];
    let bytes = 0;
    for (let r = 0; r < 5; r++) { const t = await timed(command, args); runs.push(t.ms); bytes = JSON.stringify(t.reply).length; }
    console.log(label.padEnd(44) + ms(median(runs)).padStart(10) + `   worst ${ms(Math.max(...runs))}, ${bytes.toLocaleString("en-GB")} bytes`);
  }

  const dpr = Number(opt.dpr);
  const ctx = await browser.newContext({ viewport: { width: 1480, height: 940 }, deviceScaleFactor: dpr });
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.__anim = [];   // {ts, start, end} of every animation frame
    window.__calls = [];  // {command, start, end} of every command call
    window.__long = [];   // {start, duration} of long tasks
    window.__inputAt = 0; // timeStamp of the last timed click or key
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf((ts) => {
      const start = performance.now();
      cb(ts);
      window.__anim.push({ ts, start, end: performance.now() });
    });
    const realFetch = window.fetch.bind(window);
    window.fetch = (url, init) => {
      const start = performance.now();
      let command = "";
      try { command = JSON.parse(init.body).command; } catch (e) { /* not a command */ }
      return realFetch(url, init).then((res) => { window.__calls.push({ command, start, end: performance.now() }); return res; });
    };
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push({ start: e.startTime, duration: e.duration }); })
      .observe({ type: "longtask", buffered: true });
    window.addEventListener("click", (e) => { if (e.target.id === "treemap") window.__inputAt = e.timeStamp; }, true);
    window.addEventListener("keydown", (e) => { if (e.key === "Backspace") window.__inputAt = e.timeStamp; }, true);
  });
  await page.goto(host.pageUrl("/index.html"));
  await page.waitForFunction(() => !document.getElementById("query").disabled);
  await page.click('.tab[data-view="space"]');
  await page.waitForFunction(() => currentListing && currentListing.frn === 5 && animFrame === 0);
  await page.evaluate((p) => jumpToFolder(p), homePath);
  await page.waitForFunction((h) => currentListing && currentListing.frn === h && tiles.length > 0 && animFrame === 0, home);

  // The frame gaps of the page doing nothing but asking for frames for 2 s: on
  // a busy machine even that misses frames, which the figures below include.
  const idleMs = smoke ? 300 : 2000;
  const idle = await page.evaluate((idleMs) => new Promise((res) => {
    const stamps = [];
    const tick = (t) => { stamps.push(t); if (t - stamps[0] < idleMs) requestAnimationFrame(tick); else res(stamps); };
    requestAnimationFrame(tick);
  }), idleMs);
  const idleGaps = frameGaps(idle, 16.7 * 1.25);
  console.log(`\nidle page for ${idleMs / 1000} s: ${idle.length} frames, longest gap ${ms(idleGaps.longest)}, ${idleGaps.over} gaps over a display frame`);

  // Waits in the page until the view of folder `want` settled after the timed
  // input, then answers its figures.
  const settle = (want, sunburst) => bounded(page.evaluate(({ want, sunburst }) => new Promise((res) => {
    const poll = () => {
      const at = window.__inputAt;
      const drawn = window.__anim.filter((a) => a.start > at);
      const ready = at > 0 && animFrame === 0 && drawn.length > 0 && currentListing && currentListing.frn === want &&
        (!sunburst || (sbTree && sbTree.frn === want));
      if (!ready) { setTimeout(poll, 4); return; }
      const last = drawn[drawn.length - 1];
      const calls = window.__calls.filter((c) => c.start >= at - 1);
      const reply = Math.max(0, ...calls.filter((c) => c.command === "list_dir" || c.command === "dir_tree").map((c) => c.end - at));
      const stamps = drawn.map((a) => a.ts);
      const long = window.__long.filter((l) => l.start >= at - 1 && l.start <= last.end);
      res({
        items: sunburst ? sbArcs.length : tiles.length, reply, first: drawn[0].ts - at, complete: last.end - at,
        frames: drawn.length, stamps, script: Math.max(...drawn.map((a) => a.end - a.start)),
        each: drawn.map((a) => [a.ts - at, a.end - a.start]),
        long: long.length, longest: Math.max(0, ...long.map((l) => l.duration)),
      });
    };
    poll();
  }), { want, sunburst }), `the ${sunburst ? "sunburst" : "treemap"} of folder ${want} drawn after the input`);

  // Where to click for a folder of the current view: the `rank`-th largest
  // folder tile or ring-0 arc; null when there is none.
  const target = (rank, sunburst) => page.evaluate(({ rank, sunburst }) => {
    const r = document.getElementById("treemap").getBoundingClientRect();
    if (sunburst) {
      const arcs = sbArcs.filter((a) => a.depth === 0 && a.is_dir && !a.pseudo).sort((p, q) => q.size - p.size);
      const a = arcs[Math.min(rank, arcs.length - 1)];
      if (!a) return null;
      const m = (a.a0 + a.a1) / 2, rr = (a.r0 + a.r1) / 2;
      return { frn: a.frn, name: a.name, x: r.left + sbGeom.cx + Math.cos(m) * rr, y: r.top + sbGeom.cy + Math.sin(m) * rr };
    }
    const ts = tiles.filter((t) => t.item.is_dir && t.item.frn !== undefined && t.item.frn !== null);
    const t = ts[Math.min(rank, ts.length - 1)];
    return t ? { frn: t.item.frn, name: t.item.name, x: r.left + t.x + t.w / 2, y: r.top + t.y + t.h / 2 } : null;
  }, { rank, sunburst });

  const step = async (kind, sunburst, rank) => {
    await page.evaluate(() => { window.__inputAt = 0; });
    let want;
    if (kind === "drill") {
      const t = await target(rank, sunburst);
      if (!t) return null;
      want = t.frn;
      await page.mouse.click(t.x, t.y);
    } else {
      want = await page.evaluate(() => navStack[navStack.length - 2].frn);
      if (sunburst) {
        const c = await page.evaluate(() => { const r = document.getElementById("treemap").getBoundingClientRect(); return [r.left + sbGeom.cx, r.top + sbGeom.cy]; });
        await page.mouse.click(c[0], c[1]);
      } else await page.keyboard.press("Backspace");
    }
    const r = await settle(want, sunburst);
    await page.waitForTimeout(60);
    return r;
  };

  // One round: into four top folders and back, then down four levels along
  // the largest folders and back up.
  const plan = [];
  for (let k = 0; k < 4; k++) plan.push(["top " + k, "drill", k], ["up from top " + k, "up"]);
  for (let d = 1; d <= 4; d++) plan.push(["down to level " + d, "drill", 0]);
  for (let d = 4; d >= 1; d--) plan.push(["up from level " + d, "up"]);

  const report = async (view) => {
    const sunburst = view === "sunburst";
    const rows = new Map(plan.map(([label]) => [label, []]));
    for (let r = 0; r < rounds; r++) {
      for (const [label, kind, rank] of plan) {
        const fig = await step(kind, sunburst, rank);
        if (fig) rows.get(label).push(fig);
        if (fig && opt.verbose) {
          console.log(`  ${view} ${label}: reply ${ms(fig.reply)}, frames (start after the input, script) ` +
            fig.each.map(([t, s]) => t.toFixed(0) + "/" + s.toFixed(1)).join(" "));
        }
      }
    }
    console.log(`\n${view}: click -> last animation frame (median of ${rounds}; worst frame figures of all rounds)`);
    console.log("step".padEnd(18) + (sunburst ? "arcs" : "tiles").padStart(6) + "reply".padStart(10) + "1st frame".padStart(11) +
      "complete".padStart(11) + "frames".padStart(8) + "gap max".padStart(10) + "gaps>16.7".padStart(11) + "script max".padStart(12) + "long tasks".padStart(12));
    let worstFrame = 0, worstScript = 0, worstView = 0, late = 0, dropped = 0;
    const all = [...rows.values()].flat();
    for (const [label, figs] of rows) {
      if (!figs.length) continue;
      const gaps = figs.map((f) => frameGaps(f.stamps, 16.7 * 1.25));
      const gap = Math.max(...gaps.map((g) => g.longest)), over = gaps.reduce((s, g) => s + g.over, 0);
      const script = Math.max(...figs.map((f) => f.script));
      const complete = median(figs.map((f) => f.complete));
      worstFrame = Math.max(worstFrame, gap);
      worstScript = Math.max(worstScript, script);
      worstView = Math.max(worstView, ...figs.map((f) => f.complete));
      late += figs.filter((f) => f.complete > VIEW_LIMIT).length;
      dropped += over;
      console.log(label.padEnd(18) + String(figs[0].items).padStart(6) + ms(median(figs.map((f) => f.reply))).padStart(10) +
        ms(median(figs.map((f) => f.first))).padStart(11) + ms(complete).padStart(11) +
        String(median(figs.map((f) => f.frames))).padStart(8) + ms(gap).padStart(10) + String(over).padStart(11) +
        ms(script).padStart(12) + (figs.reduce((s, f) => s + f.long, 0) + "").padStart(12));
    }
    const frameCount = all.reduce((n, f) => n + f.frames, 0);
    console.log(`${view}: ${frameCount} animation frames, ${dropped} gaps over a display frame, longest gap ${ms(worstFrame)}, ` +
      `frame script median ${ms(median(all.flatMap((f) => f.each.map((e) => e[1]))))} and longest ${ms(worstScript)} (target ${FRAME_LIMIT} ms) ${verdict(worstScript <= FRAME_LIMIT)}`);
    console.log(`${view}: view complete median ${ms(median(all.map((f) => f.complete)))}, slowest ${ms(worstView)}, ` +
      `${late} of ${all.length} over ${VIEW_LIMIT} ms`);
  };

  const views = opt.views.split(",");
  if (views.includes("treemap")) await report("treemap");
  await page.click("#sbBtn");
  await page.waitForFunction(() => sbTree && sbRepaint && animFrame === 0);
  if (views.includes("sunburst")) await report("sunburst");

  // The sunburst of "data": drawn at once (layout, paint, and the canvas
  // read back so the drawing is flushed), hit tests at random points, and
  // hover repaints over arcs; with the page's size tree (depth 3) and with
  // the back end's deepest (depth 4).
  for (const depth of [3, 4]) {
    const fig = await page.evaluate(async (depth) => {
      const tree = await vorlisk.invoke("dir_tree", { vol: spaceVol, frn: currentFrn(), depth, perNode: 24 });
      sbTree = tree;
      const ctx = document.getElementById("treemap").getContext("2d");
      const draw = [];
      for (let i = 0; i < 15; i++) {
        const t0 = performance.now();
        drawSunburst(false);
        ctx.getImageData(0, 0, 1, 1);
        draw.push(performance.now() - t0);
      }
      const layout = [];
      for (let i = 0; i < 15; i++) {
        const t0 = performance.now();
        layoutSunburst(sbTree, sbPseudo(), { W: sbGeom.regionW, H: 2 * sbGeom.cy, listW: 0, base: sbTree.name, sep: SEP });
        layout.push(performance.now() - t0);
      }
      const W = sbGeom.regionW, H = 2 * sbGeom.cy;
      let seed = 7;
      const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
      const n = 20000;
      let hits = 0;
      const h0 = performance.now();
      for (let i = 0; i < n; i++) if (sbHit(rnd() * W, rnd() * H)) hits++;
      const hitUs = (performance.now() - h0) * 1000 / n;
      const canvas = document.getElementById("treemap"), r = canvas.getBoundingClientRect();
      const hover = [];
      const arcs = sbArcs.filter((a, i) => i % Math.max(1, Math.floor(sbArcs.length / 150)) === 0);
      for (const a of arcs) {
        const m = (a.a0 + a.a1) / 2, rr = (a.r0 + a.r1) / 2;
        const t0 = performance.now();
        canvas.dispatchEvent(new MouseEvent("mousemove", { bubbles: true, clientX: r.left + sbGeom.cx + Math.cos(m) * rr, clientY: r.top + sbGeom.cy + Math.sin(m) * rr }));
        ctx.getImageData(0, 0, 1, 1);
        hover.push(performance.now() - t0);
      }
      const med = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
      let nodes = 0;
      const count = (t) => { nodes++; (t.children || []).forEach(count); };
      count(tree);
      return { nodes, arcs: sbArcs.length, draw: med(draw), drawMax: Math.max(...draw), layout: med(layout), hitUs, hits, n,
               hover: med(hover), hoverMax: Math.max(...hover), hovers: hover.length };
    }, depth);
    console.log(`\nsunburst of data, size tree depth ${depth}: ${fig.nodes.toLocaleString("en-GB")} nodes, ${fig.arcs.toLocaleString("en-GB")} arcs drawn`);
    console.log(`  draw at once ${ms(fig.draw)} (worst ${ms(fig.drawMax)}), of which layout ${ms(fig.layout)} (target ${FRAME_LIMIT} ms) ${verdict(fig.draw <= FRAME_LIMIT)}`);
    console.log(`  hit test ${fig.hitUs.toFixed(2)} µs a point (${fig.n.toLocaleString("en-GB")} random points, ${fig.hits.toLocaleString("en-GB")} on the wheel)`);
    console.log(`  hover repaint ${ms(fig.hover)} (worst ${ms(fig.hoverMax)}, ${fig.hovers} arcs) (target ${FRAME_LIMIT} ms) ${verdict(fig.hoverMax <= FRAME_LIMIT)}`);
  }
  if (errors.length) console.log("page errors: " + errors.join("; "));
  console.log("\n" + load());
} finally {
  await browser.close();
  await host.stop();
}
