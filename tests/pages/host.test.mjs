// The test host and the page object in a real browser: both pages load with the
// page object of their window, commands answer (and reject with the error text),
// events reach the page, and the host turns away requests without the token,
// with a foreign Origin and from a page of another origin.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { WAIT_MS, launchBrowser, openPage, screenshot, sharedHost, startHost } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe("pages and the page object", () => {
  test("both pages load with the page object of their window", async () => {
    const host = sharedHost();
    for (const [path, label, shot] of [["/index.html", "main", "host-main"], ["/spotlight.html", "spotlight", "host-spotlight"]]) {
      const page = await openPage(browser, host, path);
      assert.equal(await page.evaluate(() => vorlisk.label), label);
      assert.equal(await page.evaluate(() => typeof vorlisk.invoke + typeof vorlisk.listen), "functionfunction");
      assert.deepEqual(page.vorliskErrors, []);
      await screenshot(page, shot);
      await page.context().close();
    }
  });

  test("a command answers through the page object, an error rejects with its text", async () => {
    const page = await openPage(browser, sharedHost(), "/index.html");
    assert.deepEqual(await page.evaluate(() => vorlisk.invoke("platform_info")),
                     { sep: "/", os: "linux", version: "0.9.31", trash: "Trash", file_manager: "Files",
                       keys: { ctrl: "Ctrl", alt: "Alt", shift: "Shift", super: "Super" } });
    const rejected = await page.evaluate(() => vorlisk.invoke("forget_volume", { vol: -1 }).then(() => "resolved", (e) => e));
    assert.equal(rejected, "invalid args `vol` for command `forget_volume`: invalid value: integer `-1`, expected u32");
    assert.equal(await page.evaluate(() => vorlisk.invoke("no_such").catch((e) => e)), "command no_such not found");
    await page.context().close();
  });

  test("events reach every page: one sent through the sink, one from a real command", async () => {
    // no volumes, so the main page starts no first-run scan of its own
    const host = await startHost({ fake: { list_volumes: { ok: [] } } });
    try {
      const main = await openPage(browser, host, "/index.html");
      const spot = await openPage(browser, host, "/spotlight.html");
      const collect = () => {
        window.got = [];
        for (const name of ["scan-progress", "index-removed"]) vorlisk.listen(name, (payload, event) => window.got.push({ event, payload }));
      };
      await main.evaluate(collect);
      await spot.evaluate(collect);
      await host.waitSubscribers(2);
      await host.emit("scan-progress", { root: "/x", found: 7 });
      // Scanning a folder that holds an indexed one absorbs it: index-removed.
      const root = mkdtempSync(join(process.env.VORLISK_PAGES_TMP || "/tmp", "tree-"));
      mkdirSync(join(root, "inner"));
      writeFileSync(join(root, "inner", "a.txt"), "a");
      for (const path of [join(root, "inner"), root]) {
        const reply = await host.invoke("scan_path", { path });
        assert.ok(reply.ok, JSON.stringify(reply));
      }
      for (const page of [main, spot]) {
        await page.waitForFunction(() => window.got.length >= 2);
        const got = await page.evaluate(() => window.got);
        assert.deepEqual(got[0], { event: "scan-progress", payload: { root: "/x", found: 7 } });
        assert.equal(got.at(-1).event, "index-removed");
        assert.equal(got.at(-1).payload.vol, 1);
      }
    } finally {
      await host.stop();
    }
  });

  // The host is the program users run: as root a scanned folder follows its
  // file system's change feed, or its card says why it cannot.
  test("a scanned folder follows the change feed, as in the desktop program", { skip: process.getuid?.() !== 0 && "the change feed needs root" }, async () => {
    const host = await startHost({ fake: { list_volumes: { ok: [] } } });
    try {
      const root = mkdtempSync(join(process.env.VORLISK_PAGES_TMP || "/tmp", "feed-"));
      writeFileSync(join(root, "a.txt"), "a");
      const reply = await host.invoke("scan_path", { path: root });
      assert.ok(reply.ok, JSON.stringify(reply));
      let row;
      for (const until = Date.now() + 60_000; Date.now() < until;) {
        row = (await host.invoke("list_indexed")).ok.find((r) => r.root === root);
        if (row && row.live_reason !== "the live monitor is starting") break;
        await new Promise((done) => setImmediate(done));
      }
      assert.ok(row, "the folder is listed");
      if (row.live_mode === "off") {
        assert.notEqual(row.live_reason, "the live monitor has ended", JSON.stringify(row));
      } else {
        assert.equal(row.live_mode, "feed", JSON.stringify(row));
        assert.equal(row.live, true);
      }
    } finally {
      await host.stop();
    }
  });

  test("fake replies answer in place of the dispatcher", async () => {
    const host = await startHost({ fake: { list_volumes: { ok: [{ root: "/fake" }] }, scan_path: { error: "disk on fire" } } });
    try {
      const page = await openPage(browser, host, "/index.html");
      assert.deepEqual(await page.evaluate(() => vorlisk.invoke("list_volumes")), [{ root: "/fake" }]);
      assert.equal(await page.evaluate(() => vorlisk.invoke("scan_path", { path: "/" }).catch((e) => e)), "disk on fire");
      assert.deepEqual(await page.evaluate(() => vorlisk.invoke("list_indexed")), []);
    } finally {
      assert.equal(await host.stop(), 0);
    }
  });
});

