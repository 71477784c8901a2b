// A fake back end for page-only tests: it stands in for the host's page object
// (window.vorlisk) before a page's own script runs.
//
//   window.__fake.calls              every call, in order: {command, args, t}
//   window.__fake.handlers[name]     (args) -> value | Promise; a thrown value
//                                    or a rejected promise is the error text
//   window.__fake.hold(name)         the next calls of `name` wait until
//                                    window.__fake.release(name, i, value|{error})
//   window.__fake.emit(event, payload)
//
// Commands without a handler answer from a small default set (an empty,
// unelevated machine with the helper running and cached indexes present, so no
// first-run scan starts).
(function () {
  'use strict';
  const listeners = new Map();
  const held = new Map();     // name -> array of {args, resolve, reject}
  const holding = new Set();
  const defaults = {
    platform_info: () => ({ sep: '/', os: 'linux', version: '0.9.31', trash: 'Trash', file_manager: 'Files',
                            keys: { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', super: 'Super' } }),
    is_elevated: () => false,
    helper_running: () => true,
    list_volumes: () => [],
    list_excludes: () => [],
    list_indexed: () => [],
    has_caches: () => true,
    check_update: () => null,
    hide_spotlight: () => null,
    quit_app: () => null,
    get_launch_at_login: () => ({ enabled: false, asked: true, program: '/usr/local/bin/vorlisk' }),
    open_path: () => null,
    reveal_path: () => null,
    quick_search: () => [],
    fetch_results: () => [],
    search: () => ({ total: 0, bytes: 0, elapsed_ms: 0.1, indexed: 0, sorted: false, roots: [] }),
  };
  const fake = {
    calls: [],
    handlers: Object.assign({}, (window.__fakeSetup && window.__fakeSetup.handlers) || {}),
    hold(name) { holding.add(name); },
    unhold(name) { holding.delete(name); },
    heldCount(name) { return (held.get(name) || []).length; },
    release(name, i, reply) {
      const list = held.get(name) || [];
      const h = list[i];
      if (!h || h.done) return false;
      h.done = true;
      if (reply && typeof reply === 'object' && 'error' in reply) h.reject(reply.error);
      else h.resolve(reply);
      return true;
    },
    emit(event, payload) {
      for (const fn of Array.from(listeners.get(event) || [])) fn(payload, event);
    },
    callsOf(name) { return this.calls.filter((c) => c.command === name); },
  };
  function answer(command, args) {
    const fn = fake.handlers[command] || defaults[command];
    if (!fn) return Promise.reject('command ' + command + ' not found');
    try { return Promise.resolve(fn(args)); } catch (e) { return Promise.reject(String(e)); }
  }
  const api = {
    label: 'test',
    invoke(command, args) {
      args = args === undefined ? {} : args;
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args)), t: Date.now() });
      if (holding.has(command)) {
        return new Promise((resolve, reject) => {
          if (!held.has(command)) held.set(command, []);
          held.get(command).push({ args, resolve, reject, done: false });
        });
      }
      return answer(command, args);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
  window.__fake = fake;
  Object.defineProperty(window, 'vorlisk', { value: Object.freeze(api), writable: false, configurable: false });
})();
