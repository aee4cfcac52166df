// Stored settings, the viewer layout and the wheel zoom.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  SETTINGS_KEY,
  useSession,
  openPage,
  value,
  checked,
  isDirty,
  typeInto,
  storedSettings,
  openPicture,
  setSlider,
  convert,
  writePicture,
  photoPixel,
  pageCaughtUp,
  afterShellAnswer,
} = require('./helpers');

let picture;
const session = useSession((s) => {
  picture = writePicture(s.server.tmpDir, 'photo.png', 48, 32, photoPixel(48, 32));
});

const IDENTITY_POINTS = [0, 32, 64, 96, 128, 160, 192, 224, 255].map((v) => ({ x: v, y: v }));
const STORED_KEYS = [
  'resizeMethod', 'paletteCount', 'color0Mode', 'ditherMode', 'backgroundColor', 'transparency',
  'keepRatio', 'ditherMask', 'vramAddress', 'zoomInput', 'zoomOutput', 'crtMode', 'outputWidthTiles',
  'outputHeightTiles', 'batSize', 'offsetX', 'offsetY', 'viewerHeight', 'viewerSplit', 'curvePoints',
  'fixedColor0', 'batBigEndian', 'palBigEndian', 'tilesBigEndian',
];

test('settings come back after a reload', async () => {
  const page = await openPage(session);
  await page.selectOption('#resize-method', 'nearest');
  await typeInto(page, '#palette-count', '7');
  await page.selectOption('#dither-mode', 'floyd');
  await page.fill('#background-color', '#204080');
  await page.click('#transparency');
  await page.click('#keep-ratio');
  await page.click('#dither-mask');
  await typeInto(page, '#vram-address', '$5000');
  await setSlider(page, '#zoom-input', 5);
  await setSlider(page, '#zoom-output', 3);
  await page.selectOption('#crt-mode', 'scanlines');
  await page.selectOption('#bat-size', '64x32');
  await setSlider(page, '#output-width-tiles', 48);
  await setSlider(page, '#output-height-tiles', 20);
  await typeInto(page, '#offset-x', '10');
  await page.click('#bat-big-endian');
  await page.click('#tiles-big-endian');

  const saved = await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY);
  assert.deepEqual(Object.keys(JSON.parse(saved)), STORED_KEYS);
  assert.ok(!saved.includes(' '), 'compact JSON');

  await page.reload();
  const restored = {
    '#resize-method': 'nearest',
    '#palette-count': '7',
    '#dither-mode': 'floyd',
    '#background-color': '#204080',
    '#vram-address': '$5000',
    '#zoom-input': '5',
    '#zoom-output': '3',
    '#crt-mode': 'scanlines',
    '#bat-size': '64x32',
    '#output-width-tiles': '48',
    '#output-height-tiles': '20',
    '#offset-x': '10',
  };
  for (const [selector, expected] of Object.entries(restored)) {
    assert.equal(await value(page, selector), expected, selector);
  }
  assert.equal(await page.$eval('#output-width-value', (el) => el.textContent.trim()), '48 (384 px)');
  for (const [selector, on] of [
    ['#transparency', false],
    ['#keep-ratio', false],
    ['#dither-mask', true],
    ['#bat-big-endian', true],
    ['#pal-big-endian', false],
    ['#tiles-big-endian', false],
  ]) {
    assert.equal(await checked(page, selector), on, selector);
  }
  assert.deepEqual(
    await page.$eval('#crt-overlay', (el) => [el.classList.contains('is-active'), el.classList.contains('crt-scanlines')]),
    [true, true],
  );

  const stored = await storedSettings(page);
  assert.equal(stored.fixedColor0, '#204080'.toUpperCase());
  assert.equal(stored.viewerHeight, 500);
  assert.equal(stored.viewerSplit, 50);
  assert.deepEqual(stored.curvePoints, IDENTITY_POINTS);
  assert.ok(!('seed' in stored));
  assert.equal(await isDirty(page), false, 'restoring marks nothing unsaved');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

// Each control is restored from its own key: every text control takes a value
// no other control holds, and as two values cannot tell six switches apart, the
// switches go through four rounds: all off their defaults, then each following
// one bit of its own number.
test('every stored control comes back from its own key', async () => {
  const texts = [
    ['#resize-method', 'resizeMethod', 'catmullrom'],
    ['#palette-count', 'paletteCount', '7'],
    ['#color0-mode', 'color0Mode', 'fixed'],
    ['#dither-mode', 'ditherMode', 'ordered'],
    ['#background-color', 'backgroundColor', '#204080'],
    ['#vram-address', 'vramAddress', '$5000'],
    ['#zoom-input', 'zoomInput', '5'],
    ['#zoom-output', 'zoomOutput', '3'],
    ['#crt-mode', 'crtMode', 'scanlines'],
    ['#bat-size', 'batSize', '64x32'],
    ['#output-width-tiles', 'outputWidthTiles', '48'],
    ['#output-height-tiles', 'outputHeightTiles', '20'],
    ['#offset-x', 'offsetX', '9'],
    ['#offset-y', 'offsetY', '6'],
  ];
  const switches = [
    ['#transparency', 'transparency', true],
    ['#keep-ratio', 'keepRatio', true],
    ['#dither-mask', 'ditherMask', false],
    ['#bat-big-endian', 'batBigEndian', false],
    ['#pal-big-endian', 'palBigEndian', false],
    ['#tiles-big-endian', 'tilesBigEndian', true],
  ];
  const rounds = [
    switches.map(([, , byDefault]) => !byDefault),
    ...[0, 1, 2].map((bit) => switches.map((_, i) => Boolean(((i + 1) >> bit) & 1))),
  ];
  for (const [round, flags] of rounds.entries()) {
    const page = await openPage(session);
    for (const [selector, , wanted] of texts) {
      const tag = await page.$eval(selector, (el) => (el.tagName === 'SELECT' ? 'select' : el.type));
      if (tag === 'select') await page.selectOption(selector, wanted);
      else if (tag === 'range') await setSlider(page, selector, Number(wanted));
      else await typeInto(page, selector, wanted);
    }
    for (const [i, [selector]] of switches.entries()) await page.setChecked(selector, flags[i]);

    await page.reload();
    const context = 'round ' + round;
    for (const [selector, , wanted] of texts) assert.equal(await value(page, selector), wanted, context + ' ' + selector);
    for (const [i, [selector]] of switches.entries()) assert.equal(await checked(page, selector), flags[i], context + ' ' + selector);
    const stored = await storedSettings(page);
    for (const [, key, wanted] of texts) assert.equal(stored[key], wanted, context + ' ' + key);
    for (const [i, [, key]] of switches.entries()) assert.equal(stored[key], flags[i], context + ' ' + key);
    assert.deepEqual(page.log.pageErrors, []);
    await page.context().close();
  }
});

test('a BAT size changed alone is stored when the page closes', async () => {
  const page = await openPage(session);
  await page.selectOption('#bat-size', '64x32');
  await page.reload();
  assert.equal(await value(page, '#bat-size'), '64x32');
  assert.equal((await storedSettings(page)).batSize, '64x32');
  await page.context().close();
});

test('stored settings are restored within the controls\' limits', async () => {
  const cases = [
    { stored: { batSize: '64x32', outputWidthTiles: '64' }, expect: { '#output-width-tiles': '64', '#output-width-value': '64 (512 px)' } },
    { stored: { batSize: '64x32', outputWidthTiles: '32', offsetX: '40' }, expect: { '#offset-x': '32' } },
    { stored: { zoomInput: '12', zoomOutput: '0' }, expect: { '#zoom-input': '8', '#zoom-output': '1' } },
    { stored: { resizeMethod: '', paletteCount: '', vramAddress: '' }, expect: { '#resize-method': 'lanczos', '#palette-count': '16', '#vram-address': '$4000' } },
    { stored: {}, expect: { '#bat-size': '32x32', '#output-width-value': '32 (256 px)' } },
  ];
  for (const { stored, expect } of cases) {
    const page = await openPage(session, { storage: stored });
    for (const [selector, expected] of Object.entries(expect)) {
      const shown = await page.$eval(selector, (el) => (['INPUT', 'SELECT'].includes(el.tagName) ? el.value : el.textContent.trim()));
      assert.equal(shown, expected, JSON.stringify(stored) + ' ' + selector);
    }
    assert.equal(await isDirty(page), false);
    assert.deepEqual(page.log.pageErrors, [], JSON.stringify(stored));
    assert.deepEqual(page.log.errors, [], JSON.stringify(stored));
    await page.context().close();
  }
});

test('stored text that is not JSON leaves the defaults and a warning', async () => {
  const page = await openPage(session, { storage: '{"paletteCount": "4",' });
  assert.equal(await value(page, '#palette-count'), '16');
  assert.ok(
    page.log.warnings.some((w) => w.startsWith('Impossible de charger les réglages:')),
    JSON.stringify(page.log.warnings),
  );
  assert.deepEqual(page.log.pageErrors, []);
  assert.deepEqual(page.log.errors, []);
  // The page still works: a change is stored as a fresh record.
  await page.selectOption('#dither-mode', 'ordered');
  assert.equal((await storedSettings(page)).ditherMode, 'ordered');
  await page.context().close();
});

test('a stored curve that is not nine rising points still gives a whole 256-entry table', async () => {
  const odd = [
    [{ x: 0, y: 0 }, { x: 255, y: 255 }, { x: 128, y: 10 }],
    [{ x: 255, y: 0 }, { x: 0, y: 255 }, { x: 128, y: 128 }, { x: 64, y: 64 }, { x: 192, y: 192 }, { x: 32, y: 32 }, { x: 96, y: 96 }, { x: 160, y: 160 }, { x: 224, y: 224 }],
    IDENTITY_POINTS.map((p, i) => ({ x: p.x, y: i % 2 ? 400 : -90 })),
    IDENTITY_POINTS.map((p) => ({ x: p.x, y: 'high' })),
    IDENTITY_POINTS.map((p) => ({ x: 128, y: p.y })),
    [],
  ];
  for (const curvePoints of odd) {
    const page = await openPage(session, { storage: { curvePoints } });
    await openPicture(page, session.server, picture);
    const request = await convert(page, session.server);
    const lut = request.args.curveLut;
    assert.equal(lut.length, 256, JSON.stringify(curvePoints));
    assert.ok(lut.every((v) => Number.isInteger(v) && v >= 0 && v <= 255), JSON.stringify(curvePoints) + ' -> ' + JSON.stringify(lut));
    assert.deepEqual(page.log.pageErrors, [], JSON.stringify(curvePoints));
    await page.context().close();
  }
});

test('the viewer band keeps its stored height and split', async () => {
  const measure = (page) =>
    page.evaluate(() => {
      const band = document.querySelector('.viewer');
      const panels = Array.from(band.children).filter((el) => el.id !== 'viewer-splitter' && el.id !== 'viewer-resize-handle');
      return { height: band.getBoundingClientRect().height, widths: panels.map((p) => p.getBoundingClientRect().width) };
    });
  let page = await openPage(session);
  let band = await measure(page);
  assert.equal(band.height, 500);
  assert.ok(Math.abs(band.widths[0] - band.widths[1]) <= 1, JSON.stringify(band));
  await page.context().close();

  page = await openPage(session, { storage: { viewerHeight: 700, viewerSplit: 30 } });
  band = await measure(page);
  assert.equal(band.height, 700);
  const share = band.widths[0] / (band.widths[0] + band.widths[1]);
  assert.ok(Math.abs(share - 0.3) < 0.01, JSON.stringify(band));
  await page.context().close();
});

test('dragging the splitter and the height handle stops at their limits and stores them', async () => {
  const page = await openPage(session, { viewport: { width: 1400, height: 2200 } });
  const splitter = await page.locator('#viewer-splitter').boundingBox();
  await page.mouse.move(splitter.x + splitter.width / 2, splitter.y + 40);
  await page.mouse.down();
  await page.mouse.move(5, splitter.y + 40, { steps: 4 });
  assert.equal(await page.$eval('#viewer-splitter', (el) => el.classList.contains('is-dragging')), true);
  await page.mouse.up();
  assert.equal((await storedSettings(page)).viewerSplit, 20);

  const handle = await page.locator('#viewer-resize-handle').boundingBox();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + 900, { steps: 5 });
  assert.equal(await page.$eval('#viewer-resize-handle', (el) => el.classList.contains('is-at-limit')), true);
  assert.equal(await page.$eval('.viewer', (el) => el.getBoundingClientRect().height), 1200);
  await page.mouse.up();
  assert.equal(await page.$eval('#viewer-resize-handle', (el) => el.classList.contains('is-at-limit')), false);
  assert.equal((await storedSettings(page)).viewerHeight, 1200);
  assert.equal(await isDirty(page), true);
  await page.context().close();
});

