// The program's transport under window.shell: messages go to the native side as
// JSON text through WebKit's script message channel; the native side answers by
// calling window.__shellDeliver with the parsed message.
(function () {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  if (!channel || window.__shellTransport) return;

  function encodePath(path) {
    return path.split('/').map(encodeURIComponent).join('/');
  }

  Object.defineProperty(window, '__shellTransport', {
    value: Object.freeze({
      send: function (message) {
        channel.postMessage(JSON.stringify(message));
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
