// The page-side interface of the shell: one global object, `window.shell`.
//
// It stands on a transport installed before it as `window.__shellTransport`:
//   send(message)        hands one message object to the native side
//   localFileUrl(path)   the URL under which the local-file scheme serves a picture
// and the transport hands every message from the native side to
// `window.__shellDeliver(message)`.
//
// Page to native:  {type: "invoke", id, command, args}
//                  {type: "dialog.save", id, options: {defaultPath, filters}}
//                  {type: "fs.writeTextFile", id, path, contents}
//                  {type: "opener.openUrl", id, url}
// Native to page:  {type: "reply", id, ok: true, value} | {type: "reply", id, ok: false, error}
//                  {type: "event", event, payload}
(function () {
  'use strict';
  const transport = window.__shellTransport;
  if (!transport || window.shell) return;

  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();  // event name -> Map(listener id -> handler)

  function request(message) {
    return new Promise(function (resolve, reject) {
      const id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        transport.send(Object.assign({ id: id }, message));
      } catch (err) {
        pending.delete(id);
        reject(String(err && err.message ? err.message : err));
      }
    });
  }

  function deliver(message) {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'reply') {
      const waiter = pending.get(message.id);
      if (!waiter) return;
      pending.delete(message.id);
      if (message.ok) waiter.resolve(message.value === undefined ? null : message.value);
      else waiter.reject(message.error);
    } else if (message.type === 'event') {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of Array.from(handlers.values())) {
        try {
          handler(message.payload);
        } catch (err) {
          console.error(err);
        }
      }
    }
  }

  let nextListener = 1;
  const shell = {
    invoke: function (command, args) {
      return request({ type: 'invoke', command: String(command), args: args === undefined ? {} : args });
    },
    listen: function (eventName, handler) {
      const name = String(eventName);
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(function unlisten() {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      });
    },
    localFileUrl: function (path) {
      return transport.localFileUrl(String(path));
    },
    dialog: {
      save: function (options) {
        return request({ type: 'dialog.save', options: options || {} });
      },
    },
    fs: {
      writeTextFile: function (path, contents) {
        return request({ type: 'fs.writeTextFile', path: String(path), contents: String(contents) });
      },
    },
    opener: {
      openUrl: function (url) {
        return request({ type: 'opener.openUrl', url: String(url) });
      },
    },
  };

  // Links that would open a new window, or are clicked with Ctrl or Shift, open in
  // the system's default handler when their scheme is one of these.
  const OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    const newWindow = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (err) {
      return;
    }
    if (OPENER_SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    shell.opener.openUrl(url.href).catch(function (err) { console.error(err); });
  });

  Object.defineProperty(window, '__shellDeliver', { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, 'shell', { value: Object.freeze(shell), writable: false, configurable: false });
})();