test('the wheel zooms a view by steps within 1 to 8', async () => {
  const page = await openPage(session, { storage: { zoomOutput: '1' } });
  const box = await page.locator('#output-canvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const zoom = () => value(page, '#zoom-output');

  // The window's listener hears the wheel after the canvas's own.
  await page.evaluate(() => {
    window.__wheels = 0;
    window.addEventListener('wheel', () => { window.__wheels += 1; });
  });
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => window.__wheels === 1);
  await pageCaughtUp(page);
  assert.equal(await zoom(), '1');
  assert.deepEqual(await storedSettings(page), { zoomOutput: '1' }, 'an unchanged zoom stores nothing');
  assert.equal(await isDirty(page), false);

  await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => document.querySelector('#zoom-output').value === '2');
  assert.equal((await storedSettings(page)).zoomOutput, '2');
  assert.equal(await isDirty(page), true, 'a wheel zoom marks the project unsaved');

  await page.mouse.wheel(60, 0);
  await page.waitForFunction(() => document.querySelector('#zoom-output').value === '3');
  for (let i = 0; i < 7; i++) await page.mouse.wheel(0, -100);
  await page.waitForFunction(() => document.querySelector('#zoom-output').value === '8');
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => document.querySelector('#zoom-output').value === '7');
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'the wheel does not scroll the page');
  await page.context().close();
});

