// Both pages against the real back end on a generated tree of 100,000 files:
// the start-up order with the first-run scan of the tree and its progress,
// typing a query (one search in flight, the latest text last, a stale reply
// dropped), paging to the last row, sorting and column order, selection, names
// that look like markup, the quick-search page's keys and focus, and the
// screenshots of both pages.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { WAIT_MS, launchBrowser, openPage, screenshot, startHost } from "./harness.mjs";
import { makeTree } from "./tree.mjs";

const ODD = ['<img src=x onerror="window.__owned=1">.odd', "&amp; x.odd", `"quoted" 'single'.odd`, "new\nline.odd"];

let browser, host, tree, page, log;

// Every command the page sends, in order, with when its reply came back.
function watchCommands(p) {
  const seen = [];
  p.on("request", (r) => {
    if (!r.url().endsWith("/invoke")) return;
    const body = JSON.parse(r.postData());
    const entry = { command: body.command, args: body.args, done: false };
    seen.push(entry);
    r.__entry = entry;
  });
  const settle = (r) => { if (r.__entry) r.__entry.done = true; };
  p.on("requestfinished", settle);
  p.on("requestfailed", settle);
  return seen;
}
const only = (name) => log.filter((c) => c.command === name);
const inFlight = (name) => only(name).filter((c) => !c.done).length;

before(async () => {
  tree = makeTree({ dirs: 200, perDir: 500, sizedEvery: 1000, extra: Object.fromEntries(ODD.map((n) => [n, "x"])) });
  browser = await launchBrowser();
  host = await startHost({
    elevated: false,
    fake: {
      // the tree stands in for the machine's one local disk, so a first run scans it
      list_volumes: { ok: [{ root: tree, label: tree, fs: "ext4", ntfs: false, remote: false, unc: null, capacity: 1000000, free: 200000 }] },
      open_path: { ok: null }, reveal_path: { ok: null }, hide_spotlight: { ok: null },
    },
  });
});
after(async () => { await host?.stop(); await browser?.close(); });

