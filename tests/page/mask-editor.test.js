// The dither-mask editor: painting over the source view, shapes, polygons,
// history, keys, and the mask bytes that reach the conversion.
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
  convert,
  outputShown,
  outputPixels,
  maskValues,
  loadProject,
  writePicture,
  encodePng,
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

// Mask values as the mask canvas shows them (0 dithers, 255 does not) at the given pixels.
function maskAt(page, points) {
  return page.$eval('#mask-canvas', (c, pts) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    return pts.map(([x, y]) => (data[(y * c.width + x) * 4] < 128 ? 0 : 255));
  }, points);
}

// The mask pixels that dither, by index, or the value every pixel has when they all agree.
const maskSummary = (page) => page.$eval('#mask-canvas', (c) => {
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const black = [];
  for (let i = 0; i < data.length; i += 4) if (data[i] < 128) black.push(i / 4);
  return { black, all: black.length === 0 ? 255 : black.length === data.length / 4 ? 0 : 'mixed' };
});
const blackPixels = async (page) => (await maskSummary(page)).black;
const uniform = async (page) => (await maskSummary(page)).all;
const undo = (page) => page.click('#mask-undo');
const redo = (page) => page.click('#mask-redo');

// A project of `picture` whose mask is the PNG of maskPixel(x, y) -> [r, g, b, a], with the mask switch on.
function maskProject(name, picture, width, height, maskPixel) {
  const file = path.join(session.server.tmpDir, name);
  fs.writeFileSync(file, JSON.stringify({
    version: 1,
    sourceImagePath: picture,
    settings: { ditherMask: true },
    ditherMask: { width, height, dataUrl: 'data:image/png;base64,' + encodePng(width, height, maskPixel).toString('base64') },
  }));
  return file;
}

