// The status line speaks of the user's last action only: the next picture, project
// or conversion takes away a refusal or failure left by the one before.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  useSession, openPage, openPicture, convert, statusLine, eventually, afterShellAnswer, writePicture, photoPixel,
} = require('./helpers');

const files = {};
const session = useSession((s) => {
  const dir = s.server.tmpDir;
  files.photo = writePicture(dir, 'photo.png', 64, 48, photoPixel(64, 48));
  files.broken = path.join(dir, 'broken.png');
  fs.writeFileSync(files.broken, 'not a picture\n');
  files.project = path.join(dir, 'plain.tsq');
  fs.writeFileSync(files.project, JSON.stringify({ version: 1 }));
  files.missingProject = path.join(dir, 'missing.tsq');
});

// Clicks a dialog's button, answered with `answer`, and waits until the page is done with the reply.
async function throughDialog(page, button, command, answer) {
  // These projects hold no picture: the page is done with one as soon as it holds the reply.
  const answered = afterShellAnswer(page, 'invoke', command);
  session.server.answerDialogs(answer);
  await page.click(button);
  await answered;
}

// What leaves a message on the status line, and its kind.
const before = {
  'a refused conversion': {
    kind: 'is-warning',
    async run(page) {
      await page.click('#run-conversion');
      await eventually(() => page.log.warnings.length > 0);
    },
  },
  'a failed conversion': {
    kind: 'is-error',
    async run(page) {
      await openPicture(page, session.server, files.broken, { expectLoad: false });
      assert.equal((await convert(page, session.server)).outcome.ok, false);
    },
  },
  'a refused export': {
    kind: 'is-warning',
    async run(page) {
      await page.click('#save-binaries');
      await eventually(() => page.log.warnings.length > 0);
    },
  },
};

// The next action; a project that cannot be read says so in a message box.
const next = {
  'opening a picture': (page) => openPicture(page, session.server, files.photo),
  'loading a project': (page) => throughDialog(page, '#load-project', 'load_project', files.project),
  'loading a project that cannot be read': (page) =>
    throughDialog(page, '#load-project', 'load_project', files.missingProject),
};

test('opening a picture or a project takes away the message of the action before', async () => {
  for (const [earlier, { kind, run }] of Object.entries(before)) {
    for (const [action, act] of Object.entries(next)) {
      const name = earlier + ', then ' + action;
      const page = await openPage(session);
      const alerts = [];
      page.on('dialog', (dialog) => {
        alerts.push(dialog.message());
        dialog.accept();
      });
      await run(page);
      assert.equal((await statusLine(page))?.kind, kind, name);
      await act(page);
      assert.equal(await statusLine(page), null, name);
      assert.equal(alerts.length, action.includes('cannot') ? 1 : 0, name);
      assert.deepEqual(page.log.pageErrors, [], name);
      await page.context().close();
    }
  }
});

test('a cancelled dialog leaves the message as it was', async () => {
  const page = await openPage(session);
  await page.click('#run-conversion');
  await eventually(() => page.log.warnings.length > 0);
  const shown = await statusLine(page);
  for (const [button, command] of [['#open-image', 'open_image'], ['#load-project', 'load_project']]) {
    await throughDialog(page, button, command, null);
    assert.deepEqual(await statusLine(page), shown, button);
  }
  await page.context().close();
});

test('a new conversion takes the earlier failure away as it starts', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, files.broken, { expectLoad: false });
  await convert(page, session.server);
  const failure = (await statusLine(page)).text;
  // Every text the line shows from now on, in order.
  await page.evaluate(() => {
    const line = document.querySelector('#status-line');
    window.__lines = [];
    new MutationObserver(() => window.__lines.push(line.classList.contains('is-visible') ? line.textContent : ''))
      .observe(line, { attributes: true, childList: true, characterData: true, subtree: true });
  });
  await convert(page, session.server);
  const lines = await page.evaluate(() => window.__lines);
  assert.equal(lines[0], '', JSON.stringify(lines));
  assert.equal(lines[lines.length - 1], failure);
  await page.context().close();
});
