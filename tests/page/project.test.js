// Project files saved from the page and loaded back into a fresh page, through
// the test server's stand-in for the project dialogs.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  useSession,
  openPage,
  openPicture,
  setSlider,
  value,
  checked,
  isDirty,
  typeInto,
  convert,
  canvasPoint,
  writePicture,
  photoPixel,
  encodePng,
  eventually,
  pageCaughtUp,
  afterShellAnswer,
  projectContent,
  maskValues,
} = require('./helpers');

const pictures = {};
const session = useSession((s) => {
  pictures.photo = writePicture(s.server.tmpDir, 'photo.png', 96, 72, photoPixel(96, 72));
  pictures.spaced = writePicture(s.server.tmpDir, 'with space é.png', 40, 30, photoPixel(40, 30));
});

const SETTINGS_KEYS = [
  'resizeMethod', 'paletteCount', 'color0Mode', 'ditherMode', 'ditherSeed', 'backgroundColor', 'transparency',
  'keepRatio', 'ditherMask', 'vramAddress', 'outputWidthTiles', 'outputHeightTiles', 'batSize', 'offsetX',
  'offsetY', 'batBigEndian', 'palBigEndian', 'tilesBigEndian',
];

// Records the page's console lines and message boxes (accepted at once).
const watched = new WeakMap();
function watch(page) {
  const seen = { lines: [], alerts: [] };
  watched.set(page, seen);
  page.on('console', (msg) => seen.lines.push(msg.type() + ' ' + msg.text()));
  page.on('dialog', (dialog) => {
    seen.alerts.push(dialog.message());
    dialog.accept();
  });
  return seen;
}

async function until(page, condition, what) {
  const deadline = Date.now() + 15000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await page.waitForTimeout(20);
  }
}

// Clicks a project button and waits until the command has answered and the page is
// done with it: a load that got a file ends with its log line or a message box.
async function projectAction(page, button, command) {
  const seen = watched.get(page);
  const before = { calls: session.server.invocationsOf(command).length, lines: seen.lines.length, alerts: seen.alerts.length };
  const answered = afterShellAnswer(page, 'invoke', command);
  await page.click(button);
  await answered;
  const call = session.server.invocationsOf(command)[before.calls];
  if (command === 'load_project' && !(call.outcome.ok && call.outcome.value === null)) {
    await until(page, () => seen.alerts.length > before.alerts ||
      seen.lines.slice(before.lines).some((l) => l.startsWith('log Project loaded from:')), 'the end of the load');
    await pageCaughtUp(page);
  }
  return call;
}

function projectFile(name, content) {
  const file = path.join(session.server.tmpDir, name);
  fs.writeFileSync(file, typeof content === 'string' ? content : JSON.stringify(content, null, 2));
  return file;
}

const CONTROL_VALUES = {
  '#resize-method': 'nearest',
  '#palette-count': '7',
  '#color0-mode': 'fixed',
  '#dither-mode': 'floyd',
  '#dither-seed': '4242',
  '#background-color': '#db6d00',
  '#vram-address': '$2A00',
  '#bat-size': '64x32',
  '#output-width-tiles': '64',
  '#output-height-tiles': '20',
  '#offset-x': '0',
  '#offset-y': '5',
};
const CONTROL_CHECKS = {
  '#transparency': false,
  '#keep-ratio': false,
  '#dither-mask': true,
  '#bat-big-endian': true,
  '#pal-big-endian': true,
  '#tiles-big-endian': false,
};