describe("the host follows changes as the desktop does", () => {
  // Only root may mark a file system for its change feed here (no helper runs).
  test("a scanned folder goes live on the change feed: a file made shows in search", { skip: process.getuid?.() !== 0 && "needs root" }, async () => {
    const host = await startHost({ fake: { list_volumes: { ok: [] } } });
    try {
      const root = mkdtempSync(join(process.env.VORLISK_PAGES_TMP || "/tmp", "live-"));
      mkdirSync(join(root, "inner"));
      writeFileSync(join(root, "inner", "old.txt"), "old");
      const scanned = await host.invoke("scan_path", { path: root });
      assert.ok(scanned.ok, JSON.stringify(scanned));
      const until = async (what, check) => {
        const deadline = Date.now() + WAIT_MS;
        for (;;) {
          const got = await check();
          if (got) return got;
          if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
          await new Promise((r) => setTimeout(r, 25));
        }
      };
      const mode = () => host.invoke("list_indexed").then((r) => r.ok.find((l) => l.root === root)?.live_mode);
      await until("the location to follow the feed", async () => (await mode()) === "feed" || (await mode()) === "off");
      assert.equal(await mode(), "feed");
      writeFileSync(join(root, "inner", "madeafterthescan.txt"), "new");
      const found = await until("the new file in search", async () => {
        const reply = await host.invoke("search", { query: "madeafterthescan" });
        assert.ok(reply.ok, JSON.stringify(reply));
        return reply.ok.total === 1 && reply.ok;
      });
      assert.equal(found.total, 1);
    } finally {
      assert.equal(await host.stop(), 0);
    }
  });
});

describe("the host refuses strangers", () => {
  const call = JSON.stringify({ window: "main", command: "add_exclude", args: { term: "evil" } });

  test("without the token, with a wrong token, with a foreign Origin or Host", async () => {
    const host = sharedHost();
    const post = (headers) => fetch(`${host.url}/invoke`, { method: "POST", headers, body: call });
    assert.equal((await post({})).status, 401);
    assert.equal((await post({ Authorization: `Bearer ${host.token}x` })).status, 401);
    assert.equal((await post({ Authorization: `Bearer ${host.token}`, Origin: "http://evil.example" })).status, 403);
    assert.equal((await fetch(`${host.url}/index.html`)).status, 401);
    assert.equal((await fetch(`${host.url}/events`)).status, 401);
    const excludes = await host.invoke("list_excludes");
    assert.ok(!excludes.ok.includes("evil"));
  });

  test("a page of another origin cannot call a command, even knowing the token", async () => {
    const host = sharedHost();
    const stranger = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>elsewhere</title>");
    });
    await new Promise((r) => stranger.listen(0, "127.0.0.1", r));
    const page = await (await browser.newContext()).newPage();
    try {
      await page.goto(`http://127.0.0.1:${stranger.address().port}/`);
      const outcome = await page.evaluate(async ({ url, token, call }) => {
        const tries = [];
        for (const init of [
          { method: "POST", headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" }, body: call },
          { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: call },
        ]) {
          try { const r = await fetch(`${url}/invoke?token=${token}`, init); tries.push(r.type === "opaque" ? "opaque" : r.status); }
          catch (e) { tries.push("blocked"); }
        }
        return tries;
      }, { url: host.url, token: host.token, call });
      assert.equal(outcome[0], "blocked");
      const excludes = await host.invoke("list_excludes");
      assert.ok(!excludes.ok.includes("evil"), "the foreign page's call ran");
    } finally {
      await page.context().close();
      stranger.close();
    }
  });
});
