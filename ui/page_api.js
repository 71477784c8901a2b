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