// Moves every control away from its default, as a person would.
async function changeEverything(page) {
  await page.selectOption('#resize-method', 'nearest');
  await typeInto(page, '#palette-count', '7');
  await page.selectOption('#color0-mode', 'fixed');
  await page.selectOption('#dither-mode', 'floyd');
  await typeInto(page, '#dither-seed', '4242');
  await page.fill('#background-color', '#db6d00');
  for (const box of Object.keys(CONTROL_CHECKS)) await page.click(box);
  await typeInto(page, '#vram-address', '$2A00');
  await page.selectOption('#bat-size', '64x32');
  await setSlider(page, '#output-width-tiles', 64);
  await setSlider(page, '#output-height-tiles', 20);
  await typeInto(page, '#offset-y', '5');
  // Point 4 of the curve pulled down to output 100.
  const box = await page.locator('#curve-canvas').boundingBox();
  await page.mouse.move(box.x + 128, box.y + 127);
  await page.mouse.down();
  await page.mouse.move(box.x + 128, box.y + 155, { steps: 4 });
  await page.mouse.up();
}

// A black disc on the mask at (20, 20) and group 11 on grid cell (3, 2).
async function paintEditors(page) {
  await setSlider(page, '#zoom-input', 1);  // the whole picture in view
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  await page.click('#mask-toggle');
  const disc = await canvasPoint(page, '#mask-canvas', 20, 20);
  await page.mouse.move(disc.x, disc.y);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('#palette-groups-toggle');
  await page.click('.pg-group-btn[data-group="11"]');
  // 96 × 72 pixels over 64 × 20 tiles: cells of 2 × 4 pixels (1.5 and 3.6 rounded up).
  const cell = await canvasPoint(page, '#palette-groups-canvas', 3.5 * 2, 2.5 * 4);
  await page.mouse.move(cell.x, cell.y);
  await page.mouse.down();
  await page.mouse.up();
  await page.click('#palette-groups-toggle');
}

async function controlsOf(page) {
  const values = {};
  for (const selector of Object.keys(CONTROL_VALUES)) values[selector] = await value(page, selector);
  for (const selector of Object.keys(CONTROL_CHECKS)) values[selector] = await checked(page, selector);
  return values;
}

