// The three exports of a real conversion: binaries, assembler text and the HTML
// report, written where the save dialog's scripted answer says.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  useSession, openPage, openPicture, setSlider, typeInto, convert, writePicture, photoPixel, pageCaughtUp, afterShellAnswer,
  statusLine,
} = require('./helpers');

const pictures = {};
const session = useSession((s) => {
  pictures.photo = writePicture(s.server.tmpDir, 'photo.png', 96, 72, photoPixel(96, 72));
});

function watchConsole(page) {
  const lines = [];
  page.on('console', (msg) => lines.push(msg.type() + ' ' + msg.text()));
  return lines;
}

// A page with a 16 x 12 tile conversion of the photo, and that conversion's reply.
async function convertedPage() {
  const page = await openPage(session);
  const lines = watchConsole(page);
  await openPicture(page, session.server, pictures.photo);
  await setSlider(page, '#output-width-tiles', 16);
  await setSlider(page, '#output-height-tiles', 12);
  const call = await convert(page, session.server);
  assert.equal(call.outcome.ok, true, JSON.stringify(call.outcome.error));
  return { page, lines, reply: call.outcome.value };
}

// Clicks an export button and waits until the page has logged how it ended.
async function exportWith(page, lines, button) {
  const before = lines.length;
  await page.click(button);
  const deadline = Date.now() + 20000;
  const ended = () => lines.slice(before).some((l) => /^(log|error|warning) /.test(l) &&
    /Exporté|exportés|Rapport HTML|Erreur d'export|Aucune image/.test(l));
  while (!ended()) {
    if (Date.now() > deadline) throw new Error('no end of export logged for ' + button);
    await page.waitForTimeout(20);
  }
  // Anything that would still follow the end line.
  await pageCaughtUp(page);
  return lines.slice(before);
}

// The page's own save dialogs, without the picture's open dialog.
const saveDialogs = () => session.server.dialogRequests.filter((r) => r.options);

const dir = (name) => {
  const folder = path.join(session.server.tmpDir, name);
  fs.mkdirSync(folder, { recursive: true });
  return folder;
};

test('binaries go into a folder named after the chosen file, sized by the BAT and the unique tiles', async () => {
  const { page, lines, reply } = await convertedPage();
  await page.selectOption('#bat-size', '64x32');
  await typeInto(page, '#offset-x', '3');
  await page.click('#bat-big-endian');

  const chosen = path.join(dir('bin'), 'level1.bin');
  session.server.answerDialogs(chosen);
  const logged = await exportWith(page, lines, '#save-binaries');
  assert.deepEqual(logged.filter((l) => l.startsWith('log ')),
    ['log Binaires exportés dans le répertoire', 'log ' + reply.unique_tile_count + ' tuiles uniques (' + reply.tile_count + ' total)']);
  assert.deepEqual(await statusLine(page), {
    text: 'Binaires exportés dans le répertoire ' + path.join(path.dirname(chosen), 'level1') + ': ' +
      reply.unique_tile_count + ' tuiles uniques (' + reply.tile_count + ' total)',
    kind: 'is-ok',
  });

  const [request] = session.server.invocationsOf('export_binaries');
  const a = request.args;
  assert.deepEqual(a.imageData, Array.from(Buffer.from(reply.preview_base64, 'base64')), 'the preview PNG as it came');
  assert.deepEqual([a.palettes, a.tilePaletteMap, a.emptyTiles], [reply.palettes, reply.tile_palette_map, reply.empty_tiles]);
  assert.deepEqual(
    [a.vramBaseAddress, a.batBigEndian, a.palBigEndian, a.tilesBigEndian, a.batWidth, a.batHeight, a.offsetX, a.offsetY],
    [0x4000, true, false, true, 64, 32, 3, 0],
  );
  const [dialog] = saveDialogs();
  assert.deepEqual(dialog.options, { defaultPath: 'export', filters: [{ name: 'Export name', extensions: ['bin'] }] });

  const folder = path.join(path.dirname(chosen), 'level1');
  const size = (ext) => fs.statSync(path.join(folder, 'level1' + ext)).size;
  assert.deepEqual([size('.bat'), size('.tiles'), size('.pal')], [2 * 64 * 32, 32 * reply.unique_tile_count, 512]);
  const exported = request.outcome.value;
  assert.deepEqual(Array.from(fs.readFileSync(path.join(folder, 'level1.bat'))), exported.bat);

  // Cancelled: the export ran, nothing more is written.
  session.server.answerDialogs(null);
  const cancelled = afterShellAnswer(page, 'dialog.save');
  await page.click('#save-binaries');
  await cancelled;
  assert.equal(saveDialogs().length, 2);
  assert.equal(session.server.invocationsOf('export_binaries').length, 2);
  assert.equal(session.server.invocationsOf('save_binaries_to_disk').length, 1);
  assert.deepEqual(lines.filter((l) => l.startsWith('error ')), []);
  await page.context().close();
});

test('the assembler text is written to the chosen file', async () => {
  const { page, lines, reply } = await convertedPage();
  const chosen = path.join(dir('asm'), 'title.inc');
  session.server.answerDialogs(chosen);
  const logged = await exportWith(page, lines, '#save-text');
  assert.deepEqual(logged.filter((l) => l.startsWith('log ')),
    ['log Exporté: ' + reply.unique_tile_count + ' tuiles uniques (' + reply.tile_count + ' total)']);
  assert.deepEqual(await statusLine(page), {
    text: 'Exporté dans ' + chosen + ': ' + reply.unique_tile_count + ' tuiles uniques (' + reply.tile_count + ' total)',
    kind: 'is-ok',
  });
  const [request] = session.server.invocationsOf('export_plain_text');
  assert.deepEqual(Object.keys(request.args),
    ['imageData', 'palettes', 'tilePaletteMap', 'emptyTiles', 'vramBaseAddress', 'batWidth', 'batHeight', 'offsetX', 'offsetY']);
  const [dialog] = saveDialogs();
  assert.deepEqual(dialog.options, {
    defaultPath: 'export.asm',
    filters: [{ name: 'Assembly', extensions: ['asm', 'inc', 's'] }, { name: 'Text', extensions: ['txt'] }],
  });
  const text = fs.readFileSync(chosen, 'utf8');
  assert.equal(text, request.outcome.value.plain_text);
  for (const section of ['BAT:', 'TILES:', 'PALETTES:']) assert.ok(text.includes(section), section);
  await page.context().close();
});

test('the HTML report folder holds the preview PNG and the report with the settings', async () => {
  const { page, lines, reply } = await convertedPage();
  await page.selectOption('#dither-mode', 'ordered');
  await page.click('#transparency');
  const chosen = path.join(dir('report'), 'rapport.html');
  session.server.answerDialogs(chosen);
  const logged = await exportWith(page, lines, '#save-html-report');
  assert.ok(logged.includes('log Rapport HTML exporté avec succès'), logged.join('\n'));
  assert.deepEqual(await statusLine(page),
    { text: 'Rapport HTML exporté avec succès dans ' + path.join(path.dirname(chosen), 'rapport'), kind: 'is-ok' });

  const [request] = session.server.invocationsOf('save_html_report');
  const a = request.args;
  assert.deepEqual([a.basePath, a.tileCount, a.uniqueTileCount, a.vramBaseAddress], [chosen, reply.tile_count, reply.unique_tile_count, 0x4000]);
  assert.deepEqual(a.settings, {
    resize: 'lanczos', palettes: '16', dithering: 'ordered', transparency: 'Non', keepRatio: 'Oui', width: '16', height: '12',
  });
  const [dialog] = saveDialogs();
  assert.deepEqual(dialog.options, { defaultPath: 'rapport', filters: [{ name: 'HTML Report', extensions: ['html'] }] });

  const folder = path.join(path.dirname(chosen), 'rapport');
  assert.deepEqual(fs.readFileSync(path.join(folder, 'rapport.png')), Buffer.from(reply.preview_base64, 'base64'));
  const html = fs.readFileSync(path.join(folder, 'rapport.html'), 'utf8');
  assert.ok(html.includes('<tr><td>Dithering</td><td>ordered</td></tr>'), 'settings row');
  assert.ok(html.includes('<img src="rapport.png"'), 'the picture beside the report');
  await page.context().close();
});

test('the folder the status line names is the folder the native side writes, whatever the chosen name', async () => {
  const { page, lines } = await convertedPage();
  const named = async (button, prefix) => {
    const status = await statusLine(page);
    assert.equal(status.kind, 'is-ok', status.text);
    assert.ok(status.text.startsWith(prefix), status.text);
    return status.text.slice(prefix.length).replace(/: \d+ tuiles uniques \(\d+ total\)$/, '');
  };
  const cases = [
    ['.hidden', '.hidden'],
    ['.x.bin', '.x'],
    ['noext', 'noext'],
    ['a.b.bin', 'a.b'],
  ];
  for (const [name, stem] of cases) {
    const where = dir('names-' + stem.replace(/^\./, 'dot'));
    session.server.answerDialogs(path.join(where, name));
    await exportWith(page, lines, '#save-binaries');
    const binaries = await named('#save-binaries', 'Binaires exportés dans le répertoire ');
    assert.equal(binaries, path.join(where, stem), name);
    assert.deepEqual(fs.readdirSync(binaries).sort(), ['.bat', '.pal', '.tiles'].map((e) => stem + e).sort(), name);

    // The same names for the report, in a folder of their own.
    const reportWhere = dir('report-' + stem.replace(/^\./, 'dot'));
    session.server.answerDialogs(path.join(reportWhere, name));
    await exportWith(page, lines, '#save-html-report');
    const report = await named('#save-html-report', 'Rapport HTML exporté avec succès dans ');
    assert.equal(report, path.join(reportWhere, stem), name);
    assert.deepEqual(fs.readdirSync(report).sort(), [stem + '.html', stem + '.png'], name);
  }
  await page.context().close();
});

test('the VRAM field gives the exports their base address', async () => {
  const { page, lines } = await convertedPage();
  const cases = [['4000', 0x4000], ['$0', 0], ['xyz', 0x4000], ['0x10', 0x10], [' $2a00 ', 0x2a00], ['', 0x4000], ['$8000G', 0x8000]];
  for (const [typed, base] of cases) {
    await typeInto(page, '#vram-address', typed);
    session.server.answerDialogs(null);
    const cancelled = afterShellAnswer(page, 'dialog.save');
    await page.click('#save-text');
    await cancelled;
    assert.equal(session.server.invocationsOf('export_plain_text').slice(-1)[0].args.vramBaseAddress, base, JSON.stringify(typed));
  }
  assert.deepEqual(lines.filter((l) => l.startsWith('error ')), [], 'cancelled dialogs are no failures');
  assert.deepEqual(session.server.writtenFiles, []);
  await page.context().close();
});

test('exports before a conversion only warn, in the console and on the status line', async () => {
  const page = await openPage(session);
  const lines = watchConsole(page);
  for (const button of ['#save-binaries', '#save-text', '#save-html-report']) {
    const logged = await exportWith(page, lines, button);
    assert.deepEqual(logged, ['warning Aucune image convertie à exporter'], button);
    assert.deepEqual(await statusLine(page), { text: 'Aucune image convertie à exporter', kind: 'is-warning' }, button);
  }
  assert.deepEqual(session.server.invocations, [], 'no command without a conversion');
  assert.deepEqual(session.server.dialogRequests, []);
  await page.context().close();
});

// A folder where nothing can be written: a read-only mount, or for another user than
// root a folder without write permission. Null when neither can be had.
function readOnlyFolder(t, name) {
  const folder = dir(name);
  if (process.getuid() !== 0) {
    fs.chmodSync(folder, 0o555);
    return { folder, release: () => fs.chmodSync(folder, 0o755) };
  }
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', 'ro,size=64k', 'tmpfs', folder]);
  if (mounted.status !== 0) {
    t.diagnostic('no read-only mount here: ' + String(mounted.stderr).trim());
    return null;
  }
  return { folder, release: () => spawnSync('umount', [folder]) };
}

test('every failed export shows its heading and the native reason on the status line, as the console does', async (t) => {
  const { page, lines } = await convertedPage();
  const statusOf = async (logged, button) => {
    const errors = logged.filter((l) => l.startsWith('error '));
    assert.equal(errors.length, 1, button + ': ' + logged.join('\n'));
    assert.ok(!logged.some((l) => l.startsWith('log ')), button + ': no success line');
    assert.deepEqual(await statusLine(page), { text: errors[0].slice('error '.length), kind: 'is-error' }, button);
    return errors[0];
  };
  const headings = {
    '#save-binaries': "error Erreur d'export binaire: ",
    '#save-text': "error Erreur d'export: ",
    '#save-html-report': "error Erreur d'export HTML: ",
  };

  // Beneath a file, where no folder can be made; in a folder that cannot be written.
  const nowhere = path.join(pictures.photo, 'x');
  const readOnly = readOnlyFolder(t, 'read-only');
  try {
    for (const button of Object.keys(headings)) {
      for (const [where, reason] of [[nowhere, /: .+/], ...(readOnly ? [[readOnly.folder, /read-only file system/i]] : [])]) {
        session.server.answerDialogs(path.join(where, 'out.bin'));
        const error = await statusOf(await exportWith(page, lines, button), button);
        assert.ok(error.startsWith(headings[button]), button + ': ' + error);
        assert.match(error, reason, button);
      }
    }
    if (readOnly) assert.deepEqual(fs.readdirSync(readOnly.folder), []);
  } finally {
    if (readOnly) readOnly.release();
  }

  // Commands refused by the native side before any dialog: a negative offset is no
  // unsigned number, and the field keeps it.
  for (const [field, button, key] of [['#offset-x', '#save-binaries', 'offsetX'], ['#offset-y', '#save-text', 'offsetY']]) {
    await typeInto(page, field, '-5');
    const dialogs = saveDialogs().length;
    const error = await statusOf(await exportWith(page, lines, button), button);
    assert.ok(error.startsWith(headings[button] + 'invalid args `' + key + '`') && error.includes('-5'), error);
    assert.equal(await page.$eval(field, (el) => el.value), '-5');
    assert.equal(saveDialogs().length, dialogs, 'no dialog for a refused export');
    await typeInto(page, field, '0');
  }

  // The next export that succeeds replaces the error.
  const chosen = path.join(dir('after'), 'ok.asm');
  session.server.answerDialogs(chosen);
  await exportWith(page, lines, '#save-text');
  assert.equal((await statusLine(page)).kind, 'is-ok');
  await page.context().close();
});