test('a brush press paints a disc of the brush size, and the conversion receives one byte per source pixel', async () => {
  const page = await pageWithPicture(pictures.large);
  await setSlider(page, '#zoom-input', 1);
  assert.deepEqual(await page.$eval('#mask-canvas', (c) => [c.width, c.height]), [640, 480]);
  assert.equal(await uniform(page), 255, 'a new mask is white');
  await undo(page);
  assert.equal(await uniform(page), 255, 'nothing to undo on a new mask');

  await clickAt(page, 100, 100);
  const disc = await blackPixels(page);

  await page.click('#dither-mask');
  const { args } = await convert(page, session.server);
  assert.equal(args.useDitherMask, true);
  assert.deepEqual([args.maskWidth, args.maskHeight, args.ditherMask.length], [640, 480, 307200]);
  const at = (x, y) => args.ditherMask[y * 640 + x];
  assert.deepEqual([at(100, 100), at(105, 100), at(100, 95), at(113, 100), at(100, 87), at(300, 300)], [0, 0, 0, 255, 255, 255]);
  const black = args.ditherMask.filter((v) => v === 0).length;
  assert.ok(Math.abs(black - Math.PI * 100) < 50, `disc of radius 10 holds about 314 pixels, got ${black}`);
  assert.ok(args.ditherMask.every((v) => v === 0 || v === 255));
  assert.deepEqual(args.ditherMask.flatMap((v, i) => (v === 0 ? [i] : [])), disc, 'the conversion gets the mask shown');

  // The white mask is the first snapshot and the disc the second: undo and redo step between them and stop there.
  for (const [step, want] of [[undo, []], [undo, []], [redo, disc], [redo, disc]]) {
    await step(page);
    assert.deepEqual(await blackPixels(page), want);
  }
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('a mask that dithers the left half gives dithered tiles there and plain ones on the right', async () => {
  const page = await pageWithPicture(pictures.square);
  await page.selectOption('#dither-mode', 'floyd');
  await setSlider(page, '#output-width-tiles', 16);
  await setSlider(page, '#output-height-tiles', 16);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));

  const pixels = async () => {
    await outputShown(page);
    return outputPixels(page);
  };
  // Full dithering: the switch is off, so no mask goes out.
  await convert(page, session.server);
  const dithered = await pixels();

  await page.click('#dither-mask');
  await page.click('#mask-rectangle');
  await dragShape(page, [1, 1], [60, 140]);
  const masked = (await convert(page, session.server)).args;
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
  // Each shape is one snapshot: one undo gives the cleared mask, the next the filled one before it.
  const oneSnapshot = async (shape, what) => {
    await undo(page);
    assert.equal(await uniform(page), 255, what + ': undo clears it');
    await undo(page);
    assert.equal(await uniform(page), 0, what + ': one snapshot only');
    await redo(page);
    await redo(page);
    assert.deepEqual(await maskValues(page), shape, what + ': redo');
  };
  for (const [tool, from, to, black, white] of cases) {
    await page.click('#mask-fill-black');
    await page.click('#mask-clear-white');
    await page.click('#mask-' + tool);
    await dragShape(page, from, to);
    assert.deepEqual(await maskAt(page, black), black.map(() => 0), tool + ' inside');
    assert.deepEqual(await maskAt(page, white), white.map(() => 255), tool + ' outside');
    assert.equal(await page.$$eval('.mask-preview-canvas', (n) => n.length), 0, 'the preview is gone');
    await oneSnapshot(await maskValues(page), tool);
  }

  // Released at its press point: nothing painted, yet one snapshot.
  await page.click('#mask-fill-black');
  await page.click('#mask-clear-white');
  await clickAt(page, 40, 40);
  assert.equal(await uniform(page), 255);
  await oneSnapshot(await maskValues(page), 'an empty rectangle');

  // Shift at the release gives the other colour, in either fill mode.
  await page.click('#mask-fill-black');
  await dragShape(page, [20, 20], [40, 40], { shiftAtRelease: true });
  assert.deepEqual(await maskAt(page, [[30, 30], [50, 50]]), [255, 0], 'black mode with Shift paints white');
  await page.dblclick('#mask-rectangle');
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
  const previews = () => page.$$eval('.mask-preview-canvas', (n) => n.length);
  // The green ring that the preview draws around the first vertex (20, 20) while a press would close.
  const ringShown = () => page.$eval('.mask-preview-canvas', (c) => {
    const [r, g] = c.getContext('2d').getImageData(20, 12, 1, 1).data;
    return g > 150 && r < 100;
  });

  // With two vertices a press by the first one is only a third vertex.
  await clickAt(page, 20, 20);
  assert.equal(await previews(), 1, 'the first vertex brings the preview');
  await clickAt(page, 80, 20);
  await clickAt(page, 24, 22);
  assert.equal(await uniform(page), 255, 'not closed');
  assert.equal(await ringShown(), true, 'three vertices, and the pointer by the first');
  await page.keyboard.press('Escape');
  assert.equal(await previews(), 0);
  assert.equal(await uniform(page), 255);

  await clickAt(page, 20, 20);
  await clickAt(page, 80, 20);
  await clickAt(page, 80, 70);
  await clickAt(page, 40, 60);
  assert.deepEqual([await previews(), await ringShown(), await uniform(page)], [1, false, 255],
    'a press 20 pixels from the first vertex adds one');
  await clickAt(page, 22, 22);
  assert.equal(await previews(), 0, 'a press 3 pixels from the first vertex closes');
  assert.deepEqual(await maskAt(page, [[60, 30], [45, 50], [20, 60], [100, 50]]), [0, 0, 255, 255]);
  const polygon = await maskValues(page);

  // One vertex and a double-click elsewhere: its two presses add two vertices, then it closes.
  await clickAt(page, 10, 80);
  const far = await canvasPoint(page, '#mask-canvas', 100, 30);
  await page.mouse.dblclick(far.x, far.y);
  assert.equal(await previews(), 0);
  const closed = await maskValues(page);

  // A right click cancels, also beside the first vertex; no snapshot.
  await clickAt(page, 20, 20);
  await clickAt(page, 80, 20);
  await clickAt(page, 80, 70);
  await clickAt(page, 21, 21, { button: 'right' });
  assert.equal(await previews(), 0);
  assert.deepEqual(await maskValues(page), closed);

  // Snapshots: the white mask, the polygon, the one the double-click closed, and no more.
  await undo(page);
  assert.deepEqual(await maskValues(page), polygon, 'the double-click closed a polygon of its own');
  await undo(page);
  assert.equal(await uniform(page), 255, 'the first polygon is one snapshot');

  // Switching tool drops a polygon under construction: back at the polygon, a press by
  // the dropped vertex is the third vertex of a new one, not a close.
  await clickAt(page, 20, 20);
  await page.click('#mask-brush');
  assert.equal(await previews(), 0);
  await page.click('#mask-polygon');
  await clickAt(page, 80, 20);
  await clickAt(page, 80, 70);
  await clickAt(page, 22, 22);
  assert.deepEqual([await previews(), await uniform(page)], [1, 255]);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the history keeps 50 snapshots; undo and redo step between its ends and a new stroke drops the redone ones', async () => {
  const page = await pageWithPicture(pictures.small);
  await setSlider(page, '#mask-brush-size', 5);
  assert.equal(await page.textContent('#mask-brush-size-value'), '5');
  const spot = (i) => [6 + 10 * (i % 10), 6 + 12 * Math.floor(i / 10)];
  const spots = [...Array(60).keys()].map(spot);
  // The spots as the first n strokes leave them: black, the others white.
  const after = (n) => spots.map((_, i) => (i < n ? 0 : 255));
  for (let i = 0; i < 60; i++) await clickAt(page, ...spot(i));
  assert.deepEqual(await maskAt(page, spots), after(60));
  await page.click('#mask-redo');
  assert.deepEqual(await maskAt(page, spots), after(60), 'the last stroke is the last step');

  await page.mouse.move(5, 5);
  for (let i = 0; i < 49; i++) await page.keyboard.press('Control+z');
  // The oldest snapshot kept is the one after the eleventh stroke.
  assert.deepEqual(await maskAt(page, spots), after(11));
  await page.keyboard.press('Control+z');
  assert.deepEqual(await maskAt(page, spots), after(11), 'a 50th undo does nothing');

  await page.keyboard.press('Control+y');
  await page.click('#mask-redo');
  await page.keyboard.press('Control+Shift+Z');
  assert.deepEqual(await maskAt(page, spots), after(14));

  await clickAt(page, 110, 80);
  await page.click('#mask-redo');
  assert.deepEqual(await maskAt(page, [...spots, [110, 80]]), [...after(14), 0], 'the undone snapshots are dropped');
  await page.click('#mask-undo');
  assert.deepEqual(await maskAt(page, [...spots, [110, 80]]), [...after(14), 255], 'the new stroke follows the last one redone');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('undo and redo give back the exact pixels of every step, and the conversion its values', async () => {
  // The project's mask holds what painting cannot: colours, holes, translucent
  // pixels, and greys that change at every pixel.
  const [W, H] = [1100, 1000];
  const file = maskProject('banded.tsq', pictures.banded, W, H, (x, y) => {
    if (x >= 900 && x < 930 && y >= 940 && y < 970) return [200, 30, 90, 255];
    if (x >= 10 && x < 12 && y >= 940 && y < 970) return [0, 0, 0, 0];
    if (x >= 12 && x < 20 && y >= 945 && y < 975) return [40, 220, 130, x < 18 ? 102 : 160];
    if (x >= 500 && x < 564 && y >= 930 && y < 994) {
      const grey = (((y - 930) * 64 + (x - 500)) * 4 * 37) % 256;
      return [grey, grey, grey, 255];
    }
    return [255, 255, 255, 255];
  });
  const page = await openPage(session);
  await loadProject(page, session.server, file);
  await setSlider(page, '#zoom-input', 1);
  await page.click('#mask-toggle');
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  assert.equal(await page.isChecked('#dither-mask'), true);

  // Each step's canvas pixels, noted as it is taken; true when they differ from the step before.
  const note = () => page.$eval('#mask-canvas', (c) => {
    const steps = (window.steps = window.steps || []);
    const now = c.getContext('2d').getImageData(0, 0, c.width, c.height).data.slice();
    const before = steps[steps.length - 1];
    steps.push(now);
    return !before || now.some((v, i) => v !== before[i]);
  });
  const drag = async (tool, from, to) => {
    await page.click('#mask-' + tool);
    await pressAt(page, ...from);
    await moveTo(page, ...to, 4);
    await page.mouse.up();
  };
  await note();
  const changes = [
    () => clickAt(page, 300, 950),  // a stroke across the bands' boundary
    () => clickAt(page, 1099.5, 999.5),  // the last pixel
    () => clickAt(page, 0.5, 0.5),  // the first one
    () => drag('rectangle', [0.5, 951], [1110, 955]),  // the first rows of the second band
    () => page.click('#mask-invert'),
    () => page.click('#mask-fill-black'),
    async () => {  // the first band white, the second left black
      await page.dblclick('#mask-rectangle');
      await drag('rectangle', [1099, 952], [-4, -4]);
      await page.dblclick('#mask-rectangle');
      await page.click('#mask-brush');
    },
    async () => {  // an eraser stroke over the last pixels
      await page.click('#mask-eraser');
      await clickAt(page, 1090, 995);
      await page.click('#mask-brush');
    },
  ];
  for (const [i, change] of changes.entries()) {
    await change();
    assert.equal(await note(), true, `change ${i} changed the mask`);
  }

  // The canvas against the step noted, and the conversion's values against the canvas.
  const digest = (values) => values.reduce((h, v) => Math.imul(h ^ v, 16777619) >>> 0, 2166136261);
  const check = async (k, what) => {
    const { args } = await convert(page, session.server);
    assert.equal(args.ditherMask.length, W * H, what);
    const [pixel, shown] = await page.$eval('#mask-canvas', (c, step) => {
      const now = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const differs = now.findIndex((v, i) => v !== window.steps[step][i]);
      let h = 2166136261;
      for (let i = 0; i < now.length; i += 4) h = Math.imul(h ^ (now[i] < 128 ? 0 : 255), 16777619) >>> 0;
      return [differs < 0 ? 'same' : `pixel ${differs >> 2} differs`, h];
    }, k);
    assert.deepEqual([pixel, digest(args.ditherMask)], ['same', shown], what);
  };
  const last = changes.length;
  for (let k = last; k >= 0; k--) {
    if (k < last) await undo(page);
    await check(k, `undo to step ${k}`);
  }
  await undo(page);
  await check(0, 'nothing before the loaded mask');
  for (let k = 1; k <= last; k++) {
    await redo(page);
    await check(k, `redo to step ${k}`);
  }
  // A change over a step brought back by undo, whose snapshot shares that step's untouched band.
  for (let k = last; k > last - 3; k--) await undo(page);
  await page.click('#mask-eraser');
  await clickAt(page, 700, 100);
  await page.evaluate((k) => window.steps.splice(k), last - 2);
  assert.equal(await note(), true);
  await undo(page);
  await check(last - 3, 'undo over the new stroke');
  await redo(page);
  await check(last - 2, 'redo of the new stroke');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('clear, fill and invert change the whole mask, one snapshot each; the threshold is red 128', async () => {
  const page = await pageWithPicture(pictures.small);
  await page.click('#mask-fill-black');
  assert.equal(await uniform(page), 0);
  await page.click('#mask-invert');
  assert.equal(await uniform(page), 255);
  await page.click('#mask-fill-black');
  await page.click('#mask-clear-white');
  assert.equal(await uniform(page), 255);
  // Five snapshots, the new white mask first: undo walks back through each, then stops.
  for (const [i, want] of [0, 255, 0, 255, 255].entries()) {
    await undo(page);
    assert.equal(await uniform(page), want, `undo ${i + 1}`);
  }
  await redo(page);
  assert.equal(await uniform(page), 0, 'redo brings back the filled mask');

  // Greys a project's mask may hold, and what the conversion makes of them before and after inverting.
  const greys = [127, 128, 100];
  await loadProject(page, session.server, maskProject('greys.tsq', pictures.small, 120, 90, (x, y) => {
    const grey = y === 0 && x < 3 ? greys[x] : 255;
    return [grey, grey, grey, 255];
  }));
  const sent = async () => (await convert(page, session.server)).args.ditherMask.slice(0, 4);
  assert.deepEqual(await sent(), [0, 255, 0, 255]);
  await page.click('#mask-toggle');
  await page.click('#mask-invert');
  assert.deepEqual(await page.$eval('#mask-canvas', (c) => Array.from(c.getContext('2d').getImageData(2, 0, 1, 1).data)),
    [155, 155, 155, 255]);
  assert.deepEqual(await sent(), [255, 0, 255, 0]);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the editor switch, the X key, the brush cursor and the press that pans', async () => {
  const page = await pageWithPicture(pictures.small);
  assert.equal(await hasClass(page, '#mask-tools', 'is-visible'), true);
  assert.equal(await hasClass(page, '#mask-canvas', 'is-editing'), true);

  // The two source-view editors are never on together.
  const switches = async () => [await hasClass(page, '#mask-toggle', 'is-active'), await hasClass(page, '#palette-groups-toggle', 'is-active'),
    await hasClass(page, '#mask-canvas', 'is-editing'), await hasClass(page, '#palette-groups-canvas', 'is-editing')];
  await page.click('#palette-groups-toggle');
  assert.deepEqual(await switches(), [false, true, false, true]);
  assert.equal(await hasClass(page, '#mask-canvas', 'is-visible'), false);
  await page.click('#mask-toggle');
  assert.deepEqual(await switches(), [true, false, true, false]);
  assert.equal(await hasClass(page, '#palette-groups-tools', 'is-visible'), false);

  // The tool is the one whose button is marked.
  const tool = async () => {
    const active = await page.$$eval('#mask-tools .is-active', (list) => list.map((b) => b.id));
    assert.equal(active.length, 1, JSON.stringify(active));
    return active[0].replace('mask-', '');
  };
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
  const pan = async () => {
    const box = await page.locator('#source-image').boundingBox();
    return [box.x, box.y];
  };
  const start = await pan();
  await page.keyboard.down('Shift');
  await pressAt(page, 60, 45, {});
  await moveTo(page, 80, 45, 3);
  await page.mouse.up();
  await page.keyboard.up('Shift');
  const panned = await pan();
  assert.ok(panned[0] > start[0] && Math.abs(panned[1] - start[1]) < 0.5, 'Shift-drag panned');
  assert.equal(await uniform(page), 255, 'and painted nothing');
  await pressAt(page, 30, 30);
  await moveTo(page, 40, 30, 3);
  await page.mouse.up();
  assert.deepEqual(await pan(), panned);
  assert.deepEqual(await maskAt(page, [[30, 30]]), [0]);

  // Opening another picture switches the editor off and starts a new white mask.
  await openPicture(page, session.server, pictures.square);
  assert.deepEqual(await page.$eval('#mask-canvas', (c) => [c.width, c.height, c.classList.contains('is-editing')]), [128, 128, false]);
  assert.equal(await hasClass(page, '#mask-toggle', 'is-active'), false);
  assert.equal(await uniform(page), 255);
  // Its one snapshot is the white mask: undo brings back nothing of the other picture's mask.
  await page.click('#mask-toggle');
  await undo(page);
  assert.equal(await uniform(page), 255);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