test('a saved project loads back into a fresh page with its settings, seed, curve, color 0, mask and groups', async () => {
  const page = await openPage(session);
  const seen = watch(page);
  await openPicture(page, session.server, pictures.photo);
  await changeEverything(page);
  await paintEditors(page);
  assert.equal(await isDirty(page), true);
  const original = (await convert(page, session.server)).args;
  assert.ok(original.ditherMask.includes(0) && original.paletteGroupConstraints.includes(11), 'something painted');

  const file = path.join(session.server.tmpDir, 'round.tsq');
  session.server.answerDialogs(file);
  const save = await projectAction(page, '#save-project', 'save_project');
  assert.equal(save.args.defaultPath, null, 'no project path yet');
  assert.equal(await isDirty(page), false, 'a completed save clears the flag');
  assert.ok(seen.lines.includes('log Project saved to: ' + file), seen.lines.join('\n'));

  const text = fs.readFileSync(file, 'utf8');
  const project = JSON.parse(text);
  assert.equal(text, JSON.stringify(project, null, 2), 'two-space indentation, no final newline');
  assert.deepEqual(Object.keys(project),
    ['version', 'sourceImagePath', 'settings', 'curvePoints', 'fixedColor0', 'ditherMask', 'paletteGroups']);
  assert.deepEqual(Object.keys(project.settings), SETTINGS_KEYS);
  assert.deepEqual([project.version, project.sourceImagePath, project.fixedColor0], [1, pictures.photo, '#DB6D00']);
  assert.deepEqual(project.settings, {
    resizeMethod: 'nearest', paletteCount: '7', color0Mode: 'fixed', ditherMode: 'floyd', ditherSeed: '4242',
    backgroundColor: '#db6d00', transparency: false, keepRatio: false, ditherMask: true, vramAddress: '$2A00',
    outputWidthTiles: '64', outputHeightTiles: '20', batSize: '64x32', offsetX: '0', offsetY: '5',
    batBigEndian: true, palBigEndian: true, tilesBigEndian: false,
  });
  assert.deepEqual(project.curvePoints[4], { x: 128, y: 100 });
  assert.deepEqual([project.ditherMask.width, project.ditherMask.height], [96, 72]);
  assert.ok(project.ditherMask.dataUrl.startsWith('data:image/png;base64,'));
  const groups = project.paletteGroups;
  assert.deepEqual([groups.gridWidth, groups.gridHeight, groups.assignments.length], [64, 20, 20]);
  assert.ok(groups.assignments.every((row) => row.length === 64));
  const painted = groups.assignments.flatMap((row, r) => row.map((g, c) => [c, r, g])).filter(([, , g]) => g !== null);
  assert.deepEqual(painted, [[3, 2, 11]]);

  // A second save offers the known project file.
  session.server.answerDialogs(null);
  assert.equal((await projectAction(page, '#save-project', 'save_project')).args.defaultPath, file);
  await page.context().close();

  const fresh = await openPage(session);
  const freshSeen = watch(fresh);
  session.server.answerDialogs(file);
  await projectAction(fresh, '#load-project', 'load_project');
  assert.deepEqual(await controlsOf(fresh), { ...CONTROL_VALUES, ...CONTROL_CHECKS });
  assert.equal(await fresh.$eval('#output-width-value', (el) => el.textContent), '64 (512 px)');
  assert.equal(await fresh.$eval('#input-meta', (el) => el.textContent), pictures.photo);
  assert.equal(await fresh.$eval('#color0-preview', (el) => el.title), 'Couleur 0 fixée: #DB6D00');
  assert.ok(freshSeen.lines.includes('log Project loaded from: ' + file), freshSeen.lines.join('\n'));
  assert.equal(await isDirty(fresh), false, 'nothing of the load marks the project unsaved');
  assert.deepEqual(freshSeen.alerts, []);
  assert.equal(await fresh.$eval('#output-meta', (el) => el.textContent), 'En attente de conversion', 'a load converts nothing');

  await fresh.waitForFunction(() => document.querySelector('#source-image').naturalWidth > 0);
  const restored = (await convert(fresh, session.server)).args;
  assert.deepEqual(restored, original, 'the restored page sends the same conversion');

  await fresh.selectOption('#resize-method', 'catmullrom');
  assert.equal(await isDirty(fresh), true, 'changes after a load mark the project again');

  // The restored mask and grid are each the one snapshot of their history: undo keeps
  // them, and undo after a stroke brings them back.
  await setSlider(fresh, '#zoom-input', 1);
  await fresh.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  const restoredMask = await maskValues(fresh);
  const restoredGroups = (await projectContent(fresh, session.server)).paletteGroups;
  assert.deepEqual(restoredGroups.assignments[2][3], 11);
  const strokeAt = async (selector, x, y) => {
    const at = await canvasPoint(fresh, selector, x, y);
    await fresh.mouse.move(at.x, at.y);
    await fresh.mouse.down();
    await fresh.mouse.up();
  };
  await fresh.click('#mask-toggle');
  await fresh.click('#mask-undo');
  assert.deepEqual(await maskValues(fresh), restoredMask, 'undo keeps the restored mask');
  await strokeAt('#mask-canvas', 70, 50);
  assert.notDeepEqual(await maskValues(fresh), restoredMask);
  await fresh.click('#mask-undo');
  assert.deepEqual(await maskValues(fresh), restoredMask, 'undo after a stroke gives the restored mask');
  await fresh.click('#palette-groups-toggle');
  await fresh.click('#pg-undo');
  assert.deepEqual((await projectContent(fresh, session.server)).paletteGroups, restoredGroups, 'undo keeps the restored grid');
  await strokeAt('#palette-groups-canvas', 70, 50);
  assert.notDeepEqual((await projectContent(fresh, session.server)).paletteGroups, restoredGroups);
  await fresh.click('#pg-undo');
  assert.deepEqual((await projectContent(fresh, session.server)).paletteGroups, restoredGroups,
    'undo after a stroke gives the restored grid');
  await fresh.context().close();
});

