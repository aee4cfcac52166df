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

  function encodePath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }

  Object.defineProperty(window, '__shellTransport', {
    value: Object.freeze({
      send: function (message) {
        const text = stringify(message);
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
