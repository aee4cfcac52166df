// HTTP transport of the page-side shell interface, for the browser tests: each
// message is POSTed to the test server, which answers with the messages it
// produced (events first, then the reply), handed on in that order.
(function () {
  'use strict';
  if (window.__shellTransport) return;
  const origin = window.location.origin;

  function deliverAll(messages) {
    for (const message of messages) window.__shellDeliver(message);
  }

  Object.defineProperty(window, '__shellTransport', {
    configurable: false,
    writable: false,
    value: Object.freeze({
      send: function (message) {
        fetch(origin + '/__shell/message', {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          // A byte list given as a Uint8Array goes as the array of its numbers.
          body: JSON.stringify(message, function (key, value) {
            return value instanceof Uint8Array ? Array.from(value) : value;
          }),
        })
          .then(function (response) {
            if (!response.ok) throw new Error('test server answered ' + response.status);
            return response.json();
          })
          .then(deliverAll)
          .catch(function (err) {
            deliverAll([{ type: 'reply', id: message.id, ok: false, error: String(err && err.message ? err.message : err) }]);
          });
      },
      localFileUrl: function (path) {
        return origin + '/__shell/file?path=' + encodeURIComponent(path);
      },
    }),
  });
})();