test('a load leaves "Save project" unmarked, even on a page with unsaved changes, and the next change marks it', async () => {
  const page = await openPage(session);
  watch(page);
  await openPicture(page, session.server, pictures.photo);
  await page.selectOption('#dither-mode', 'ordered');
  const file = path.join(session.server.tmpDir, 'unmarked.tsq');
  session.server.answerDialogs(file);
  await projectAction(page, '#save-project', 'save_project');
  assert.equal(await isDirty(page), false);

  await page.selectOption('#resize-method', 'nearest');
  assert.equal(await isDirty(page), true, 'a change before the load');
  session.server.answerDialogs(file);
  await projectAction(page, '#load-project', 'load_project');
  await page.waitForFunction(() => document.querySelector('#source-image').naturalWidth > 0);
  await pageCaughtUp(page);
  assert.equal(await value(page, '#resize-method'), 'lanczos', 'the project is what shows');
  assert.equal(await isDirty(page), false, 'nothing of the load, nor the picture it shows, marks the project');

  // Each kind of control marks it again: a list, a box, a field, a slider.
  const changes = [
    () => page.selectOption('#dither-mode', 'none'),
    () => page.click('#keep-ratio'),
    () => typeInto(page, '#vram-address', '$3000'),
    () => setSlider(page, '#output-width-tiles', 20),
  ];
  for (const [i, change] of changes.entries()) {
    session.server.answerDialogs(file);
    await projectAction(page, '#load-project', 'load_project');
    assert.equal(await isDirty(page), false, 'after load ' + i);
    await change();
    assert.equal(await isDirty(page), true, 'change ' + i);
  }
  await page.context().close();
});

test('project files the page refuses leave everything as it was, with a message box', async () => {
  const settings = { resizeMethod: 'nearest', ditherSeed: '99' };
  const version = "Ce fichier projet est incompatible avec cette version de Tessaline II.";
  const cases = [
    ['version 2', projectFile('v2.tsq', { version: 2, settings }), version, false],
    ['no version', projectFile('nov.tsq', { settings }), version, false],
    ['version 0', projectFile('v0.tsq', { version: 0, settings }), version, false],
    ['not JSON', projectFile('bad.tsq', '{"version": 1, "settings": '), /^Erreur lors du chargement du projet: .+/, true],
    ['unreadable', path.join(session.server.tmpDir, 'missing.tsq'),
      /^Erreur lors du chargement du projet: Failed to read project file: .+/, true],
  ];
  for (const [name, file, message, logged] of cases) {
    const page = await openPage(session);
    const seen = watch(page);
    const seed = await value(page, '#dither-seed');
    session.server.answerDialogs(file);
    await projectAction(page, '#load-project', 'load_project');
    assert.equal(seen.alerts.length, 1, name);
    if (typeof message === 'string') assert.equal(seen.alerts[0], message, name);
    else assert.match(seen.alerts[0], message, name);
    assert.equal(seen.lines.some((l) => l.startsWith('error Failed to load project:')), logged, name);
    assert.equal(seen.lines.some((l) => l.includes('Project loaded from:')), false, name);
    assert.deepEqual([await value(page, '#resize-method'), await value(page, '#dither-seed')], ['lanczos', seed], name);
    assert.equal(await isDirty(page), false, name);
    await page.selectOption('#dither-mode', 'ordered');
    assert.equal(await isDirty(page), true, name + ': later changes mark the project unsaved');
    await page.context().close();
  }
});

test('a failed save shows the native error and keeps the project unsaved', async () => {
  const page = await openPage(session);
  const seen = watch(page);
  await page.selectOption('#resize-method', 'nearest');
  session.server.answerDialogs(path.join(session.server.tmpDir, 'no-such-folder', 'p.tsq'));
  await projectAction(page, '#save-project', 'save_project');
  assert.equal(seen.alerts.length, 1);
  assert.match(seen.alerts[0], /^Erreur lors de la sauvegarde du projet: Failed to write project file: .+/);
  assert.ok(seen.lines.some((l) => l.startsWith('error Failed to save project: Failed to write project file:')));
  assert.equal(await isDirty(page), true);

  // Cancelled: nothing changes either.
  session.server.answerDialogs(null);
  const cancelled = await projectAction(page, '#save-project', 'save_project');
  assert.equal(cancelled.args.defaultPath, null, 'a failed save leaves no project path');
  assert.equal(await isDirty(page), true);
  assert.equal(seen.alerts.length, 1);
  await page.context().close();
});

