// Browser benchmark of the main page on a real index of 1,000,000 or
// 4,000,000 entries: from the last key press of a query to its first rows
// painted, and scrolling the result list from top to bottom in steps of one
// screen (the longest frame, frames over 50 ms, long tasks). Prints the
// figures with met or MISSED beside their targets (first rows within 100 ms
// after the pause, no scroll frame over 50 ms; on a quiet machine) and the
// load average.
//
//   node bench/pages/bench_pages.mjs [--size 1m|4m] [--dirs 1000] [--per-dir 1000] [--folder DIR | --tree DIR]
//                                    [--busy N] [--max-steps 5000] [--verbose] [--fetch-delay MS]
//
// --size 4m is the tree of 1000 folders of 4000 files (4,001,000 entries);
// --dirs and --per-dir give any other. --busy N runs the same figures with N
// busy loops of the benchmark's own at normal priority (0: none, the default;
// "all": one per processor), as a machine that compiles meanwhile.
// --max-steps bounds the screen steps of the scrolling (spread evenly over the
// list when it has more screens). --verbose lists every wheel frame with blank
// rows: when it came, the rows missing, and the row fetch it waited for.
// --fetch-delay holds every reply of a row fetch back MS ms in the page while
// the wheel scrolls, as a busy machine does now and then: how long a fetch the
// drawn margin of rows covers.
// Needs the test host (VORLISK_TEST_HOST, default build/release/src/main/vorlisk-test-host)
// and playwright-core from tests/pages (npm ci there). The tree is generated
// once into --folder (default $TMPDIR/vorlisk-bench-pages-DIRSxPER-DIR; a
// folder holding other files is refused) and reused, unless --tree names one
// made before. With
// VORLISK_BENCH_SMOKE=1 it is a tree of 25,000 files and each figure is taken
// once. Every wait for the page gives up after a minute, naming what it waited
// for. There is no peer for a page's paint times, so none is timed here.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { WAIT_MS, bounded, busyLoad, finishGeneratedFolder, frameGaps, generatedFolder, launchBrowser, loadText, makeTree,
         median, scanTree, smoke, startHost, verdict } from "./bench_common.mjs";

const SIZES = { "1m": [1000, 1000], "4m": [1000, 4000] };
const { values: opt } = parseArgs({ options: {
  size: { type: "string", default: "1m" }, dirs: { type: "string" }, "per-dir": { type: "string" },
  folder: { type: "string" }, tree: { type: "string" }, "scroll-query": { type: "string" },
  busy: { type: "string", default: "0" }, "max-steps": { type: "string", default: "5000" },
  verbose: { type: "boolean", default: false }, "fetch-delay": { type: "string", default: "0" },
} });
const fetchDelay = Number(opt["fetch-delay"]);
if (!(Number.isInteger(fetchDelay) && fetchDelay >= 0 && fetchDelay <= 1000)) throw new Error("--fetch-delay takes 0 to 1000 ms");
if (!SIZES[opt.size]) throw new Error("--size takes " + Object.keys(SIZES).join(" or "));
const busy = opt.busy === "all" ? 0 : Number(opt.busy);
if (!(opt.busy === "all" || (Number.isInteger(busy) && busy >= 0 && busy <= 256))) throw new Error("--busy takes 0 to 256 loops or all");
const maxSteps = Number(opt["max-steps"]);
if (!(Number.isInteger(maxSteps) && maxSteps >= 10)) throw new Error("--max-steps takes 10 or more");

const dirs = Number(opt.dirs ?? (smoke ? 25 : SIZES[opt.size][0]));
const perDir = Number(opt["per-dir"] ?? SIZES[opt.size][1]);
if (!(Number.isInteger(dirs) && dirs > 0 && dirs <= 1000 && Number.isInteger(perDir) && perDir > 0 && perDir <= 100000)) {
  throw new Error("--dirs takes 1 to 1000 folders and --per-dir 1 to 100000 files");
}
// The list scrolled: some 100,000 hits, whatever the tree's size (its file
// numbers have at least 6 digits, so "item_0" holds 10^5 of a million).
const digits = Math.max(6, String(dirs * perDir - 1).length);
const scrollQuery = opt["scroll-query"] ?? (smoke ? "item_001" : "item_" + "0".repeat(digits - 5));
const repeats = smoke ? 1 : 5;
let tree = opt.tree;
if (!tree) {
  const { dir, made } = generatedFolder(opt.folder, `vorlisk-bench-pages-${dirs}x${perDir}`, "tree.json");
  if (made) tree = made.root;
  else {
    const t0 = Date.now();
    tree = makeTree({ dirs, perDir, sizedEvery: smoke ? 100 : 1000, parent: dir });
    finishGeneratedFolder(dir, "tree.json", { root: tree, dirs, perDir });
    console.log(`tree: ${dirs * perDir + dirs} entries in ${((Date.now() - t0) / 1000).toFixed(1)} s at ${tree}`);
  }
  if (!existsSync(tree)) throw new Error(`the tree recorded in ${join(dir, "tree.json")} is gone: remove ${dir}`);
}
if (!existsSync(tree)) throw new Error("no tree at " + tree);

