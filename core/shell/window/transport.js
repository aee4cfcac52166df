// The program's transport under window.shell: messages go to the native side as
// JSON text through WebKit's script message channel; the native side answers by
// calling window.__shellDeliver with the parsed message.
//
// Every frame can reach the channel, so each message carries this window's token,
// which the shell writes into this script and which nothing but this closure
// holds. The script runs in the top-level document only, before the page's own
// script; what it needs is taken now, so that nothing replaced later sees the token.
(function () {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (!channel || window.__shellTransport) return;
  const token = '@SHELL_TOKEN@';
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const keys = Object.keys;
  const isBytes = function (value) { return value instanceof Uint8Array; };
  const toBase64 = Uint8Array.prototype.toBase64;
  const fromCharCode = String.fromCharCode;
  const btoa = window.btoa.bind(window);

  function base64(bytes) {
    if (toBase64) return toBase64.call(bytes);
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(binary);
  }

  // Alternating byte value and count, or null when that would not be shorter than
  // Base64 (a pair takes some eight characters, Base64 four for three bytes).
  function runsOf(bytes) {
    const most = bytes.length / 4;
    const runs = [];
    for (let i = 0; i < bytes.length;) {
      const value = bytes[i];
      let end = i + 1;
      while (end < bytes.length && bytes[end] === value) end++;
      runs.push(value, end - i);
      if (runs.length > most) return null;
      i = end;
    }
    return runs;
  }

  // A Uint8Array among a request's arguments (the dither mask: a byte per source
  // pixel) travels as runs or as Base64, its form named in "byteLists": a JSON
  // array of numbers would cost the page, the channel and the shell a token per
  // byte. The shell turns it back into that list before any command reads it.
  function carried(message) {
    const args = message.args;
    if (!args || typeof args !== 'object') return message;
    let copy = null;
    const forms = {};
    for (const key of keys(args)) {
      const bytes = args[key];
      if (!isBytes(bytes)) continue;
      if (!copy) copy = Object.assign({}, args);
      const runs = runsOf(bytes);
      copy[key] = runs || base64(bytes);
      forms[key] = runs ? 'runs' : 'base64';
    }
    return copy ? Object.assign({}, message, { args: copy, byteLists: forms }) : message;
  }

  function encodePath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }

  Object.defineProperty(window, '__shellTransport', {
    value: Object.freeze({
      send: function (message) {
        const text = stringify(carried(message));
        post('{"token":"' + token + '"' + (text === '{}' ? '}' : ',' + text.substring(1)));
      },
      localFileUrl: function (path) {
        const absolute = path.startsWith('/') ? path : '/' + path;
        return 'localfile://localhost' + encodePath(absolute);
      },
    }),
    writable: false,
    configurable: false,
  });
})();