test('the project\'s picture: moved away, or stored as a local-file URL', async () => {
  const moved = path.join(session.server.tmpDir, 'gone', 'photo.png');
  const url = 'localfile://localhost' + pictures.spaced.split('/').map(encodeURIComponent).join('/');
  const cases = [
    ['moved', moved, moved, false],
    ['local-file URL', url, pictures.spaced, true],
  ];
  for (const [name, stored, shownPath, shows] of cases) {
    const file = projectFile('picture.tsq', {
      version: 1,
      sourceImagePath: stored,
      settings: { ditherMode: 'ordered', outputWidthTiles: '12' },
      fixedColor0: '#123456',
      ditherMask: null,
      paletteGroups: null,
    });
    const page = await openPage(session);
    const seen = watch(page);
    session.server.answerDialogs(file);
    await projectAction(page, '#load-project', 'load_project');
    assert.equal(await page.$eval('#input-meta', (el) => el.textContent), shownPath, name);
    const warned = seen.lines.some((l) => l.startsWith('warning Could not load source image from project:'));
    assert.equal(warned, !shows, name);
    if (shows) {
      assert.ok(await page.$eval('#source-image', (img) => img.naturalWidth === 40), name);
    }
    assert.deepEqual([await value(page, '#dither-mode'), await value(page, '#output-width-tiles')], ['ordered', '12'], name);
    // In "auto" mode colour 0 follows the background colour.
    assert.equal(await page.$eval('#color0-preview', (el) => el.title), 'Couleur 0 auto: #000000', name);
    assert.ok(seen.lines.includes('log Project loaded from: ' + file), name);
    assert.deepEqual(seen.alerts, [], name);
    assert.equal(await isDirty(page), false, name);
    await page.context().close();
  }
});

test('a project mask that is not a PNG data URL is passed over, and nothing is fetched for it', async () => {
  const foreign = session.server.url.replace('127.0.0.1', 'localhost') + '/mask.png';
  const file = projectFile('foreign-mask.tsq', {
    version: 1,
    sourceImagePath: pictures.photo,
    settings: {},
    ditherMask: { width: 96, height: 72, dataUrl: foreign },
    paletteGroups: null,
  });
  const page = await openPage(session);
  const seen = watch(page);
  session.server.answerDialogs(file);
  await projectAction(page, '#load-project', 'load_project');
  assert.ok(seen.lines.includes('log Project loaded from: ' + file));
  assert.deepEqual(session.server.unknownRequests, []);
  assert.ok((await maskValues(page)).every((v) => v === 255), 'the white mask of the picture stays');

  // The mask stays readable: conversions and saves still work.
  await page.click('#dither-mask');
  assert.equal((await convert(page, session.server)).outcome.ok, true);
  const again = path.join(session.server.tmpDir, 'again.tsq');
  session.server.answerDialogs(again);
  await projectAction(page, '#save-project', 'save_project');
  assert.ok(JSON.parse(fs.readFileSync(again, 'utf8')).ditherMask.dataUrl.startsWith('data:image/png;base64,'));
  assert.deepEqual(seen.alerts, []);
  await page.context().close();
});

