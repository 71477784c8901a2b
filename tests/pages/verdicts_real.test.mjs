// A verdict still holds when the delete runs, through the main page against
// the real back end on a home-shaped tree with its own Trash inside the
// location: "Select by rule" keeps no copy in the Trash and ticks no file whose
// only twin lies there; two folders that vouch for each other are both left in
// place by the Collector; a unique .env keeps its folder unsafe with "ignore
// .files" ticked; a kept copy rewritten at the same size after verification
// keeps its duplicate in place.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { WAIT_MS, launchBrowser, openPage, screenshot, startHost } from "./harness.mjs";
import { writeTree } from "./tree.mjs";

const KiB = 1024;
let browser, host, page, home;

const state = () => page.$$eval(".dgfile", (rs) => Object.fromEntries(rs.map((r) => [r.dataset.path, [r.querySelector("input").checked, r.querySelector(".badge").textContent]])));
async function audit(path) {
  await page.evaluate((p) => { runAudit(p); }, path);
  await page.waitForFunction((p) => $("apPath").textContent === p && /^checked /.test($("apProg").textContent), path, { timeout: WAIT_MS });
}

before(async () => {
  const tmp = process.env.VORLISK_PAGES_TMP || "/tmp";
  home = writeTree(mkdtempSync(join(tmp, "v-home-")), {
    A: { "photo.jpg": 300 * KiB }, B: {},
    docs: { "thesis.pdf": 200 * KiB },
    project: { ".env": "TOKEN=only-here\n", "report.pdf": 150 * KiB }, backup: {},
    ".local": { share: { Trash: { files: {}, info: {} } } },
  });
  execFileSync("cp", [join(home, "A/photo.jpg"), join(home, "B/")]);
  execFileSync("cp", [join(home, "project/report.pdf"), join(home, "backup/")]);
  // deleted earlier: the Trash's copy is the newest of the two
  execFileSync("cp", [join(home, "docs/thesis.pdf"), join(home, ".local/share/Trash/files/")]);
  writeFileSync(join(home, ".local/share/Trash/info/thesis.pdf.trashinfo"), "[Trash Info]\nPath=" + join(home, "old/thesis.pdf") + "\nDeletionDate=2026-12-01T10:00:00\n");
  const old = new Date(Date.now() - 10 * 86400000);
  utimesSync(join(home, "docs/thesis.pdf"), old, old);

  browser = await launchBrowser();
  host = await startHost({ elevated: false, fake: { list_volumes: { ok: [] }, open_path: { ok: null }, reveal_path: { ok: null } } });
  const r = await host.invoke("scan_path", { path: home });
  assert.ok(r.ok, JSON.stringify(r));
  page = await openPage(browser, host);
  await page.waitForFunction(() => Object.keys(volRoots).length === 1);
});
after(async () => { await host?.stop(); await browser?.close(); });

test("duplicates with system areas shown: a copy in the Trash is never kept, and its live twin is never ticked", async () => {
  await page.click('.tab[data-view="dupes"]');
  await page.check("#dupeSys");
  await page.selectOption("#dupeMin", "1");
  await page.click("#dupeGo");
  await page.waitForFunction(() => /duplicate group/.test($("dupeMeta").textContent), null, { timeout: WAIT_MS });
  await page.click("#dupeVerifyAll");
  await page.waitForFunction(() => /^verified /.test($("dupeMeta").textContent), null, { timeout: WAIT_MS });
  const trashed = join(home, ".local/share/Trash/files/thesis.pdf");
  const verified = await state();
  assert.deepEqual(verified[join(home, "docs/thesis.pdf")], [false, "◆ unique"]);
  assert.deepEqual(verified[trashed], [false, "🗑 in the Trash"]);
  // keeper rules: newest first, the home location on top
  await page.click("#dupeRuleAll");
  await page.selectOption("#kpTiebreak", "oldest");
  await page.selectOption("#kpTiebreak", "newest");
  await page.click("#kpClose");
  await page.click("#dupeRuleAll");
  const ruled = await state();
  assert.deepEqual(ruled[join(home, "docs/thesis.pdf")], [false, "◆ unique"]);
  assert.deepEqual(ruled[trashed], [false, "🗑 in the Trash"]);
  const photos = [join(home, "A/photo.jpg"), join(home, "B/photo.jpg")].map((p) => ruled[p][0]);
  assert.deepEqual(photos.sort(), [false, true], "one live photo kept, its twin ticked");
  for (const g of await page.$$(".dgroup")) await g.$eval(".dghead", (h) => h.click());
  await screenshot(page, "verdicts-dupes-trash-copy");
  assert.deepEqual(page.vorliskErrors, []);
});

