// The dither-mask editor: painting over the source view, shapes, polygons,
// history, keys, and the mask bytes that reach the conversion.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  useSession,
  openPicture,
  setSlider,
  convert,
  writePicture,
  photoPixel,
  hasClass,
  canvasPoint,
  openPictureWithEditor,
} = require('./helpers');

const pictures = {};
const session = useSession((s) => {
  const dir = s.server.tmpDir;
  pictures.large = writePicture(dir, 'large.png', 640, 480, photoPixel(640, 480));
  pictures.small = writePicture(dir, 'small.png', 120, 90, photoPixel(120, 90));
  pictures.square = writePicture(dir, 'square.png', 128, 128, photoPixel(128, 128));
  // Over a million pixels: the mask is read and kept in two bands of rows, split after row 952.
  pictures.banded = writePicture(dir, 'banded.png', 1100, 1000, photoPixel(1100, 1000));
});

const pageWithPicture = (file) => openPictureWithEditor(session, file, '#mask-toggle');

// The pointer at mask pixel (x, y), through the mask canvas's on-screen box.
async function moveTo(page, x, y, steps) {
  const at = await canvasPoint(page, '#mask-canvas', x, y);
  await page.mouse.move(at.x, at.y, steps ? { steps } : undefined);
}

async function pressAt(page, x, y, options) {
  await moveTo(page, x, y);
  await page.mouse.down(options);
}

async function clickAt(page, x, y, options) {
  await pressAt(page, x, y, options);
  await page.mouse.up(options);
}

async function dragShape(page, from, to, { shiftAtRelease = false } = {}) {
  await pressAt(page, from[0], from[1]);
  await moveTo(page, to[0], to[1], 4);
  if (shiftAtRelease) await page.keyboard.down('Shift');
  await page.mouse.up();
  if (shiftAtRelease) await page.keyboard.up('Shift');
}

// Mask values (0 dithers, 255 does not) at the given pixels.
function maskAt(page, points) {
  return page.evaluate((pts) => {
    const data = getMaskData();
    return pts.map(([x, y]) => data[y * state.mask.width + x]);
  }, points);
}

const historyOf = (page) => page.evaluate(() => [state.mask.history.length, state.mask.historyIndex]);