// Crafted files: sizes beyond what the page produces are refused whole, with the
// message box; the load ends either way and the next one works.
test('crafted project files: a huge grid or mask is refused with nothing changed, a huge seed is read', async () => {
  const tiny = 'data:image/png;base64,' + encodePng(2, 2, () => [0, 0, 0]).toString('base64');
  const withPicture = (extra) => ({ version: 1, sourceImagePath: pictures.photo, settings: { resizeMethod: 'nearest' }, ...extra });
  const damaged = 'Erreur lors du chargement du projet: fichier projet endommagé: ';
  const refused = [
    ['a 30000 × 30000 palette-groups grid', withPicture({ paletteGroups: { gridWidth: 30000, gridHeight: 30000, assignments: [[1]] } }),
      damaged + 'grille de groupes de palettes de 30000 × 30000 tuiles (au plus 128 × 64)'],
    ['65 rows of palette groups', withPicture({ paletteGroups: { assignments: Array.from({ length: 65 }, () => [null]) } }),
      damaged + 'grille de groupes de palettes de 1 × 65 tuiles (au plus 128 × 64)'],
    ['a 100000 × 100000 mask', withPicture({ ditherMask: { width: 100000, height: 100000, dataUrl: tiny } }),
      damaged + 'masque de 100000 × 100000 pour une image de 96 × 72'],
    ['a mask whose PNG has another size', withPicture({ ditherMask: { width: 96, height: 72, dataUrl: tiny } }),
      damaged + "masque de 96 × 72 dont l'image mesure 2 × 2"],
  ];
  const valid = projectFile('valid.tsq', withPicture({ settings: { ditherMode: 'floyd' } }));
  for (const [name, content, message] of refused) {
    const file = projectFile('crafted.tsq', content);
    const page = await openPage(session);
    const seen = watch(page);
    const seed = await value(page, '#dither-seed');
    session.server.answerDialogs(file);
    await projectAction(page, '#load-project', 'load_project');
    assert.deepEqual(seen.alerts, [message], name);
    assert.equal(seen.lines.some((l) => l.includes('Project loaded from:')), false, name);
    assert.deepEqual([await value(page, '#resize-method'), await page.textContent('#input-meta')],
      ['lanczos', 'Aucune image chargée'], name);
    assert.equal(await value(page, '#dither-seed'), seed, name);
    // No picture, mask nor grid came in, and the refused file is the project the next save offers.
    const kept = await projectContent(page, session.server);
    assert.deepEqual([kept.sourceImagePath, kept.ditherMask, kept.paletteGroups, kept.defaultPath], [null, null, null, file], name);
    const refusals = page.log.warnings.length;
    await page.click('#run-conversion');
    assert.ok(await eventually(() => page.log.warnings.length > refusals), name);
    assert.equal(page.log.warnings[refusals], 'Aucune image source sélectionnée.', name);
    assert.equal(await isDirty(page), false, name);

    // The load has ended: the button opens its dialog again and the next file loads.
    session.server.answerDialogs(valid);
    await projectAction(page, '#load-project', 'load_project');
    assert.deepEqual([await value(page, '#dither-mode'), await page.$eval('#input-meta', (el) => el.textContent)],
      ['floyd', pictures.photo], name);
    assert.ok(seen.lines.includes('log Project loaded from: ' + valid), name);
    assert.deepEqual(page.log.pageErrors, [], name);
    await page.context().close();
  }

  // Two million digits: the seed is their value modulo 2^53 - 1, and the rest of the file is restored.
  const digits = '7' + '3'.repeat(1999999);
  const file = projectFile('seed.tsq', withPicture({ settings: { ditherSeed: digits, ditherMode: 'ordered' } }));
  const page = await openPage(session);
  const seen = watch(page);
  session.server.answerDialogs(file);
  await projectAction(page, '#load-project', 'load_project');
  assert.deepEqual(seen.alerts, []);
  const expected = String(BigInt(digits) % (2n ** 53n - 1n));
  assert.equal(await value(page, '#dither-seed'), expected);
  assert.equal(String((await convert(page, session.server)).args.seed), expected, 'the conversion takes that seed');
  assert.deepEqual([await value(page, '#dither-mode'), await page.$eval('#input-meta', (el) => el.textContent)], ['ordered', pictures.photo]);
  assert.ok(seen.lines.includes('log Project loaded from: ' + file));
  await page.context().close();
});
