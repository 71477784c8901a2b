// The browser harness of the page tests: starts vorlisk-test-host, drives
// Debian's chromium through playwright-core (no browser is downloaded), and
// saves screenshots.
//
//   import { startHost, sharedHost, launchBrowser, openPage, screenshot } from "./harness.mjs";
//
//   const host = await startHost({ fake: { list_volumes: { ok: [] } } }); // a private host
//   const host = sharedHost();            // the host that run.sh started
//   const browser = await launchBrowser();
//   const page = await openPage(browser, host, "/index.html");
//   await page.evaluate(() => vorlisk.invoke("platform_info"));
//   await host.invoke("list_indexed");    // the same command over plain HTTP
//   await host.emit("scan-progress", {...}); // an event through the runtime's sink
//   await screenshot(page, "main-start");
//   await host.stop();                    // private hosts only
//
// Environment (run.sh sets it): VORLISK_TEST_HOST (the executable),
// VORLISK_HOST_URL and VORLISK_HOST_TOKEN (the shared host), VORLISK_PAGES_TMP
// (scratch folder), VORLISK_SCREENSHOTS (where screenshots go), VORLISK_CHROMIUM.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";
import { scopeContext } from "./page_scope.mjs";

const scratch = () => process.env.VORLISK_PAGES_TMP || "/tmp";

// The one bound of every wait for an event in the page tests (a page's text, a
// reply, a file): generous, because the machine may be busy with builds. A wait
// that passes it fails with the text of what it waited for.
export const WAIT_MS = 60000;

function hostApi(url, token, extra = {}) {
  const post = async (path, body) => {
    const res = await fetch(url + path, {
      method: "POST",
      headers: { "Authorization": `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    return res.json();
  };
  return {
    url, token, origin: url,
    // The page URL of a path with the token; `path` may carry its own query.
    pageUrl: (path = "/index.html") => url + path + (path.includes("?") ? "&" : "?") + "token=" + token,
    // {"ok": VALUE} or {"error": TEXT}, exactly as the host answers.
    invoke: (command, args = {}, { window = "main" } = {}) => post("/invoke", { window, command, args }),
    emit: (event, payload = null) => post("/emit", { event, payload }),
    status: async () => (await fetch(`${url}/status`, { headers: { "Authorization": `Bearer ${token}` } })).json(),
    // Waits until at least `n` event streams are open (pages subscribe on load).
    waitSubscribers: async (n = 1, timeoutMs = WAIT_MS) => {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const { subscribers } = await hostApi(url, token).status();
        if (subscribers >= n) return subscribers;
        if (Date.now() > end) throw new Error(`only ${subscribers} event streams open`);
        await new Promise((r) => setTimeout(r, 25));
      }
    },
    stop: async () => {},
    ...extra,
  };
}

// The XDG folders of a host whose state lives in `data`: the data home itself
// (the trash), and config/, cache/ and state/ inside it (settings, index caches,
// log), so nothing of the host reaches the user's own folders.
export function xdgEnv(data) {
  return { XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(data, "config"), XDG_CACHE_HOME: join(data, "cache"),
           XDG_STATE_HOME: join(data, "state") };
}

// Starts a private host with its own XDG folders (xdgEnv). `fake` maps command names
// to {ok: VALUE} or {error: TEXT}; those commands are answered from it instead of
// the dispatcher. `dataDir` reuses a prepared data folder.
// `elevated` (true or false) fixes the answer of is_elevated.
export async function startHost({ fake = null, dataDir = null, env = {}, elevated = null } = {}) {
  const bin = process.env.VORLISK_TEST_HOST;
  if (!bin) throw new Error("VORLISK_TEST_HOST is not set (run the tests through tests/pages/run.sh)");
  const dir = mkdtempSync(join(scratch(), "host-"));
  const data = dataDir || join(dir, "data");
  mkdirSync(data, { recursive: true });
  const args = elevated === null ? [] : ["--elevated", elevated ? "yes" : "no"];
  if (fake) {
    const file = join(dir, "fake.json");
    writeFileSync(file, JSON.stringify(fake));
    args.push("--fake", file);
  }
  const proc = spawn(bin, args, { env: { ...process.env, ...xdgEnv(data), ...env }, stdio: ["ignore", "pipe", "inherit"] });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: proc.stdout });
    lines.once("line", resolve);
    proc.once("exit", (code) => reject(new Error(`test host ended with ${code} before serving`)));
  });
  const m = /^serving (http:\/\/127\.0\.0\.1:\d+) token ([0-9a-f]+)$/.exec(first);
  if (!m) throw new Error(`unexpected first line of the test host: ${first}`);
  return hostApi(m[1], m[2], {
    proc, dataDir: data,
    stop: () => new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve(proc.exitCode);
      proc.once("exit", (code, signal) => resolve(code ?? signal));
      proc.kill("SIGTERM");
    }),
  });
}

// The host that run.sh started for the whole run.
export function sharedHost() {
  const url = process.env.VORLISK_HOST_URL, token = process.env.VORLISK_HOST_TOKEN;
  if (!url || !token) throw new Error("no shared host (run the tests through tests/pages/run.sh)");
  return hostApi(url, token);
}

// Every context of the browser waits WAIT_MS by default (a wait, a click, a
// navigation), in place of playwright's 30 s; its pages run the functions of
// evaluate() and waitForFunction() in the scope of the page's modules
// (page_scope.mjs).
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.VORLISK_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await scopeContext(await newContext(options));
    context.setDefaultTimeout(WAIT_MS);
    context.setDefaultNavigationTimeout(WAIT_MS);
    return context;
  };
  return browser;
}

// Opens a page of the host in a fresh context (its own local storage) and waits
// for it to load. Script errors of the page are collected in page.vorliskErrors.
export async function openPage(browser, host, path = "/index.html", { viewport = { width: 1480, height: 940 }, deviceScaleFactor = 1 } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  const page = await context.newPage();
  page.vorliskErrors = [];
  page.on("pageerror", (e) => page.vorliskErrors.push(String(e)));
  await page.goto(host.pageUrl(path), { waitUntil: "load" });
  return page;
}

export async function screenshot(page, name) {
  const dir = process.env.VORLISK_SCREENSHOTS || join(scratch(), "screenshots");
  mkdirSync(dir, { recursive: true });
  const file = join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