// The stored record and the project file as texts, byte for byte: their keys come in
// a fixed order, whichever order the stored record had when the page read it.
test('the stored settings and the project file keep their exact texts', async () => {
  const stored = {
    tilesBigEndian: false, palBigEndian: true, batBigEndian: true, fixedColor0: '#db6d00',
    curvePoints: [0, 32, 64, 96, 128, 160, 192, 224, 255].map((v, i) => ({ x: v, y: i === 4 ? 100 : v })),
    viewerSplit: 40, viewerHeight: 620, offsetY: '3', offsetX: '5', batSize: '64x32', outputHeightTiles: '20',
    outputWidthTiles: '48', crtMode: 'aperture', zoomOutput: '3', zoomInput: '5', vramAddress: '$2A00',
    ditherMask: true, keepRatio: false, transparency: false, backgroundColor: '#db6d00', ditherMode: 'floyd',
    color0Mode: 'fixed', paletteCount: '7', resizeMethod: 'nearest',
  };
  const page = await openPage(session, { storage: stored });
  await typeInto(page, '#dither-seed', '4242');
  await page.selectOption('#dither-mode', 'ordered');
  const storedText = await page.evaluate((key) => localStorage.getItem(key), SETTINGS_KEY);
  assert.equal(storedText, '{"resizeMethod":"nearest","paletteCount":"7","color0Mode":"fixed","ditherMode":"ordered",' +
    '"backgroundColor":"#db6d00","transparency":false,"keepRatio":false,"ditherMask":true,"vramAddress":"$2A00",' +
    '"zoomInput":"5","zoomOutput":"3","crtMode":"aperture","outputWidthTiles":"48","outputHeightTiles":"20",' +
    '"batSize":"64x32","offsetX":"5","offsetY":"3","viewerHeight":620,"viewerSplit":40,"curvePoints":[{"x":0,"y":0},' +
    '{"x":32,"y":32},{"x":64,"y":64},{"x":96,"y":96},{"x":128,"y":100},{"x":160,"y":160},{"x":192,"y":192},' +
    '{"x":224,"y":224},{"x":255,"y":255}],"fixedColor0":"#DB6D00","batBigEndian":true,"palBigEndian":true,' +
    '"tilesBigEndian":false}');

  const file = require('node:path').join(session.server.tmpDir, 'pinned.tsq');
  const saved = afterShellAnswer(page, 'invoke', 'save_project');
  session.server.answerDialogs(file);
  await page.click('#save-project');
  await saved;
  assert.equal(await isDirty(page), false, 'the save went through');
  const settingsLines = [
    '"resizeMethod": "nearest"', '"paletteCount": "7"', '"color0Mode": "fixed"', '"ditherMode": "ordered"',
    '"ditherSeed": "4242"', '"backgroundColor": "#db6d00"', '"transparency": false', '"keepRatio": false',
    '"ditherMask": true', '"vramAddress": "$2A00"', '"outputWidthTiles": "48"', '"outputHeightTiles": "20"',
    '"batSize": "64x32"', '"offsetX": "5"', '"offsetY": "3"', '"batBigEndian": true', '"palBigEndian": true',
    '"tilesBigEndian": false',
  ];
  const curveLines = stored.curvePoints.map((p) => `    {\n      "x": ${p.x},\n      "y": ${p.y}\n    }`);
  assert.equal(require('node:fs').readFileSync(file, 'utf8'), '{\n  "version": 1,\n  "sourceImagePath": null,\n' +
    '  "settings": {\n' + settingsLines.map((l) => '    ' + l).join(',\n') + '\n  },\n' +
    '  "curvePoints": [\n' + curveLines.join(',\n') + '\n  ],\n' +
    '  "fixedColor0": "#DB6D00",\n  "ditherMask": null,\n  "paletteGroups": null\n}');
  await page.context().close();
});
