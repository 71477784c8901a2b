// The page object of Vorlisk's windows: window.vorlisk, injected before each
// page's own script.
//
//   vorlisk.invoke(command, args)  -> Promise of the reply value; rejects with
//                                     the error text.
//   vorlisk.listen(event, handler) -> Promise of an unlisten function; the
//                                     handler gets the event's JSON payload (and
//                                     the event name as a second argument).
//
// Two carriers deliver the calls, chosen by window.__vorliskCarrier, which the
// host sets in the same injected script just before this one:
//   {kind: "webkit", label}        the desktop windows: calls go out as script
//                                  messages, replies and events come back as
//                                  calls of __vorliskReply / __vorliskEvent;
//   {kind: "http", label, token}   the test host: POST /invoke, events from
//                                  GET /events (server-sent events).
(function () {
  "use strict";
  if (window.vorlisk) return;
  var carrier = window.__vorliskCarrier || {};
  var label = carrier.label || "main";
  var listeners = new Map(); // event name -> Set of handlers
  var pending = new Map();   // call id -> {resolve, reject}
  var nextId = 1;

  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler(payload, name); } catch (e) { console.error(e); }
    });
  }

  function errorText(e) {
    return typeof e === "string" ? e : (e && e.message) ? e.message : String(e);
  }

  var send;
  if (carrier.kind === "http") {
    send = function (command, args) {
      return fetch("/invoke", {
        method: "POST",
        headers: { "Authorization": "Bearer " + carrier.token, "Content-Type": "application/json" },
        body: JSON.stringify({ window: label, command: command, args: args })
      }).then(function (res) {
        return res.json().catch(function () { throw "host answered status " + res.status; });
      }).then(function (reply) {
        if (reply && Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
        throw (reply && typeof reply.error === "string") ? reply.error : "malformed reply";
      }, function (e) { throw errorText(e); });
    };
    var source = null;
    var openEvents = function () {
      if (source) return;
      source = new EventSource("/events?token=" + encodeURIComponent(carrier.token) +
                               "&window=" + encodeURIComponent(label));
      source.onmessage = function (m) {
        var ev;
        try { ev = JSON.parse(m.data); } catch (e) { return; }
        deliver(ev.event, ev.payload);
      };
    };
  } else {
    window.__vorliskReply = function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    };
    window.__vorliskEvent = deliver;
    send = function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.webkit.messageHandlers.vorlisk.postMessage(
            { id: id, command: command, args: JSON.stringify(args) });
        } catch (e) {
          pending.delete(id);
          reject(errorText(e));
        }
      });
    };
  }

  // The event stream is opened at once, so that events sent while the page is
  // still subscribing are not lost.
  if (carrier.kind === "http") openEvents();

  var api = {
    label: label,
    invoke: function (command, args) {
      if (typeof command !== "string") return Promise.reject("command name must be a string");
      return send(command, args === undefined ? {} : args);
    },
    listen: function (event, handler) {
      if (typeof handler !== "function") return Promise.reject("handler must be a function");
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(function unlisten() {
        var set = listeners.get(event);
        if (set) set.delete(handler);
      });
    }
  };
  Object.freeze(api);
  Object.defineProperty(window, "vorlisk", { value: api, writable: false, configurable: false });
})();

// Names and paths as the pages show them: window.vorliskText.
//
//   vorliskText.shown(text)    -> the text with every mark written as its token
//                                 (for tooltips, canvas labels, option texts);
//   vorliskText.put(el, text)  -> el, its children replaced by the text, each
//                                 mark a <span class="nmark"> holding its token;
//   vorliskText.counted(n, one, many) -> "1 match", "2 matches": a count in
//                                 the pages' number form and its noun, singular
//                                 for one (`many` defaults to one + "s").
//
// Marks are the characters that would make a name read as something it is not:
// the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), which reorder the text around them (U+202E + "txt.exe"
// reads "exe.txt"), shown as "⟨U+202E⟩"; and U+F780..U+F7FF, which stand for
// the bytes 0x80..0xFF of a Linux name that is not UTF-8 (byte b as U+F700+b),
// shown as "\xFF"; and U+F75C, the "\" inside a name on a mapped NTFS drive
// (where "\" also separates the names of a path), shown as a marked "\". Only
// the text on screen changes: a page keeps the path itself and sends it back
// to the commands unchanged.
(function () {
  "use strict";
  if (window.vorliskText) return;
  var MARKS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\uf75c\uf780-\uf7ff]/g;

  function hex(n, width) {
    var s = n.toString(16).toUpperCase();
    while (s.length < width) s = "0" + s;
    return s;
  }

  function token(ch) {
    var cp = ch.charCodeAt(0);
    if (cp >= 0xf780 && cp <= 0xf7ff) return "\\x" + hex(cp - 0xf700, 2);
    if (cp === 0xf75c) return "\\";
    return "\u27e8U+" + hex(cp, 4) + "\u27e9";
  }

  function shown(text) {
    return String(text).replace(MARKS, token);
  }

  function put(el, text) {
    var s = String(text), nodes = [], last = 0, m;
    MARKS.lastIndex = 0;
    while ((m = MARKS.exec(s)) !== null) {
      if (m.index > last) nodes.push(document.createTextNode(s.slice(last, m.index)));
      var mark = document.createElement("span");
      mark.className = "nmark";
      mark.textContent = token(m[0]);
      nodes.push(mark);
      last = m.index + 1;
    }
    if (last < s.length || !nodes.length) nodes.push(document.createTextNode(s.slice(last)));
    el.replaceChildren.apply(el, nodes);
    return el;
  }

  var NUMBER = new Intl.NumberFormat("en-GB");
  function counted(n, one, many) {
    return NUMBER.format(n) + " " + (Number(n) === 1 ? one : (many || one + "s"));
  }

  Object.defineProperty(window, "vorliskText", {
    value: Object.freeze({ shown: shown, put: put, counted: counted }), writable: false, configurable: false
  });
})();