// the targets, met on a quiet machine
const FIRST_ROWS_MS = 100, FRAME_MS = 50;
console.log(loadText() + " before the run");
const host = await startHost({ fake: { list_volumes: { ok: [] } } });
const browser = await launchBrowser();
let load = null;
try {
  const { entries } = await scanTree(host, tree);
  load = busy || opt.busy === "all" ? busyLoad(busy) : null;
  if (load) console.log(`with ${load.describe()} of the benchmark's own from here on`);

  const ctx = await browser.newContext({ viewport: { width: 1480, height: 940 } });
  const page = await ctx.newPage();
  await page.addInitScript(() => {
    // frame gaps and long tasks
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    window.__long = [];
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: "longtask", buffered: true });
    // {start, end} of every row fetch, to its reply's headers (end 0 while it is on its way),
    // each held back __fetchDelay ms (set for the wheel scrolling only)
    window.__fetches = [];
    window.__fetchDelay = 0;
    const realFetch = window.fetch.bind(window);
    window.fetch = (url, init) => {
      let command = "";
      try { command = JSON.parse(init.body).command; } catch (e) { /* not a command */ }
      if (command !== "fetch_results") return realFetch(url, init);
      const f = { start: performance.now(), end: 0 };
      window.__fetches.push(f);
      const held = window.__fetchDelay ? new Promise((res) => setTimeout(res, window.__fetchDelay)) : null;
      return Promise.all([realFetch(url, init), held]).then(([res]) => { f.end = performance.now(); return res; });
    };
    // and the moments rows were last put in and a search's result last shown
    window.__rowsAt = 0;
    window.__metaAt = 0;
    document.addEventListener("DOMContentLoaded", () => {
      new MutationObserver(() => {
        if (document.getElementById("spacer").children.length) window.__rowsAt = performance.now();
      }).observe(document.getElementById("spacer"), { childList: true });
      new MutationObserver(() => {
        if (/ matches/.test(document.getElementById("searchMeta").textContent)) window.__metaAt = performance.now();
      }).observe(document.getElementById("searchMeta"), { childList: true, characterData: true, subtree: true });
    });
  });
  await page.goto(host.pageUrl("/index.html"));
  await page.waitForFunction(() => !document.getElementById("query").disabled);
  const debounce = entries > 2000000 ? 250 : 80;

  // Key press to first rows painted: the query without its last letter is
  // searched first, until its result is shown; then the last key is pressed
  // and timed until the frame after the new result was shown (its rows put
  // in, or no rows for no hits). "after the pause" leaves out the pause the
  // page waits after a key for the next one.
  console.log(`\nkey press -> first rows painted (pause ${debounce} ms; median and worst of ${repeats}; ` +
              `target: after the pause within ${FIRST_ROWS_MS} ms)`);
  // "search" is the back end's own time of the search, as the result line says
  // it; "key->paint" is to the first rows painted, which may come ahead of the
  // count; "count" is to the result line painted, after the pause
  console.log("query".padEnd(18) + "hits".padStart(12) + "search".padStart(11) + "key->paint".padStart(13) +
              "after pause".padStart(13) + "worst".padStart(10) + "count".padStart(12) + "   target");
  const keyMissed = [];
  for (const q of ["item_0123", "item_01", "item_0", "item_", "*_99*.dat", "item_ size:>50b"]) {
    const runs = [], counts = [], searched = [];
    let hits = "";
    for (let r = 0; r < repeats; r++) {
      await page.evaluate(() => { window.__metaAt = 0; });
      await page.locator("#query").fill(q.slice(0, -1));
      await page.waitForFunction(() => window.__metaAt > 0 && !/^searching/.test(document.getElementById("searchMeta").textContent));
      await page.waitForTimeout(150);
      await page.evaluate((want) => {
        window.__run = new Promise((res) => {
          const box = document.getElementById("query"), meta = document.getElementById("searchMeta");
          let start = 0, rows = null;
          box.addEventListener("keydown", () => { start = performance.now(); window.__rowsAt = 0; }, { once: true });
          // the frame after the first rows of the new text were put in (they
          // may come ahead of the count), and the one after its count was shown
          const painted = (then) => requestAnimationFrame(() => setTimeout(() => then(performance.now() - start), 0));
          const poll = () => {
            if (start && rows === null && window.__rowsAt > start && box.value === want) {
              rows = 0;
              painted((ms) => { rows = ms; });
            }
            const shown = window.__metaAt > start && (window.__rowsAt > start || /^0 matches/.test(meta.textContent));
            if (start && shown && box.value === want && !/^searching/.test(meta.textContent)) {
              const text = meta.textContent;
              painted((ms) => res({ paint: rows || ms, count: ms, meta: text }));
            } else setTimeout(poll, 1);
          };
          poll();
        });
      }, q);
      await page.locator("#query").press(q.at(-1));
      const run = await bounded(page.evaluate(() => window.__run), `the result of "${q}" on screen`);
      runs.push(run.paint);
      counts.push(run.count);
      hits = run.meta.split(" matches")[0];
      searched.push(Number((/ in ([\d.]+) ms/.exec(run.meta) || [0, NaN])[1]));
    }
    const med = median(runs), worst = Math.max(...runs), met = med - debounce <= FIRST_ROWS_MS;
    if (!met) keyMissed.push(q);
    console.log(q.padEnd(18) + hits.padStart(12) + (median(searched).toFixed(1) + " ms").padStart(11) + (med.toFixed(1) + " ms").padStart(13) +
      ((med - debounce).toFixed(1) + " ms").padStart(13) + (worst.toFixed(1) + " ms").padStart(10) +
      ((median(counts) - debounce).toFixed(1) + " ms").padStart(12) + "   " + verdict(met));
  }
  console.log(`first rows within ${FIRST_ROWS_MS} ms after the pause at ${entries.toLocaleString("en-GB")} entries: ` +
              (keyMissed.length ? `${verdict(false)} (${keyMissed.join(", ")})` : verdict(true)) + `; ${loadText()}`);

  // The same frame figures of the page left idle for 3 s: on a busy machine
  // even an idle page misses frames, which the scrolling figures include.
  const idleMs = smoke ? 300 : 3000;
  const idle = await page.evaluate((idleMs) => new Promise((res) => {
    const start = window.__frames.length;
    setTimeout(() => {
      res(window.__frames.slice(start));
    }, idleMs);
  }), idleMs).then((f) => ({ ...frameGaps(f, 50), frames: f.length }));
  console.log(`\nidle page for ${idleMs / 1000} s: ${idle.frames} frames, longest ${idle.longest.toFixed(1)} ms, ${idle.over} over 50 ms`);

  // Scrolling top to bottom in steps of one screen; each step waits until the
  // rows of the new window are drawn.
  console.log(`\nscrolling the result list top to bottom in screen steps (at most ${maxSteps}; ` +
              `target: no frame over ${FRAME_MS} ms)`);
  console.log("query".padEnd(10) + "rows".padStart(12) + "steps".padStart(8) + "total s".padStart(9) +
    "ms/step".padStart(9) + "longest frame".padStart(15) + "frames>50ms".padStart(13) + "long tasks".padStart(12) + "   target");
  for (const q of scrollQuery.split(",")) {
    // the query's own result, not the one before it
    await page.evaluate(() => { window.__metaAt = 0; });
    await page.locator("#query").fill(q);
    await page.waitForFunction((want) => document.getElementById("query").value === want && window.__metaAt > 0 &&
      / matches/.test(document.getElementById("searchMeta").textContent) && document.querySelector(".hit"), q);
    await page.waitForTimeout(300);
    const r = await page.evaluate(async ([waitMs, maxSteps]) => {
      const list = document.getElementById("results");
      const covered = () => {
        const top = virtualTop(), h = list.clientHeight;
        const first = Math.floor(top / ROW), last = Math.min(resultTotal - 1, Math.floor((top + h - 1) / ROW));
        return renderedRange.first <= first && renderedRange.last >= last;
      };
      const nextTask = () => new Promise((res) => setTimeout(res, 0));
      window.__frames.length = 0;
      window.__long.length = 0;
      const t0 = performance.now();
      let steps = 0;
      const max = list.scrollHeight - list.clientHeight;
      // one screen of rows a step, also where the list scrolls in a scaled space
      const full = resultTotal * ROW, h = list.clientHeight;
      const step = full > MAX_SPACER ? h * (MAX_SPACER - h) / (full - h) : h;
      while (list.scrollTop < max && steps < maxSteps) {
        const from = list.scrollTop;
        list.scrollTop = Math.min(max, list.scrollTop + step);
        steps++;
        // a list whose top no longer moves would be scrolled for ever
        if (list.scrollTop <= from) throw new Error(`the list does not scroll past ${from} of ${max} px`);
        // the scroll event arrives with the next frame; then the fetch answers
        const end = performance.now() + waitMs;
        do {
          await nextTask();
          if (performance.now() > end) throw new Error(`the rows at ${list.scrollTop} px were not drawn within ${waitMs / 1000} s`);
        } while (!covered());
      }
      const t1 = performance.now();
      const frames = window.__frames.filter((t) => t >= t0 && t <= t1);
      const lastRow = document.querySelector(".hit:last-child")?.dataset.path || "";
      return { rows: resultTotal, steps, ms: t1 - t0, frames, long: window.__long.length, lastRow };
    }, [WAIT_MS, maxSteps]).then((r) => ({ ...r, ...frameGaps(r.frames, FRAME_MS), frames: r.frames.length }));
    console.log(q.padEnd(10) + r.rows.toLocaleString("en-GB").padStart(12) + String(r.steps).padStart(8) +
      (r.ms / 1000).toFixed(1).padStart(9) + (r.ms / r.steps).toFixed(2).padStart(9) +
      (r.longest.toFixed(1) + " ms").padStart(15) + String(r.over).padStart(13) + String(r.long).padStart(12) +
      "   " + verdict(r.over === 0));
    console.log(`  last row drawn: ${r.lastRow}; ${r.frames} frames; ${loadText()}`);
  }

  // Wheel scrolling of the last query's list from the top: steps of 400 px
  // two display frames apart, down and then back up. Every animation frame
  // notes how many rows of the view are not drawn; the target is no frame
  // with a blank row.
  console.log("\nwheel scrolling the result list in 400 px steps, 33 ms apart" + (fetchDelay ? `, each row fetch held back ${fetchDelay} ms` : ""));
  await page.evaluate((ms) => { window.__fetchDelay = ms; }, fetchDelay);
  await page.$eval("#results", (list) => { list.scrollTop = 0; });
  // the rows in view come first, then the margin below them
  await page.waitForFunction(() => renderedRange.first === 0 && renderedRange.last >= Math.min(resultTotal - 1, 2 * OVERSCAN));
  const box = await page.$eval("#results", (list) => { const b = list.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; });
  await page.mouse.move(box[0], box[1]);
  const wheel = [];
  for (const [label, dy, steps] of [["down", 400, 150], ["up", -400, 100]]) {
    await page.evaluate(() => {
      const list = document.getElementById("results");
      window.__blank = { on: true, frames: 0, blank: 0, rows: 0, missing: 0, t0: performance.now(), fetches: window.__fetches.length, seen: [] };
      const tick = () => {
        const b = window.__blank;
        if (!b.on) return;
        const top = virtualTop(), first = Math.floor(top / ROW);
        const last = Math.min(resultTotal - 1, Math.floor((top + list.clientHeight - 1) / ROW));
        const drawn = Math.max(0, Math.min(last, renderedRange.last) - Math.max(first, renderedRange.first) + 1);
        b.frames++;
        b.rows += last - first + 1;
        b.missing += last - first + 1 - drawn;
        if (drawn < last - first + 1) {
          b.blank++;
          const now = performance.now(), waiting = window.__fetches.filter((f) => !f.end || f.end > now).at(-1);
          b.seen.push({ at: now - b.t0, frame: b.frames, missing: last - first + 1 - drawn, view: [first, last],
                        drawn: [renderedRange.first, renderedRange.last], waiting: waiting ? now - waiting.start : null });
        }
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    for (let i = 0; i < steps; i++) {
      await page.mouse.wheel(0, dy);
      await page.waitForTimeout(33);
    }
    await page.waitForTimeout(200);
    const b = await page.evaluate(() => {
      window.__blank.on = false;
      // how long the row fetches of this pass took, from the ask to the reply
      const took = window.__fetches.slice(window.__blank.fetches).filter((f) => f.end).map((f) => f.end - f.start);
      return { ...window.__blank, took };
    });
    wheel.push(b);
    console.log(`${label.padEnd(6)}${String(steps).padStart(5)} steps ${String(b.frames).padStart(6)} frames ${String(b.blank).padStart(5)} with blank rows ` +
      `(${(100 * b.blank / b.frames).toFixed(1)}% of frames, ${(100 * b.missing / b.rows).toFixed(1)}% of the rows in view)`);
    if (opt.verbose) {
      console.log(`  ${b.took.length} row fetches, median ${median(b.took).toFixed(1)} ms, slowest ${Math.max(0, ...b.took).toFixed(1)} ms`);
      for (const f of b.seen) {
        console.log(`  frame ${f.frame} at ${f.at.toFixed(0)} ms: ${f.missing} rows blank, view ${f.view.join("-")}, drawn ${f.drawn.join("-")}, ` +
          (f.waiting === null ? "no fetch on its way" : `fetch on its way for ${f.waiting.toFixed(1)} ms`));
      }
    }
  }
  const blank = wheel.reduce((n, b) => n + b.blank, 0);
  console.log(`frames with blank rows: ${blank} of ${wheel.reduce((n, b) => n + b.frames, 0)} (target 0) ${verdict(blank === 0)}`);
  console.log("\n" + loadText() + " after the run" + (load ? `, with ${load.describe()}` : ""));
} finally {
  if (load) await load.stop();
  await browser.close();
  await host.stop();
}