test('a brush press paints a disc of the brush size, and the conversion receives one byte per source pixel', async () => {
  const page = await pageWithPicture(pictures.large);
  await setSlider(page, '#zoom-input', 1);
  assert.deepEqual(await historyOf(page), [1, 0], 'the white mask is the first snapshot');
  await page.click('#mask-undo');
  assert.deepEqual(await historyOf(page), [1, 0], 'nothing to undo on a new mask');

  await clickAt(page, 100, 100);
  assert.deepEqual(await historyOf(page), [2, 1]);

  await page.click('#dither-mask');
  const { args } = await convert(page, session.server);
  assert.equal(args.useDitherMask, true);
  assert.deepEqual([args.maskWidth, args.maskHeight, args.ditherMask.length], [640, 480, 307200]);
  const at = (x, y) => args.ditherMask[y * 640 + x];
  assert.deepEqual([at(100, 100), at(105, 100), at(100, 95), at(113, 100), at(100, 87), at(300, 300)], [0, 0, 0, 255, 255, 255]);
  const black = args.ditherMask.filter((v) => v === 0).length;
  assert.ok(Math.abs(black - Math.PI * 100) < 50, `disc of radius 10 holds about 314 pixels, got ${black}`);
  assert.ok(args.ditherMask.every((v) => v === 0 || v === 255));
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('a mask that dithers the left half gives dithered tiles there and plain ones on the right', async () => {
  const page = await pageWithPicture(pictures.square);
  await page.selectOption('#dither-mode', 'floyd');
  await setSlider(page, '#output-width-tiles', 16);
  await setSlider(page, '#output-height-tiles', 16);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));

  const pixels = () => page.evaluate(() => Array.from(state.originalImageData.data));
  const waitForOutput = () => page.waitForFunction(() => state.originalImageData && state.originalImageData.width === 128);
  // Full dithering: the switch is off, so no mask goes out.
  await convert(page, session.server);
  await waitForOutput();
  const dithered = await pixels();

  await page.click('#dither-mask');
  await page.click('#mask-rectangle');
  await dragShape(page, [1, 1], [60, 140]);
  const masked = (await convert(page, session.server)).args;
  await page.waitForFunction(() => state.originalImageData && state.originalImageData.width === 128);
  const half = await pixels();

  await page.click('#mask-clear-white');
  const white = (await convert(page, session.server)).args;
  const plain = await pixels();

  assert.equal(masked.useDitherMask, true);
  const at = (x, y) => masked.ditherMask[y * 128 + x];
  assert.deepEqual([at(30, 64), at(58, 127), at(30, 0), at(100, 64)], [0, 0, 255, 255]);
  assert.ok(white.ditherMask.every((v) => v === 255));

  const tile = (data, tx, ty) => {
    const out = [];
    for (let y = ty * 8; y < ty * 8 + 8; y++) out.push(...data.slice((y * 128 + tx * 8) * 4, (y * 128 + tx * 8 + 8) * 4));
    return out.join(',');
  };
  let differing = 0;
  for (let ty = 1; ty < 16; ty++) {
    for (let tx = 1; tx < 7; tx++) {
      assert.equal(tile(half, tx, ty), tile(dithered, tx, ty), `tile ${tx},${ty} under black is dithered`);
      if (tile(dithered, tx, ty) !== tile(plain, tx, ty)) differing++;
    }
    for (let tx = 8; tx < 16; tx++) assert.equal(tile(half, tx, ty), tile(plain, tx, ty), `tile ${tx},${ty} under white is plain`);
  }
  assert.ok(differing > 10, `dithering changes the left tiles (${differing} of 90 differ)`);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('circles, rectangles and the fill mode paint what their drag spans', async () => {
  const page = await pageWithPicture(pictures.small);
  const cases = [
    // tool, press, release, black pixels, white pixels
    ['circle', [50, 50], [60, 80], [[50, 50], [50, 78], [78, 50], [29, 40]], [[50, 83], [83, 50], [10, 10]]],
    ['rectangle', [10, 10], [5, 40], [[6, 11], [9, 39], [7, 25]], [[3, 25], [12, 25], [7, 43], [7, 7]]],
  ];
  for (const [tool, from, to, black, white] of cases) {
    await page.click('#mask-clear-white');
    await page.click('#mask-' + tool);
    const [before] = await historyOf(page);
    await dragShape(page, from, to);
    assert.deepEqual(await maskAt(page, black), black.map(() => 0), tool + ' inside');
    assert.deepEqual(await maskAt(page, white), white.map(() => 255), tool + ' outside');
    assert.equal((await historyOf(page))[0], before + 1, tool + ' takes one snapshot');
    assert.equal(await page.$$eval('.mask-preview-canvas', (n) => n.length), 0, 'the preview is gone');
  }

  // Released at its press point: nothing painted, yet one snapshot.
  await page.click('#mask-clear-white');
  const [before] = await historyOf(page);
  await clickAt(page, 40, 40);
  assert.equal((await historyOf(page))[0], before + 1);
  assert.ok((await page.evaluate(() => getMaskData())).every((v) => v === 255));

  // Shift at the release gives the other colour, in either fill mode.
  await page.click('#mask-fill-black');
  await dragShape(page, [20, 20], [40, 40], { shiftAtRelease: true });
  assert.deepEqual(await maskAt(page, [[30, 30], [50, 50]]), [255, 0], 'black mode with Shift paints white');
  await page.dblclick('#mask-rectangle');
  assert.equal(await page.evaluate(() => state.mask.shapeFillMode), 'white');
  for (const id of ['#mask-circle', '#mask-rectangle', '#mask-polygon']) assert.equal(await hasClass(page, id, 'erase-mode'), true, id);
  await dragShape(page, [60, 20], [80, 40]);
  await dragShape(page, [25, 25], [35, 35], { shiftAtRelease: true });
  assert.deepEqual(await maskAt(page, [[70, 30], [30, 30], [90, 60]]), [255, 0, 0], 'white mode paints white, with Shift black');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('polygons close near the first vertex or on a double-click, and cancel on Escape or a right click', async () => {
  const page = await pageWithPicture(pictures.small);
  await page.click('#mask-polygon');
  const points = () => page.evaluate(() => state.mask.polygonPoints.length);
  const previews = () => page.$$eval('.mask-preview-canvas', (n) => n.length);

  // With two vertices a press by the first one is only a third vertex.
  await clickAt(page, 20, 20);
  assert.equal(await previews(), 1, 'the first vertex brings the preview');
  await clickAt(page, 80, 20);
  await clickAt(page, 24, 22);
  assert.equal(await points(), 3);
  await page.keyboard.press('Escape');
  assert.equal(await points(), 0);
  assert.equal(await previews(), 0);

  const [start] = await historyOf(page);
  await clickAt(page, 20, 20);
  await clickAt(page, 80, 20);
  await clickAt(page, 80, 70);
  await clickAt(page, 40, 60);
  assert.equal(await points(), 4, 'a press 20 pixels from the first vertex adds one');
  await clickAt(page, 22, 22);
  assert.equal(await points(), 0, 'a press 3 pixels from the first vertex closes');
  assert.deepEqual(await maskAt(page, [[60, 30], [45, 50], [20, 60], [100, 50]]), [0, 0, 255, 255]);
  assert.equal((await historyOf(page))[0], start + 1);
  assert.equal(await previews(), 0);

  // One vertex and a double-click elsewhere: its two presses add two vertices, then it closes.
  await clickAt(page, 10, 80);
  const far = await canvasPoint(page, '#mask-canvas', 100, 30);
  await page.mouse.dblclick(far.x, far.y);
  assert.equal(await points(), 0);
  assert.equal((await historyOf(page))[0], start + 2);

  // A right click cancels, also beside the first vertex; no snapshot.
  await clickAt(page, 20, 20);
  await clickAt(page, 80, 20);
  await clickAt(page, 80, 70);
  await clickAt(page, 21, 21, { button: 'right' });
  assert.equal(await points(), 0);
  assert.equal((await historyOf(page))[0], start + 2);

  // Switching tool drops a polygon under construction.
  await clickAt(page, 20, 20);
  await page.click('#mask-brush');
  assert.equal(await points(), 0);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the history keeps 50 snapshots; undo and redo step between its ends and a new stroke drops the redone ones', async () => {
  const page = await pageWithPicture(pictures.small);
  await setSlider(page, '#mask-brush-size', 5);
  assert.equal(await page.textContent('#mask-brush-size-value'), '5');
  const spot = (i) => [6 + 10 * (i % 10), 6 + 12 * Math.floor(i / 10)];
  for (let i = 0; i < 60; i++) await clickAt(page, ...spot(i));
  assert.deepEqual(await historyOf(page), [50, 49]);

  await page.mouse.move(5, 5);
  for (let i = 0; i < 49; i++) await page.keyboard.press('Control+z');
  assert.deepEqual(await historyOf(page), [50, 0]);
  // The oldest snapshot kept is the one after the eleventh stroke.
  assert.deepEqual(await maskAt(page, [spot(0), spot(10), spot(11), spot(59)]), [0, 0, 255, 255]);
  await page.keyboard.press('Control+z');
  assert.deepEqual(await historyOf(page), [50, 0], 'a 50th undo does nothing');

  await page.keyboard.press('Control+y');
  await page.click('#mask-redo');
  await page.keyboard.press('Control+Shift+Z');
  assert.deepEqual(await maskAt(page, [spot(11), spot(12), spot(13), spot(14)]), [0, 0, 0, 255]);
  assert.deepEqual(await historyOf(page), [50, 3]);

  await clickAt(page, 110, 80);
  assert.deepEqual(await historyOf(page), [5, 4], 'the undone snapshots are dropped');
  await page.click('#mask-redo');
  assert.deepEqual(await historyOf(page), [5, 4]);
  assert.deepEqual(await maskAt(page, [spot(14), [110, 80]]), [255, 0]);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('undo and redo give back the exact pixels of every step, and the conversion its values', async () => {
  const page = await pageWithPicture(pictures.banded);
  await setSlider(page, '#zoom-input', 1);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  // Each step's canvas pixels, noted as it is taken.
  const note = () => page.evaluate(() => {
    const m = state.mask;
    (window.steps = window.steps || []).push(m.ctx.getImageData(0, 0, m.width, m.height).data.slice());
  });
  await note();
  await clickAt(page, 300, 950);  // a stroke across the bands' boundary
  await note();
  const changes = [
    // The last pixel, the first one, and the first row of the second band.
    (ctx) => { ctx.fillStyle = '#000000'; ctx.fillRect(1099, 999, 1, 1); ctx.fillRect(0, 0, 1, 1); },
    (ctx) => { ctx.fillStyle = '#000000'; ctx.fillRect(0, 953, 1100, 1); },
    () => invertMask(),
    // Greys that change at every pixel.
    (ctx, m) => {
      const noise = ctx.getImageData(500, 930, 64, 64);
      for (let i = 0; i < noise.data.length; i += 4) noise.data.fill((i * 37) % 256, i, i + 3);
      ctx.putImageData(noise, 500, 930);
    },
    // What a project's mask picture may hold: colours, holes, translucent pixels.
    (ctx) => {
      ctx.fillStyle = 'rgb(200, 30, 90)';
      ctx.fillRect(900, 940, 30, 30);
      ctx.clearRect(10, 940, 8, 30);
      ctx.fillStyle = 'rgba(40, 220, 130, 0.4)';
      ctx.fillRect(12, 945, 8, 30);
    },
    () => clearMask('#000000'),
    (ctx) => { ctx.fillStyle = '#FFFFFF'; ctx.fillRect(0, 0, 1100, 953); },
  ];
  for (const change of changes) {
    await page.evaluate((source) => {
      new Function('return ' + source)()(state.mask.ctx, state.mask);
      saveMaskState();
    }, change.toString());
    await note();
  }
  await clickAt(page, 1090, 995);  // a stroke over the last pixels
  await note();

  // The canvas against the step noted, and the conversion's values against the canvas.
  const check = (step) => page.evaluate((k) => {
    const m = state.mask;
    const now = m.ctx.getImageData(0, 0, m.width, m.height).data;
    const pixel = now.findIndex((v, i) => v !== steps[k][i]);
    const bytes = getMaskBytes();
    const data = getMaskData();
    const value = data.findIndex((v, i) => v !== bytes[i]);
    return [m.historyIndex, pixel < 0 ? 'same' : `pixel ${pixel >> 2} differs`, value < 0 ? 'same' : `value ${value} differs`];
  }, step);
  const last = changes.length + 2;
  for (let k = last; k >= 0; k--) {
    if (k < last) await page.click('#mask-undo');
    assert.deepEqual(await check(k), [k, 'same', 'same'], `undo to step ${k}`);
  }
  for (let k = 1; k <= last; k++) {
    await page.click('#mask-redo');
    assert.deepEqual(await check(k), [k, 'same', 'same'], `redo to step ${k}`);
  }
  // A change over a step brought back by undo, whose snapshot shares that step's untouched band.
  for (let k = last; k > last - 3; k--) await page.click('#mask-undo');
  await clickAt(page, 700, 100);
  await page.evaluate((k) => steps.splice(k, steps.length - k, state.mask.ctx.getImageData(0, 0, 1100, 1000).data.slice()), last - 2);
  await page.click('#mask-undo');
  assert.deepEqual(await check(last - 3), [last - 3, 'same', 'same']);
  await page.click('#mask-redo');
  assert.deepEqual(await check(last - 2), [last - 2, 'same', 'same']);

  await page.click('#dither-mask');
  const { args } = await convert(page, session.server);
  const digest = (values) => values.reduce((h, v) => Math.imul(h ^ v, 16777619) >>> 0, 2166136261);
  assert.equal(args.ditherMask.length, 1100 * 1000);
  assert.equal(digest(args.ditherMask), await page.evaluate(`(${digest})(getMaskData())`));
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('clear, fill and invert change the whole mask, one snapshot each; the threshold is red 128', async () => {
  const page = await pageWithPicture(pictures.small);
  const all = () => page.evaluate(() => new Set(getMaskData()).size === 1 && getMaskData()[0]);
  await page.click('#mask-fill-black');
  assert.equal(await all(), 0);
  await page.click('#mask-invert');
  assert.equal(await all(), 255);
  await page.click('#mask-fill-black');
  await page.click('#mask-clear-white');
  assert.equal(await all(), 255);
  assert.deepEqual(await historyOf(page), [5, 4]);
  await page.click('#mask-undo');
  assert.equal(await all(), 0, 'undo brings back the filled mask');

  const greys = await page.evaluate(() => {
    const ctx = state.mask.ctx;
    ctx.fillStyle = 'rgb(127, 127, 127)';
    ctx.fillRect(0, 0, 1, 1);
    ctx.fillStyle = 'rgb(128, 128, 128)';
    ctx.fillRect(1, 0, 1, 1);
    ctx.fillStyle = 'rgb(100, 100, 100)';
    ctx.fillRect(2, 0, 1, 1);
    const before = getMaskData().slice(0, 3);
    invertMask();
    return [before, Array.from(ctx.getImageData(2, 0, 1, 1).data)];
  });
  assert.deepEqual(greys, [[0, 255, 0], [155, 155, 155, 255]]);
  await page.context().close();
});

test('the editor switch, the X key, the brush cursor and the press that pans', async () => {
  const page = await pageWithPicture(pictures.small);
  assert.equal(await hasClass(page, '#mask-tools', 'is-visible'), true);
  assert.equal(await hasClass(page, '#mask-canvas', 'is-editing'), true);

  // The two source-view editors are never on together.
  await page.click('#palette-groups-toggle');
  assert.deepEqual(await page.evaluate(() => [state.mask.isEditing, state.paletteGroups.isEditing]), [false, true]);
  assert.equal(await hasClass(page, '#mask-canvas', 'is-visible'), false);
  await page.click('#mask-toggle');
  assert.deepEqual(await page.evaluate(() => [state.mask.isEditing, state.paletteGroups.isEditing]), [true, false]);
  assert.equal(await hasClass(page, '#palette-groups-tools', 'is-visible'), false);

  const tool = () => page.evaluate(() => state.mask.tool);
  for (const [key, expected] of [['x', 'eraser'], ['Shift+X', 'brush'], ['Control+x', 'eraser']]) {
    await page.keyboard.press(key);
    assert.equal(await tool(), expected, key);
  }
  await page.click('#mask-circle');
  await page.keyboard.press('x');
  assert.equal(await tool(), 'brush', 'X from a shape tool selects the brush');
  assert.equal(await hasClass(page, '#mask-brush', 'is-active'), true);

  // An x typed into a text field stays there.
  await page.fill('#vram-address', '');
  await page.type('#vram-address', 'x');
  assert.equal(await page.inputValue('#vram-address'), 'x');
  assert.equal(await tool(), 'brush');
  await page.$eval('#vram-address', (el) => el.blur());

  // The cursor follows the pointer at the brush's on-screen size, and hides for shapes.
  await moveTo(page, 60, 45);
  const cursor = await page.$eval('#brush-cursor', (el) => [el.style.display, parseFloat(el.style.width)]);
  const scale = await page.$eval('#mask-canvas', (c) => c.getBoundingClientRect().width / c.width);
  assert.equal(cursor[0], 'block');
  assert.ok(Math.abs(cursor[1] - 20 * scale) < 0.01, `diameter ${cursor[1]} for scale ${scale}`);
  await page.click('#mask-rectangle');
  await moveTo(page, 61, 45);
  assert.equal(await page.$eval('#brush-cursor', (el) => el.style.display), 'none');
  await page.click('#mask-brush');
  // It goes when the pointer leaves the view, and when it leaves the window.
  const view = await page.locator('#input-canvas').boundingBox();
  for (const [x, y, steps] of [[view.x + view.width / 2, view.y + view.height + 30, 4], [view.x + view.width / 2, -10, 1]]) {
    await moveTo(page, 60, 45);
    assert.equal(await page.$eval('#brush-cursor', (el) => el.style.display), 'block');
    await page.mouse.move(x, y, { steps });
    assert.equal(await page.$eval('#brush-cursor', (el) => el.style.display), 'none', `pointer at ${x},${y}`);
  }

  // Shift with the press pans the view and paints nothing; a plain press paints and does not pan.
  const pan = () => page.evaluate(() => [state.drag.input.x, state.drag.input.y]);
  await page.keyboard.down('Shift');
  await pressAt(page, 60, 45, {});
  await moveTo(page, 80, 45, 3);
  await page.mouse.up();
  await page.keyboard.up('Shift');
  assert.ok((await pan())[0] > 0, 'Shift-drag panned');
  assert.ok((await page.evaluate(() => getMaskData())).every((v) => v === 255), 'and painted nothing');
  const panned = await pan();
  await pressAt(page, 30, 30);
  await moveTo(page, 40, 30, 3);
  await page.mouse.up();
  assert.deepEqual(await pan(), panned);
  assert.deepEqual(await maskAt(page, [[30, 30]]), [0]);

  // Opening another picture switches the editor off and starts a new white mask.
  await openPicture(page, session.server, pictures.square);
  assert.deepEqual(await page.evaluate(() => [state.mask.isEditing, state.mask.width, state.mask.history.length]), [false, 128, 1]);
  assert.equal(await hasClass(page, '#mask-toggle', 'is-active'), false);
  assert.ok((await page.evaluate(() => getMaskData())).every((v) => v === 255));
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
