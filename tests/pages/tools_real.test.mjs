// The main page's tools against the real back end, on two generated locations
// (a "home" folder and a "backup" made partly with cp): the Disk Space tab by
// clicks, crumbs, typed paths and Backspace; treemap and sunburst hit tests on
// the drawn geometry; the reclaim filter on files with old times; the audit of
// a folder with copies; duplicates found and verified by hashing; the keeper
// rules through the settings file, read back by a second host; collecting and
// deleting to the trash with the index following; and screenshots of it all.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync } from "node:fs";
import { join } from "node:path";
import { WAIT_MS, launchBrowser, openPage, screenshot, startHost } from "./harness.mjs";
import { arcPoint, hubPoint, tilePoint } from "./map_points.mjs";
import { writeTree } from "./tree.mjs";

const KiB = 1024, MiB = 1024 * 1024;
const DAY = 86400000;
let browser, host, page, home, backup;

function human(b) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = b, u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return (u === 0 ? String(v) : v.toFixed(1)) + " " + units[u];
}
// what a folder walk counts for a file: its logical size
const bytes = (p) => statSync(p).size;
const ageFile = (p, days) => { const t = new Date(Date.now() - days * DAY); utimesSync(p, t, t); };

// Polls `get` until it deep-equals `want` (WAIT_MS at most), then asserts on the last value.
async function eventually(get, want, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let got;
  for (;;) {
    try { got = await get(); assert.deepEqual(got, want); return; } catch (e) { if (Date.now() > end) throw e; }
    await new Promise((r) => setTimeout(r, 40));
  }
}
const rows = (p) => p.$$eval("#children .row", (rs) => rs.map((r) => r.querySelector(".nm").textContent));
const crumbs = (p) => p.$$eval("#crumbs > span", (cs) => cs.map((c) => c.textContent).join(""));
// The folder on screen once its drawing settled: the listing's path, and for
// the sunburst the tree of that same folder.
async function drawn(p, path) {
  await p.waitForFunction((want) => currentListing && currentListing.path === want && !animFrame &&
    (spaceView === "treemap" ? tiles.length > 0 : sbRepaint !== null && sbTree && sbTree.frn === currentListing.frn), path);
}
async function menuOn(p, selector, act) {
  await p.click(selector, { button: "right" });
  await p.click(`#ctxmenu .mi[data-act="${act}"]`);
}
const settingsFile = () => JSON.parse(readFileSync(join(host.dataDir, "config", "vorlisk", "settings.json"), "utf8"));

before(async () => {
  const tmp = process.env.VORLISK_PAGES_TMP || "/tmp";
  home = writeTree(mkdtempSync(join(tmp, "a-home-")), {
    docs: { "report.pdf": 1.5 * MiB, "photo.jpg": 1.25 * MiB, "notes.txt": "only here\n", "mismatch.bin": 1.1 * MiB, ".DS_Store": 600 },
    media: { "movie.mkv": 3 * MiB, "clip.mp4": 2 * MiB, old: { "ancient.iso": 2.5 * MiB, "older.img": 0.75 * MiB } },
    projects: Object.fromEntries(Array.from({ length: 12 }, (_, i) => ["p" + String(i + 1).padStart(2, "0"),
      i === 0 ? { "installer.bin": 1.2 * MiB } : { "src.tar": (12 - i) * 64 * KiB }])),
    junk: { "a.tmp": 40 * KiB, "b.tmp": 20 * KiB, "c d%.tmp": 10 * KiB, empty1: {}, nest: { empty2: {} } },
  });
  for (const f of ["docs/report.pdf", "docs/photo.jpg", "docs/mismatch.bin", "media/movie.mkv", "projects/p01/installer.bin"]) ageFile(join(home, f), 10);
  ageFile(join(home, "media/old/ancient.iso"), 200);
  ageFile(join(home, "media/old/older.img"), 800);
  // the backup: copies made by cp (newer than the originals), one same-size file with other bytes
  backup = writeTree(mkdtempSync(join(tmp, "b-backup-")), { docs: {}, media: {}, other: { "mismatch.bin": 1.1 * MiB } });
  execFileSync("cp", [join(home, "docs/report.pdf"), join(home, "docs/photo.jpg"), join(backup, "docs")]);
  execFileSync("cp", [join(home, "media/movie.mkv"), join(backup, "media")]);
  execFileSync("cp", [join(home, "projects/p01/installer.bin"), backup]);

  browser = await launchBrowser();
  host = await startHost({ elevated: false, fake: { list_volumes: { ok: [] }, open_path: { ok: null }, reveal_path: { ok: null } } });
  for (const path of [home, backup]) {
    const r = await host.invoke("scan_path", { path });
    assert.ok(r.ok, JSON.stringify(r));
  }
  page = await openPage(browser, host);
  await page.waitForFunction(() => Object.keys(volRoots).length === 2);
});
after(async () => { await host?.stop(); await browser?.close(); });