describe("main page on the real back end", () => {
  test("start-up asks in order and the first run scans the one local disk, with progress", async () => {
    const ctx = await browser.newContext({ viewport: { width: 1480, height: 940 } });
    page = await ctx.newPage();
    page.vorliskErrors = [];
    page.on("pageerror", (e) => page.vorliskErrors.push(String(e)));
    log = watchCommands(page);
    // every text the card's stats line shows, from the first script on
    await page.addInitScript(() => {
      window.__statsSeen = [];
      new MutationObserver(() => {
        for (const s of document.querySelectorAll("#volumes .vol .stats")) {
          if (window.__statsSeen.at(-1) !== s.textContent) window.__statsSeen.push(s.textContent);
        }
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.goto(host.pageUrl("/index.html"));
    const card = `#volumes .vol[data-root="${tree}"]`;
    await page.locator(card + " .explore").waitFor({ state: "visible", timeout: WAIT_MS });
    // a path scan reads the volume list again just before it is sent
    assert.deepEqual(log.map((c) => c.command).slice(0, 9), ["platform_info", "is_elevated", "helper_running",
      "list_volumes", "list_excludes", "list_indexed", "has_caches", "list_volumes", "scan_path"]);
    assert.deepEqual(only("scan_path")[0].args, { path: tree });
    assert.equal(await page.isVisible("#elevBanner"), true);
    const seen = await page.evaluate(() => window.__statsSeen);
    assert.equal(seen[1], "First run — scanning automatically...");
    assert.ok(seen.some((t) => /^(Scanning\.\.\. [\d,]+ entries found|Building search index\.\.\. [\d,]+ entries)/.test(t)), seen.join(" | "));
    const stats = await page.textContent(card + " .stats");
    assert.match(stats, /^100,004 files · 200 folders, \d.*\n[\d,]+ ms \([\d,]+\/s, WALK\) ◐ checked every 10 s$/);
    assert.equal(await page.textContent(card + " .fs"), "local disk");
    assert.equal(await page.textContent(card + " .cap"), "976.6 KB disk · 80% full");
    assert.equal(await page.textContent("#footLeft"), "1 location indexed — 100,204 files + folders in memory");
    assert.equal(await page.evaluate(() => document.activeElement.id), "query");
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("typing numbers each search above the one before and shows the latest text; Escape drops a late reply", async () => {
    const before = only("search").length;
    await page.locator("#query").pressSequentially("item_", { delay: 15 });
    await page.waitForFunction(() => /^100,000 matches/.test(document.getElementById("searchMeta").textContent));
    const sent = only("search").slice(before);
    assert.ok(sent.length >= 1 && sent.length <= 5, String(sent.length));
    assert.equal(sent.at(-1).args.query, "item_");
    assert.deepEqual(Object.keys(sent.at(-1).args), ["query", "includeSystem", "useAlloc", "seq", "firstRows"]);
    // a newer text overtakes the search in flight, which the back end stops
    // (the full search after a text's first screen goes under that text's number)
    const countOf = (a, b) => b.args.firstOnly && !a.args.firstOnly && a.args.query === b.args.query && a.args.seq === b.args.seq;
    for (let k = 1; k < sent.length; k++) assert.ok(sent[k].args.seq > sent[k - 1].args.seq || countOf(sent[k], sent[k - 1]), JSON.stringify(sent));
    assert.match(await page.textContent("#searchMeta"),
      new RegExp(`^100,000 matches \\(4\\.9 KB in files\\) in [\\d.]+ ms · searched ${tree.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")} · system hidden · name order$`));
    assert.equal(await page.$eval("#spacer", (s) => s.getBoundingClientRect().height), 2400000);
    // past 10,000 hits the first screen is asked for alone, and drawn ahead of the count
    assert.deepEqual(sent.slice(-2).map((c) => [c.args.query, c.args.firstOnly === true]), [["item_", true], ["item_", false]]);
    const ahead = await host.invoke("search", { query: "item_", firstRows: 40, firstOnly: true });
    assert.equal(ahead.ok.partial, true);
    assert.deepEqual(ahead.ok.rows, (await host.invoke("fetch_results", { offset: 0, count: 40, useAlloc: false })).ok);

    // a search on its way when the box is emptied: its reply is dropped
    const until = async (done) => { for (const end = Date.now() + WAIT_MS; !done() && Date.now() < end;) await new Promise((r) => setTimeout(r, 5)); };
    await page.locator("#query").fill("item_0");
    await until(() => only("search").some((c) => c.args.query === "item_0"));
    await page.locator("#query").press("Escape");
    await until(() => !inFlight("search"));
    await page.waitForFunction(() => document.getElementById("searchMeta").textContent === "");
    assert.equal(inFlight("search"), 0);
    assert.equal(await page.$$eval(".hit", (h) => h.length), 0);
  });

  test("a new result draws its first screen from the search's reply, and fetches only the margin", async () => {
    await page.$eval("#results", (r) => { r.scrollTop = 0; });
    const from = log.length;
    await page.locator("#query").fill("item_01");
    await page.waitForFunction(() => /^10,000 matches/.test(document.getElementById("searchMeta").textContent));
    const view = await page.$eval("#results", (r) => Math.ceil(r.clientHeight / 24) + 1);
    await page.waitForFunction((n) => document.querySelectorAll(".hit").length >= n, view);
    const search = log.slice(from).filter((c) => c.command === "search").at(-1);
    assert.equal(search.args.firstRows, view);
    const fetches = log.slice(log.indexOf(search)).filter((c) => c.command === "fetch_results");
    assert.ok(fetches.every((c) => c.args.offset >= view), JSON.stringify(fetches.map((c) => c.args)));
    // the rows drawn are those a fetch gives
    const rows = (await host.invoke("fetch_results", { offset: 0, count: view, useAlloc: false })).ok;
    const drawn = await page.$$eval(".hit", (hs) => hs.slice(0, hs.length).map((h) => h.dataset.path));
    assert.deepEqual(drawn.slice(0, view), rows.map((r) => r.path));
  });

  test("paging reaches the 100,000th row in screen steps, each fetch within 500 rows", async () => {
    await page.locator("#query").fill("item_");
    await page.waitForFunction(() => /^100,000 matches/.test(document.getElementById("searchMeta").textContent));
    await page.waitForSelector(".hit");
    const firstFetch = log.length;
    const step = await page.$eval("#results", (r) => r.clientHeight);
    const max = await page.$eval("#results", (r) => r.scrollHeight - r.clientHeight);
    // every screen along the first 2,000 rows, then jumps, then the end
    for (let y = step; y < 48000; y += step) await page.$eval("#results", (r, v) => { r.scrollTop = v; }, y);
    for (const y of [max / 3, max / 2, max]) {
      await page.$eval("#results", (r, v) => { r.scrollTop = v; }, y);
      await page.waitForTimeout(30);
    }
    await page.waitForFunction(() => {
      const hits = document.querySelectorAll(".hit");
      return hits.length && hits[hits.length - 1].dataset.path.endsWith("item_099999.dat");
    });
    const fetches = log.slice(firstFetch).filter((c) => c.command === "fetch_results");
    assert.ok(fetches.length > 5, String(fetches.length));
    assert.ok(fetches.every((c) => c.args.count <= 500 && c.args.useAlloc === false));
    const last = await page.$$eval(".hit", (hs) => {
      const h = hs[hs.length - 1];
      return { top: h.offsetTop, text: h.querySelector(".p").textContent, odd: h.classList.contains("odd") };
    });
    assert.deepEqual(last, { top: 99999 * 24, text: "📄 " + join(tree, "d199", "item_099999.dat"), odd: false });
  });

  test("sorting by a column head orders the whole set; columns reorder and keep their order", async () => {
    await page.click("#resultsHead .h-size");
    await page.waitForFunction(() => document.querySelector(".hit .sz")?.textContent === "100 B");
    assert.equal(await page.textContent("#resultsHead .sorted"), "Size ▼");
    assert.equal(await page.$eval("#results", (r) => r.scrollTop), 0);
    assert.equal(await page.getAttribute(".hit", "data-path"), join(tree, "d198", "item_099000.dat"));
    await page.click("#resultsHead .h-path");
    await page.waitForFunction((p) => document.querySelector(".hit")?.dataset.path === p, join(tree, "d000", "item_000000.dat"));
    assert.equal(await page.textContent("#resultsHead .sorted"), "Name & path ▲");
    assert.deepEqual(only("sort_results").map((c) => [c.args.key, c.args.desc]), [["size", true], ["path", false]]);

    await page.dragAndDrop("#resultsHead .h-path", "#resultsHead .h-size");
    assert.deepEqual(await page.$$eval("#resultsHead .hcell", (c) => c.map((x) => x.dataset.col)), ["path", "size", "date"]);
    await page.waitForFunction(() => document.querySelector(".hit").children[1].classList.contains("p"));
    await page.reload();
    await page.waitForSelector("#resultsHead .hcell");
    assert.deepEqual(await page.$$eval("#resultsHead .hcell", (c) => c.map((x) => x.dataset.col)), ["path", "size", "date"]);
    await page.evaluate(() => localStorage.removeItem("vlColOrder"));
  });

  test("selection: ticked rows, select all 100,000 in pages of 500", async () => {
    await page.reload();
    await page.waitForFunction(() => !document.getElementById("query").disabled);
    await page.locator("#query").fill("item_");
    await page.waitForFunction(() => /^100,000 matches/.test(document.getElementById("searchMeta").textContent));
    await page.waitForSelector(".hit");
    await page.click(".hit >> nth=0 >> .cbx");
    await page.click(".hit >> nth=3 >> .cbx");
    assert.equal(await page.textContent("#selCount"), "2");
    assert.equal(await page.$$eval(".hit.sel", (h) => h.length), 2);
    const mark = log.length;
    await page.click("#resultsHead .h-cbx");
    await page.waitForFunction(() => document.getElementById("selCount").textContent === "100,000", null, { timeout: WAIT_MS });
    const pages = log.slice(mark).filter((c) => c.command === "fetch_results" && c.args.count === 500);
    assert.equal(pages.length, 200);
    assert.deepEqual(pages.slice(0, 3).map((c) => c.args.offset), [0, 500, 1000]);
    assert.equal(await page.$eval("#resultsHead .h-cbx", (c) => c.checked && !c.indeterminate), true);
    await page.click("#selClear");
    assert.equal(await page.isVisible("#selBar"), false);
  });

  test("names that look like markup show as text", async () => {
    await page.locator("#query").fill("odd");
    await page.waitForFunction(() => /^4 matches/.test(document.getElementById("searchMeta").textContent));
    await page.waitForFunction(() => document.querySelectorAll(".hit").length === 4);
    const shown = await page.$$eval(".hit", (hs) => hs.map((h) => [h.dataset.path, h.querySelector(".p").textContent]));
    assert.deepEqual(shown.map((s) => s[0]).sort(), ODD.map((n) => join(tree, n)).sort());
    for (const [path, txt] of shown) assert.equal(txt, "📄 " + path);
    assert.equal(await page.$$eval("#results img", (x) => x.length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });

  test("screenshots with results on screen", async () => {
    await page.locator("#query").fill("item_00");
    await page.waitForFunction(() => /^10,000 matches/.test(document.getElementById("searchMeta").textContent));
    await page.waitForSelector(".hit");
    await screenshot(page, "main-1480x940");
    await page.setViewportSize({ width: 680, height: 460 });
    await page.waitForTimeout(100);
    await screenshot(page, "main-680x460");
    assert.deepEqual(page.vorliskErrors, []);
  });
});

describe("quick-search page on the real back end", () => {
  test("keys, focus and the rows of a real quick search; screenshots", async () => {
    for (const viewport of [{ width: 680, height: 460 }, { width: 1480, height: 940 }]) {
      const spot = await openPage(browser, host, "/spotlight.html", { viewport });
      const slog = watchCommands(spot);
      assert.equal(await spot.evaluate(() => document.activeElement.id), "q");
      await spot.locator("#q").pressSequentially("item_0000", { delay: 20 });
      // the shorter prefixes typed on the way also show 8 rows: wait for the whole query's answer
      for (const end = Date.now() + WAIT_MS; Date.now() < end && !slog.some((c) => c.command === "quick_search" && c.args.query === "item_0000" && c.done);) await new Promise((r) => setTimeout(r, 20));
      await spot.waitForFunction(() => document.querySelectorAll("#results .row").length === 8);
      const qs = slog.filter((c) => c.command === "quick_search");
      assert.deepEqual(qs.at(-1).args, { query: "item_0000", limit: 8, countHidden: true });
      const names = await spot.$$eval("#results .nm", (n) => n.map((x) => x.textContent));
      assert.deepEqual(names, ["item_000000.dat", "item_000001.dat", "item_000002.dat", "item_000003.dat",
        "item_000004.dat", "item_000005.dat", "item_000006.dat", "item_000007.dat"]);
      assert.equal(await spot.textContent("#results .row.sel .sz"), "1 B");
      await spot.keyboard.press("ArrowUp");
      assert.equal(await spot.textContent("#results .row.sel .nm"), "item_000007.dat");
      await spot.waitForTimeout(300);
      const file = join(process.env.VORLISK_SCREENSHOTS || "/tmp", `spotlight-${viewport.width}x${viewport.height}.png`);
      await spot.screenshot({ path: file, omitBackground: true });
      await spot.keyboard.press("Enter");
      for (const end = Date.now() + WAIT_MS; Date.now() < end && !slog.some((c) => c.command === "hide_spotlight" && c.done);) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(slog.filter((c) => c.command !== "quick_search" && c.command !== "platform_info").map((c) => [c.command, c.args.path]),
        [["open_path", join(tree, "d000", "item_000007.dat")], ["hide_spotlight", undefined]]);
      // shown again: cleared and focused
      await spot.evaluate(() => document.getElementById("q").blur());
      await host.waitSubscribers(1);
      await host.emit("spotlight-shown", null);
      await spot.waitForFunction(() => document.querySelectorAll("#results .row").length === 0 && document.activeElement.id === "q");
      assert.equal(await spot.inputValue("#q"), "");
      assert.deepEqual(spot.vorliskErrors, []);
      await spot.context().close();
    }
  });
});
