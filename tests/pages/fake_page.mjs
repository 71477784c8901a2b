// Opens a page in headless Chromium with the fake back end of
// fake_api.js in place of the host's page object, on Playwright's clock. The
// page is served from a routed origin (so local storage works as in the app),
// with the fake and its handlers put in before the page's own script, followed
// by the page object script (ui/page_api.js), which leaves the fake in place. One tab
// serves a whole test file: a new page load is far cheaper than a new tab.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { withPageScope } from './page_scope.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI = path.join(here, '..', '..', 'ui');
// The main page as the build assembles it from ui/main/ (run.sh names the build
// folder); pages kept whole, such as spotlight.html, come from ui/ itself.
const BUILT_UI = process.env.VORLISK_BUILT_UI || path.join(here, '..', '..', 'build', 'asan', 'ui');
const FAKE_API = fs.readFileSync(path.join(here, 'fake_api.js'), 'utf8');
// The page object script as the host injects it: with the fake already in
// place its bridge part stands aside, and its name display routine is the real one.
const PAGE_API = fs.readFileSync(path.join(here, '..', '..', 'ui', 'page_api.js'), 'utf8');
const ORIGIN = 'http://vorlisk.test';

function scriptTag(text) {
  // keeps a "</script>" inside the handlers' text from closing the tag
  return '<script>' + text.replace(/<\/script/gi, '<\\/script') + '</script>';
}

export class FakeSession {
  constructor(browser, contextOptions) { this.browser = browser; this.contextOptions = contextOptions || {}; this.page = null; this.setup = ''; this.errors = []; this.onDialog = null; }

  // handlers: page-side function text returning the command handlers, e.g.
  // `() => ({ search: (a) => ({...}) })`; before: page script run first;
  // storage: local storage at load (emptied otherwise, unless keepStorage).
  async open(name, opts = {}) {
    if (!this.page) {
      this.context = await this.browser.newContext({ viewport: { width: 1480, height: 940 }, ...this.contextOptions });
      this.page = await this.context.newPage();
      await this.page.clock.install({ time: new Date('2026-03-01T10:00:00Z') });
      // time moves only when a test says so, whatever the machine's load
      await this.page.clock.pauseAt(new Date('2026-03-01T10:00:01Z'));
      await this.page.route(ORIGIN + '/**', (route) => {
        const name = path.basename(new URL(route.request().url()).pathname) || 'index.html';
        const file = [BUILT_UI, UI].map((dir) => path.join(dir, name)).find((f) => fs.existsSync(f));
        if (!file) return route.fulfill({ status: 404, body: 'missing' });
        const html = withPageScope(fs.readFileSync(file, 'utf8').replace('<head>', '<head>' + this.setup));
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
      });
      this.page.on('pageerror', (e) => this.errors.push(String(e)));
      this.page.on('dialog', (d) => (this.onDialog ? this.onDialog(d) : d.dismiss()));
    }
    const p = this.page;
    await p.setViewportSize(opts.viewport || { width: 1480, height: 940 });
    this.onDialog = opts.onDialog || null;
    this.errors = [];
    const storage = opts.keepStorage ? '' :
      'localStorage.clear(); for (const [k, v] of Object.entries(' + JSON.stringify(opts.storage || {}) + ')) localStorage.setItem(k, v);';
    this.setup = scriptTag(storage + '\n' + (opts.before || '') + '\nwindow.__fakeSetup = { handlers: (' +
      (opts.handlers || '() => ({})') + ')() };\n' + FAKE_API + '\n' + PAGE_API);
    await p.goto(ORIGIN + '/' + name + '?' + Math.random());
    await p.clock.runFor(1);   // let the start-up sequence settle
    return p;
  }

  async close() { if (this.context) await this.context.close(); }
}

// Calls recorded by the fake, optionally of one command.
export function calls(p, name) {
  return p.evaluate((n) => (n ? window.__fake.callsOf(n) : window.__fake.calls), name || null);
}