describe("Disk Space on the real back end", () => {
  test("clicks, crumbs, typed paths and Backspace move through the folders", async () => {
    await page.click('.tab[data-view="space"]');
    await drawn(page, home);
    assert.equal(await crumbs(page), home);
    assert.equal(await page.isDisabled("#upBtn"), true);
    // a folder location inside a bigger file system shows its own bytes only
    assert.deepEqual(await rows(page), ["📁 media", "📁 projects", "📁 docs", "📁 junk"]);
    const mediaBytes = ["movie.mkv", "clip.mp4", "old/ancient.iso", "old/older.img"].reduce((s, f) => s + bytes(join(home, "media", f)), 0);
    assert.equal(await page.textContent("#children .row.dir >> nth=0 >> .sz"), human(mediaBytes));

    await page.click("#children .row.dir >> text=media");
    await drawn(page, join(home, "media"));
    assert.equal(await crumbs(page), home + "/media");
    assert.deepEqual(await rows(page), ["📁 old", "📄 movie.mkv", "📄 clip.mp4"]);
    assert.equal(await page.getAttribute("#children .row >> nth=1", "data-path"), join(home, "media/movie.mkv"));
    await page.keyboard.press("Backspace");
    await drawn(page, home);
    assert.equal(await crumbs(page), home);

    // typed paths: a folder two levels down, then a crumb above it; a file; errors
    await page.fill("#gotoInput", join(home, "media", "old") + "/x");
    await page.press("#gotoInput", "Backspace");   // edits the text, does not go up
    assert.equal(await page.inputValue("#gotoInput"), join(home, "media", "old") + "/");
    assert.equal(await crumbs(page), home);
    await page.press("#gotoInput", "Enter");
    await drawn(page, join(home, "media/old"));
    assert.equal(await crumbs(page), home + "/media/old");
    await page.click("#crumbs .crumb >> text=media");
    await drawn(page, join(home, "media"));
    assert.equal(await crumbs(page), home + "/media");
    await page.fill("#gotoInput", join(home, "media/movie.mkv"));
    await page.press("#gotoInput", "Enter");
    await page.waitForFunction(() => currentListing.path.endsWith("movie.mkv"));
    assert.equal(await crumbs(page), home + "/media/movie.mkv");
    assert.deepEqual(await rows(page), []);
    // names under a POSIX root are bytes: another case names another folder
    for (const [path, error] of [[join(home, "nowhere"), "folder not found in the index — it may have been deleted or moved"],
                                 [join(home, "MEDIA", "old"), "folder not found in the index — it may have been deleted or moved"],
                                 ["/proc/nowhere", "that path isn't inside any scanned location"]]) {
      await page.fill("#gotoInput", path);
      await page.press("#gotoInput", "Enter");
      await page.waitForFunction((e) => $("gotoInput").title === e, error);
      assert.equal(await page.getAttribute("#gotoInput", "class"), "bad");
    }
    assert.equal(await crumbs(page), home + "/media/movie.mkv");
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("treemap and sunburst: a click on a drawn tile or arc opens that folder, the hub goes up (device pixel ratio 2)", async () => {
    const q = await openPage(browser, host, "/index.html", { deviceScaleFactor: 2 });
    await q.waitForFunction(() => Object.keys(volRoots).length === 2);
    await q.click('.tab[data-view="space"]');
    await drawn(q, home);
    const [pixels, css] = await q.evaluate(() => [$("treemap").width, parseInt($("treemap").style.width, 10)]);
    assert.equal(pixels, css * 2);
    await q.mouse.click(...(await tilePoint(q, "projects")));
    await drawn(q, join(home, "projects"));
    assert.equal(await crumbs(q), home + "/projects");
    assert.equal((await q.evaluate(() => tiles.map((t) => t.item.name))).length, 12);
    await q.mouse.click(...(await tilePoint(q, "p01")));
    await drawn(q, join(home, "projects/p01"));
    // a file tile opens nothing; its menu names the file
    await q.mouse.click(...(await tilePoint(q, "installer.bin")));
    await q.mouse.click(...(await tilePoint(q, "installer.bin")), { button: "right" });
    assert.deepEqual(await q.evaluate(() => [ctxPath, ctxIsDir, $("ctxmenu").classList.contains("hidden")]),
      [join(home, "projects/p01/installer.bin"), false, false]);
    await q.keyboard.press("Escape");
    await q.mouse.click(5, 5);
    assert.equal(await crumbs(q), home + "/projects/p01");

    await q.click("#crumbs .crumb >> nth=0");
    await drawn(q, home);
    await q.click("#sbBtn");
    await drawn(q, home);
    const ring = await q.evaluate(() => sbArcs.filter((a) => a.depth === 0).map((a) => a.name));
    assert.deepEqual(ring, ["media", "projects", "docs", "junk"]);
    // a ring-1 arc: the old folder inside media
    await q.mouse.move(...(await arcPoint(q, "old")));
    assert.ok((await q.getAttribute("#treemap", "title")).startsWith(join(home, "media/old") + " — "));
    await q.mouse.click(...(await arcPoint(q, "old")));
    await drawn(q, join(home, "media/old"));
    assert.equal(await crumbs(q), home + "/media/old");
    const hub = await hubPoint(q);
    await q.mouse.click(...hub);
    await drawn(q, join(home, "media"));
    assert.equal(await crumbs(q), home + "/media");
    await q.mouse.click(...hub);
    await drawn(q, home);
    await q.mouse.click(...hub);          // at the top the hub does nothing
    await q.waitForTimeout(150);
    assert.equal(await crumbs(q), home);
    await screenshot(q, "tools-space-sunburst-dpr2");
    await q.click("#tmBtn");
    await drawn(q, home);
    await screenshot(q, "tools-space-treemap-dpr2");
    assert.deepEqual(q.vorliskErrors, []);
    await q.context().close();
    // The other page raised the back end's view generation past this one's,
    // whose listings would now all be superseded: load it afresh.
    await page.reload();
    await page.waitForFunction(() => Object.keys(volRoots).length === 2);
  });

  test("reclaim filter: an age band and a minimum size keep only the matching files' folders", async () => {
    await page.click('.tab[data-view="space"]');
    await drawn(page, home);
    const setHandle = (id, v) => page.$eval("#" + id, (e, v) => { e.value = String(v); e.dispatchEvent(new Event("input")); }, v);
    const ancient = bytes(join(home, "media/old/ancient.iso")), older = bytes(join(home, "media/old/older.img"));
    await setHandle("ageMin", 519);     // older than 30 days
    assert.equal(await page.textContent("#ageSliderVal"), "older than 30d");
    await eventually(() => page.$$eval("#children .row", (rs) => rs.map((r) => [r.querySelector(".nm").textContent, r.querySelector(".sz").textContent])),
      [["📁 media", human(ancient + older)]]);
    assert.equal(await page.textContent("#reclaimMeta"), human(ancient + older) + " reclaimable here");
    assert.equal(await page.evaluate(() => colorMode), "age");
    await setHandle("ageMax", 895);     // and newer than a year
    assert.equal(await page.textContent("#ageSliderVal"), "30d – 1.0y old");
    await eventually(() => page.textContent("#reclaimMeta"), human(ancient) + " reclaimable here");
    await page.click("#children .row.dir >> text=media");
    await eventually(() => rows(page), ["📁 old"]);
    await page.click("#children .row.dir >> text=old");
    await eventually(() => rows(page), ["📄 ancient.iso"]);
    await page.selectOption("#reclaimSize", "1073741824");
    await eventually(() => rows(page), []);
    assert.equal(await page.textContent("#reclaimMeta"), "0 B reclaimable here");
    // cleared: everything is back; the colours stay by age until switched
    await setHandle("ageMin", 0);
    await setHandle("ageMax", 1000);
    await page.selectOption("#reclaimSize", "");
    await eventually(() => rows(page), ["📄 ancient.iso", "📄 older.img"]);
    assert.equal(await page.getAttribute("#reclaimBar", "class"), "");
    await page.click("#colSize");
    await page.click("#crumbs .crumb >> nth=0");
    await drawn(page, home);
    assert.deepEqual(page.vorliskErrors, []);
  });
});

describe("audit, duplicates and keeper rules on the real back end", () => {
  test("audit of a folder with copies: the unique and the changed file stand in the way; the backup's copy is safe", async () => {
    await menuOn(page, "#children .row.dir >> text=docs", "audit");
    await page.waitForFunction(() => /^checked /.test($("apProg").textContent), null, { timeout: WAIT_MS });
    assert.equal(await page.textContent("#apPath"), join(home, "docs"));
    assert.equal(await page.getAttribute("#apVerdict", "class"), "unsafe");
    // every file counts, "ignore .files" ticked or not: the housekeeping file has no copy
    assert.equal(await page.textContent("#apVerdict"), "⚠ Not safe to delete — 3 of 5 files have no verified copy elsewhere. Covered: 2 verified duplicates.");
    const listed = await page.$$eval("#apList > div", (d) => d.map((x) => x.textContent));
    assert.deepEqual([listed[0], listed.slice(1, 3).sort(), ...listed.slice(3)], [
      "Only exists here — move or copy these first (2):", [join(home, "docs/.DS_Store"), join(home, "docs/notes.txt")],
      "Same name elsewhere but DIFFERENT content — check before deleting (1):", join(home, "docs/mismatch.bin")]);
    assert.match(await page.textContent("#apProg"), /^checked 5 files in \d+\.\d s$/);
    assert.equal(await page.isVisible("#apCollect"), false);
    assert.equal(await page.textContent("#apCollectSafe"), "Collect 2 safe files (" + human(bytes(join(home, "docs/report.pdf")) + bytes(join(home, "docs/photo.jpg"))) + ")");
    await screenshot(page, "tools-audit-unsafe");
    // "ignore .files" off runs the audit again, to the same verdict
    await page.uncheck("#apDots");
    await page.waitForFunction(() => /^checked /.test($("apProg").textContent), null, { timeout: WAIT_MS });
    assert.equal(await page.textContent("#apVerdict"), "⚠ Not safe to delete — 3 of 5 files have no verified copy elsewhere. Covered: 2 verified duplicates.");
    await page.check("#apDots");
    await page.waitForFunction(() => /^checked /.test($("apProg").textContent), null, { timeout: WAIT_MS });

    // the backup's docs: both files have verified copies at home
    await page.selectOption("#spaceVolSel", "2");
    await drawn(page, backup);
    await menuOn(page, "#children .row.dir >> text=docs", "audit");
    await page.waitForFunction((p) => $("apPath").textContent === p && /^checked /.test($("apProg").textContent), join(backup, "docs"), { timeout: WAIT_MS });
    const docBytes = bytes(join(backup, "docs/report.pdf")) + bytes(join(backup, "docs/photo.jpg"));
    assert.equal(await page.textContent("#apVerdict"), "✓ Safe to delete — all 2 files (" + human(docBytes) + ") have verified copies elsewhere");
    await page.click("#apCollect");
    assert.equal(await page.textContent("#apCollect"), "Added to Collector ✓");
    assert.equal(await page.textContent("#collectorBtn"), "Collector (1) · " + human(docBytes));
    await page.click("#apClose");
    await page.click("#collectorBtn");
    await page.click("#cpClear");
    await page.click("#cpClose");
    await page.selectOption("#spaceVolSel", "1");
    await drawn(page, home);
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("duplicates made with cp: found across both locations, verified by hashing, a vanished copy marked", async () => {
    await page.click('.tab[data-view="dupes"]');
    assert.equal(await page.$$eval("#dupeScope .scopechip.on", (c) => c.length), 2);
    await page.click("#dupeGo");
    await page.waitForFunction(() => /duplicate group/.test($("dupeMeta").textContent), null, { timeout: WAIT_MS });
    assert.match(await page.textContent("#dupeMeta"), /^5 duplicate groups · [\d.]+ MB reclaimable · scanned [\d,]+ files in \d+\.\ds$/);
    assert.deepEqual(await page.$$eval(".dghead .dn", (d) => d.map((x) => x.textContent)), ["movie.mkv", "report.pdf", "photo.jpg", "installer.bin", "mismatch.bin"]);
    const state = () => page.$$eval(".dgfile", (rs) => Object.fromEntries(rs.map((r) => [r.dataset.path, [r.querySelector("input").checked, r.querySelector(".badge").textContent]])));
    // nothing is ticked before verification has confirmed a copy
    const first = await state();
    for (const f of ["docs/report.pdf", "docs/photo.jpg", "media/movie.mkv", "projects/p01/installer.bin", "docs/mismatch.bin"]) {
      assert.equal(first[join(home, f)][0], false, f);
    }
    assert.equal(first[join(backup, "docs/report.pdf")][0], false);

    rmSync(join(backup, "installer.bin"));   // gone since the scan
    await page.click("#dupeVerifyAll");
    await page.waitForFunction(() => /^verified /.test($("dupeMeta").textContent), null, { timeout: WAIT_MS });
    assert.equal(await page.textContent("#dupeMeta"), "verified 5 groups · 3 with real duplicates");
    const after = await state();
    assert.deepEqual(after, {
      [join(home, "media/movie.mkv")]: [true, "✓ identical"], [join(backup, "media/movie.mkv")]: [false, "✓ identical"],
      [join(home, "docs/report.pdf")]: [true, "✓ identical"], [join(backup, "docs/report.pdf")]: [false, "✓ identical"],
      [join(home, "docs/photo.jpg")]: [true, "✓ identical"], [join(backup, "docs/photo.jpg")]: [false, "✓ identical"],
      [join(home, "projects/p01/installer.bin")]: [false, "◆ unique"], [join(backup, "installer.bin")]: [false, "⚠ file not found"],
      [join(home, "docs/mismatch.bin")]: [false, "◆ unique"], [join(backup, "other/mismatch.bin")]: [false, "◆ unique"],
    });
    assert.equal(await page.getAttribute(`.dgfile[data-path="${join(backup, "installer.bin")}"]`, "data-err"), "1");
    assert.equal(await page.getAttribute(`.dgfile[data-path="${join(backup, "installer.bin")}"] .badge`, "title"), "file not found — it may have moved since the scan");
    assert.equal(await page.$$eval(".dgroup.has-dups", (g) => g.length), 3);
    await page.click(".dgroup >> nth=0 >> .dghead");
    await screenshot(page, "tools-dupes-verified");
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("keeper rules: saved to the settings file on every change and applied to every group", async () => {
    await page.click("#dupeRuleAll");      // no rule yet: the panel opens instead
    assert.equal(await page.isVisible("#keeperPanel"), true);
    assert.deepEqual(await page.$$eval("#kpList .rt", (r) => r.map((x) => x.textContent)), [home, backup]);
    await page.selectOption("#kpTiebreak", "oldest");
    await eventually(() => settingsFile(), { excludes: [], keeper_priority: [home, backup], keeper_tiebreak: "oldest" });
    await page.click("#dupeRuleAll");
    assert.equal(await page.textContent("#dupeRuleAll"), "Selected 3 in 3 groups (keeping " + home + ") ✓");
    const ticked = await page.$$eval(".dgfile", (rs) => rs.filter((r) => r.querySelector("input").checked).map((r) => r.dataset.path).sort());
    // the backup's copies verified identical go; home's stay, and so do the
    // missing copy and both mismatch.bin copies (each "◆ unique")
    assert.deepEqual(ticked, [join(backup, "docs/photo.jpg"), join(backup, "docs/report.pdf"), join(backup, "media/movie.mkv")].sort());
    await page.click("#kpList .kpRow >> nth=0 >> button >> nth=1");   // move home down
    assert.deepEqual(await page.$$eval("#kpList .rt", (r) => r.map((x) => x.textContent)), [backup, home]);
    await eventually(() => settingsFile().keeper_priority, [backup, home]);
    await page.click("#kpClose");
    assert.deepEqual(page.vorliskErrors, []);
  });
});

describe("Collector and the trash on the real back end", () => {
  test("collected files and empty folders go to the trash; listing, search and index follow", async () => {
    await page.click('.tab[data-view="search"]');
    await page.fill("#query", "tmp");
    await page.waitForFunction(() => /^3 matches/.test($("searchMeta").textContent));
    await page.click('.tab[data-view="space"]');
    await drawn(page, home);
    await page.click("#children .row.dir >> text=junk");
    await drawn(page, join(home, "junk"));
    await menuOn(page, "#children .row >> text=a.tmp", "collect");
    await page.keyboard.press("Backspace");
    await drawn(page, home);
    await menuOn(page, "#children .row.dir >> text=junk", "emptydirs");
    await page.waitForFunction(() => $("collectorPanel").classList.contains("open"));
    const gone = [join(home, "junk/a.tmp"), join(home, "junk/empty1"), join(home, "junk/nest")];
    assert.deepEqual(await page.$$eval("#cpList .cpRow .nm", (n) => n.map((x) => x.title)), gone);
    const aBytes = bytes(gone[0]);
    assert.equal(await page.textContent("#collectorBtn"), "Collector (3) · " + human(aBytes));
    await page.click("#cpDelete");
    assert.equal(await page.textContent("#cmTitle"), "Move 3 items (" + human(aBytes) + ") to the Trash?");
    await page.click("#cmOk");
    await page.waitForFunction(() => !$("confirmModal").classList.contains("open"));
    for (const p of gone) assert.equal(existsSync(p), false, p);
    assert.equal(existsSync(join(home, "junk/b.tmp")), true);
    const trash = join(host.dataDir, "Trash");
    for (const [name, from] of [["a.tmp", gone[0]], ["empty1", gone[1]], ["nest", gone[2]]]) {
      assert.equal(existsSync(join(trash, "files", name)), true, name);
      const info = readFileSync(join(trash, "info", name + ".trashinfo"), "utf8");
      assert.match(info, /^\[Trash Info\]\nPath=(.*)\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$/);
      assert.equal(decodeURIComponent(/Path=(.*)/.exec(info)[1]), from);
    }
    assert.equal(existsSync(join(trash, "files", "nest", "empty2")), true);
    assert.equal(await page.textContent("#collectorBtn"), "Collector");
    // the search ran again on the updated index; the listing leaves the items out
    await page.waitForFunction(() => /^2 matches/.test($("searchMeta").textContent));
    await page.click("#children .row.dir >> text=junk");
    await drawn(page, join(home, "junk"));
    assert.deepEqual(await rows(page), ["📄 b.tmp", "📄 c d%.tmp"]);
    const empty = await host.invoke("find_empty_dirs", { path: join(home, "junk") });
    assert.deepEqual(empty, { ok: [] });
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("a delete that fails for one item: the others still go, the views follow, the Collector keeps all", async () => {
    const [b, c] = [join(home, "junk/b.tmp"), join(home, "junk/c d%.tmp")];
    await menuOn(page, "#children .row >> text=b.tmp", "collect");
    await menuOn(page, "#children .row >> text=c d%.tmp", "collect");
    const onDisk = (f) => statSync(f).blocks * 512;  // the sizes the index counts
    const collected = onDisk(b) + onDisk(c);
    rmSync(b);                                   // gone behind the index's back
    await page.click("#collectorBtn");
    await page.click("#cpDelete");
    await page.click("#cmOk");
    await page.waitForFunction(() => /could not be moved/.test($("cmBody").textContent));
    assert.equal(await page.textContent("#cmBody"), "1 of 2 items could not be moved to the trash and were left in place: " + b + ": No such file or directory (os error 2)");
    assert.equal(await page.evaluate(() => $("confirmModal").classList.contains("open")), true);
    assert.equal(await page.isDisabled("#cmOk"), false);
    assert.equal(await page.textContent("#collectorBtn"), "Collector (2) · " + human(collected));
    const info = readFileSync(join(host.dataDir, "Trash", "info", "c d%.tmp.trashinfo"), "utf8");
    assert.match(info, /^\[Trash Info\]\nPath=.*\/junk\/c%20d%25\.tmp\n/);
    // the moved one left the index: the listing and the search behind the dialog asked again
    await eventually(() => rows(page), ["📄 b.tmp"]);
    await page.waitForFunction(() => /^1 match /.test($("searchMeta").textContent));
    await page.click("#cmCancel");
    await page.click("#cpClear");
    await page.click("#cpClose");
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("screenshots of the Disk Space tab with real data", async () => {
    await page.click('.tab[data-view="search"]');
    await page.fill("#query", "");
    await page.click('.tab[data-view="space"]');
    await page.click("#crumbs .crumb >> nth=0");
    await drawn(page, home);
    await screenshot(page, "tools-space-treemap");
    await page.click("#sbBtn");
    await drawn(page, home);
    await screenshot(page, "tools-space-sunburst");
    await page.click("#tmBtn");
    assert.deepEqual(page.vorliskErrors, []);
  });

  test("screenshots of the Duplicates tab and the audit panel at device pixel ratio 2", async () => {
    const q = await openPage(browser, host, "/index.html", { deviceScaleFactor: 2 });
    await q.waitForFunction(() => Object.keys(volRoots).length === 2);
    await q.click('.tab[data-view="dupes"]');
    await q.click("#dupeGo");
    await q.waitForFunction(() => /duplicate group/.test($("dupeMeta").textContent), null, { timeout: WAIT_MS });
    await q.click("#dupeVerifyAll");
    await q.waitForFunction(() => /^verified /.test($("dupeMeta").textContent), null, { timeout: WAIT_MS });
    await q.click(".dgroup >> nth=0 >> .dghead");
    await screenshot(q, "tools-dupes-verified-dpr2");
    await q.evaluate((path) => { runAudit(path); }, join(home, "docs"));
    await q.waitForFunction(() => /^checked /.test($("apProg").textContent), null, { timeout: WAIT_MS });
    await screenshot(q, "tools-audit-unsafe-dpr2");
    assert.deepEqual(q.vorliskErrors, []);
    await q.context().close();
  });
});

describe("settings across runs", () => {
  test("a second host on the same data folder reads the keeper rules back", async () => {
    const dataDir = host.dataDir;
    await page.context().close();
    await host.stop();
    host = await startHost({ elevated: false, dataDir, fake: { list_volumes: { ok: [] } } });
    assert.deepEqual(await host.invoke("get_keeper_rules"), { ok: [[backup, home], "oldest"] });
    page = await openPage(browser, host);
    await page.waitForFunction(() => Object.keys(volRoots).length === 2, null, { timeout: WAIT_MS });
    await page.click('.tab[data-view="dupes"]');
    await page.click("#keeperBtn");
    assert.deepEqual(await page.$$eval("#kpList .rt", (r) => r.map((x) => x.textContent)), [backup, home]);
    assert.equal(await page.inputValue("#kpTiebreak"), "oldest");
    assert.match(await page.getAttribute("#dupeRuleAll", "title"), new RegExp("^The rule: keep the copy in "));
    assert.deepEqual(page.vorliskErrors, []);
  });
});