test("a kept copy rewritten at the same size after verification keeps its duplicate in place", async () => {
  const ticked = (await state())[join(home, "A/photo.jpg")][0] ? join(home, "A/photo.jpg") : join(home, "B/photo.jpg");
  const kept = ticked.endsWith("A/photo.jpg") ? join(home, "B/photo.jpg") : join(home, "A/photo.jpg");
  await page.click('.dgroup:has(.dn:text-is("photo.jpg")) .dgbtns button >> nth=1');   // "Add checked to Collector"
  assert.equal(await page.textContent("#collectorBtn"), "Collector (1) · 300.0 KB");
  writeFileSync(kept, Buffer.alloc(300 * KiB, 7));   // same size, other bytes
  await page.click("#collectorBtn");
  await page.click("#cpDelete");
  await page.click("#cmOk");
  await page.waitForFunction(() => /left in place/.test($("cmTitle").textContent), null, { timeout: WAIT_MS });
  assert.match(await page.textContent("#cmBody"), new RegExp("^" + ticked.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + " — .* no longer matches its copy"));
  assert.equal(existsSync(ticked), true);
  assert.equal(await page.textContent("#collectorBtn"), "Collector (1) · 300.0 KB");
  await page.click("#cmCancel");
  await page.click("#cpClear");
  await page.click("#cpClose");
  execFileSync("cp", [ticked, kept]);    // the two agree again
  const r = await host.invoke("scan_path", { path: home });
  assert.ok(r.ok, JSON.stringify(r));
  assert.deepEqual(page.vorliskErrors, []);
});

test("two folders that vouch for each other: each audit says safe, the Collector leaves both in place", async () => {
  await page.click('.tab[data-view="space"]');
  for (const folder of ["A", "B"]) {
    await audit(join(home, folder));
    assert.equal(await page.getAttribute("#apVerdict", "class"), "safe", folder);
    await page.click("#apCollect");
  }
  await page.click("#apClose");
  assert.equal(await page.textContent("#collectorBtn"), "Collector (2) · 600.0 KB");
  await page.click("#collectorBtn");
  await page.click("#cpDelete");
  await page.click("#cmOk");
  await page.waitForFunction(() => /left in place/.test($("cmTitle").textContent), null, { timeout: WAIT_MS });
  assert.equal(await page.textContent("#cmTitle"), "2 items left in place");
  const lines = (await page.textContent("#cmBody")).split("\n");
  assert.equal(lines.length, 2);
  for (const [i, folder] of ["A", "B"].entries()) {
    assert.equal(lines[i], join(home, folder) + " — " + join(home, folder, "photo.jpg") + " has no verified copy outside the Collector and the Trash — keep it, or keep one of its copies");
    assert.equal(existsSync(join(home, folder, "photo.jpg")), true);
  }
  assert.equal(await page.textContent("#collectorBtn"), "Collector (2) · 600.0 KB");
  await screenshot(page, "verdicts-collector-vouching-folders");
  await page.click("#cmCancel");
  await page.click("#cpClear");
  await page.click("#cpClose");
  assert.deepEqual(page.vorliskErrors, []);
});

test("a unique .env keeps its folder unsafe with \"ignore .files\" ticked", async () => {
  assert.equal(await page.isChecked("#apDots"), true);
  await audit(join(home, "project"));
  assert.equal(await page.getAttribute("#apVerdict", "class"), "unsafe");
  assert.equal(await page.textContent("#apVerdict"), "⚠ Not safe to delete — 1 of 2 files have no verified copy elsewhere. Covered: 1 verified duplicates.");
  assert.deepEqual(await page.$$eval("#apList > div", (d) => d.map((x) => x.textContent)),
    ["Only exists here — move or copy these first (1):", join(home, "project/.env")]);
  await screenshot(page, "verdicts-audit-dotfile");
  await page.click("#apClose");
  assert.deepEqual(page.vorliskErrors, []);
});
