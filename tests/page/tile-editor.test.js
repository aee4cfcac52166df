// The tile pixel editor on a real conversion: palette selection and locks,
// brush strokes through the view's zoom and pan, moving a tile to another
// palette, the history, the context menu and the reset by a new conversion.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  useSession, openPage, openPicture, setSlider, typeInto, convert, outputShown, outputPixels, exportedTilePaletteMap,
  hasClass, writePicture, photoPixel,
} = require('./helpers');

const W = 128;
const H = 96;
const COLUMNS = W / 8;

// Two kinds of tiles whose eighteen colours need two palettes: the left half's
// #6D6D00 lies exactly between the right half's #499200 and #924900 (36² + 37²
// from each), and every other colour, colour 0 too, is much farther.
const LEVELS = [0, 36, 73, 109, 146, 182, 219, 255];
const TIE = [109, 109, 0];
const LEFT = [TIE, ...LEVELS.map((v) => [v, 0, 255])];
const RIGHT = [[73, 146, 0], [146, 73, 0], ...LEVELS.map((v) => [0, v, 255])];
function tiePixel(x, y) {
  const colors = x < W / 2 ? LEFT : RIGHT;
  return colors[((x % 8) + 8 * (y % 8)) % colors.length];
}

const pictures = {};
const session = useSession((s) => {
  pictures.photo = writePicture(s.server.tmpDir, 'photo.png', 96, 72, photoPixel(96, 72));
  pictures.tie = writePicture(s.server.tmpDir, 'tie.png', W, H, tiePixel);
});

// Tall enough that nothing scrolls while the pointer crosses the views.
async function convertedPage(options = {}, { picture = pictures.photo, paletteCount } = {}) {
  const page = await openPage(session, { viewport: { width: 1400, height: 2400 }, ...options });
  await openPicture(page, session.server, picture);
  if (paletteCount) await typeInto(page, '#palette-count', String(paletteCount));
  await setSlider(page, '#output-width-tiles', COLUMNS);
  await setSlider(page, '#output-height-tiles', H / 8);
  const call = await convert(page, session.server);
  assert.equal(call.outcome.ok, true, JSON.stringify(call.outcome.error));
  await outputShown(page);
  return { page, reply: call.outcome.value };
}

const pixelHex = (data, x, y) => {
  const i = (y * W + x) * 4;
  return '#' + [data[i], data[i + 1], data[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase();
};
const channels = (hex) => [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
const tileMap = (page) => exportedTilePaletteMap(page, session.server);
const toolShown = async (page) => ((await hasClass(page, '#tile-editor-select', 'is-active')) ? 'select' : 'brush');
const selectedSwatches = (page) =>
  page.$$eval('#tile-editor-palette .tile-editor-swatch.is-selected', (els) => els.map((s) => Number(s.dataset.colorIndex)));

// Screen position of the centre of output pixel (x, y), through the picture's on-screen box.
async function screenOf(page, x, y) {
  const box = await page.locator('#output-image-canvas').boundingBox();
  return [box.x + ((x + 0.5) * box.width) / W, box.y + ((y + 0.5) * box.height) / H];
}
const tileCentre = (t) => [(t % COLUMNS) * 8 + 4, Math.floor(t / COLUMNS) * 8 + 4];
async function press(page, x, y, options) {
  await page.mouse.move(...(await screenOf(page, x, y)));
  await page.mouse.down(options);
}
async function clickPixel(page, x, y, options) {
  await page.mouse.click(...(await screenOf(page, x, y)), options);
}
const clickTile = (page, t, options) => clickPixel(page, ...tileCentre(t), options);

// The first non-empty tile of the fullest palette that has more than one tile, and a tile of another palette.
function pickTiles(reply) {
  const count = new Map();
  reply.tile_palette_map.forEach((p, t) => {
    if (!reply.empty_tiles[t]) count.set(p, (count.get(p) || 0) + 1);
  });
  const [p] = [...count.entries()].sort((a, b) => b[1] - a[1])[0];
  const own = reply.tile_palette_map.findIndex((m, t) => m === p && !reply.empty_tiles[t]);
  const other = reply.tile_palette_map.findIndex((m, t) => m !== p && !reply.empty_tiles[t]);
  const empty = reply.empty_tiles.indexOf(true);
  return { p, own, other, empty, q: reply.tile_palette_map[other] };
}

// A pixel of tile t that does not show `color` yet, so that painting it in that colour shows.
function pixelNotOf(pixels, t, color) {
  const [x0, y0] = [(t % COLUMNS) * 8, Math.floor(t / COLUMNS) * 8];
  for (let k = 0; k < 64; k++) {
    const [x, y] = [x0 + (k % 8), y0 + (k >> 3)];
    if (pixelHex(pixels, x, y) !== color) return [x, y];
  }
  throw new Error(`tile ${t} shows only ${color}`);
}

async function turnOn(page) {
  await page.click('#tile-editor-toggle');
  assert.equal(await page.$eval('#tile-editor-tools', (el) => el.classList.contains('is-visible')), true);
}

async function selectPaletteOf(page, tile) {
  await page.click('#tile-editor-select');
  await clickTile(page, tile);
  await page.click('#tile-editor-brush');
}

test('the select tool picks a palette: other tiles locked and darkened, its swatches, entry 1 to paint', async () => {
  const { page, reply } = await convertedPage();
  const { p, own, other, empty, q } = pickTiles(reply);
  const before = await outputPixels(page);
  await turnOn(page);
  assert.equal(await page.$eval('#output-image-canvas', (c) => c.classList.contains('tile-editing')), true);

  // Without a palette the brush does nothing; a select press on an empty tile neither.
  await clickTile(page, own);
  await page.click('#tile-editor-select');
  assert.equal(await page.$eval('#output-image-canvas', (c) => c.classList.contains('tool-select')), true);
  await clickTile(page, empty);
  assert.equal(await page.textContent('#tile-editor-palette-num'), '-');
  assert.deepEqual(await outputPixels(page), before);
  assert.equal(await hasClass(page, '#tile-lock-overlay', 'is-active'), false);
  // A press that did nothing records nothing either: no undo, redo or later step can tell.
  assert.equal(await page.evaluate(() => state.tileEditor.history.length), 0);

  await clickTile(page, own);
  assert.equal(await page.textContent('#tile-editor-palette-num'), String(p));
  const swatches = await page.$$eval('#tile-editor-palette .tile-editor-swatch', (els) =>
    els.map((s) => ({ title: s.title, index: s.dataset.colorIndex, selected: s.classList.contains('is-selected') })),
  );
  const level = (hex, at) => Math.round((parseInt(hex.slice(at, at + 2), 16) / 255) * 7);
  assert.deepEqual(
    swatches,
    reply.palettes[p].map((c, i) => ({
      title: `R:${level(c, 1)} G:${level(c, 3)} B:${level(c, 5)} (${c}, index ${i})`,
      index: String(i),
      selected: i === 1,
    })),
  );
  // Entry 1 is what the brush paints.
  const first = pixelNotOf(before, own, reply.palettes[p][1]);
  await page.click('#tile-editor-brush');
  await clickPixel(page, ...first);
  assert.equal(pixelHex(await outputPixels(page), ...first), reply.palettes[p][1]);
  await page.click('#tile-editor-select');

  // Half-black squares over exactly the tiles of other palettes.
  const overlay = await page.$eval('#tile-lock-overlay', (c) => ({
    active: c.classList.contains('is-active'),
    alpha: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).filter((_, i) => i % 4 === 3),
  }));
  assert.equal(overlay.active, true);
  const wrongLocks = reply.tile_palette_map.filter((m, t) => {
    const [x, y] = tileCentre(t);
    return (overlay.alpha[y * W + x] > 100) !== (m !== p);
  });
  assert.equal(wrongLocks.length, 0);

  // Another palette moves the work area and keeps the chosen colour.
  await page.click('#tile-editor-palette .tile-editor-swatch >> nth=2');
  await clickTile(page, other);
  assert.equal(await page.textContent('#tile-editor-palette-num'), String(q));
  const kept = pixelNotOf(before, other, reply.palettes[p][2]);
  await page.click('#tile-editor-brush');
  await clickPixel(page, ...kept);
  assert.equal(pixelHex(await outputPixels(page), ...kept), reply.palettes[p][2], 'the brush paints palette q\'s tile in the colour kept');
  assert.equal(await hasClass(page, '#tile-lock-overlay', 'is-active'), true);

  // Off: locks, work area and colour forgotten, the swatches stay hidden as they were.
  await page.click('#tile-editor-toggle');
  assert.equal(await page.$eval('#tile-lock-overlay', (c) => c.classList.contains('is-active')), false);
  assert.equal(await page.textContent('#tile-editor-palette-num'), String(q));
  assert.equal(await page.$eval('#tile-editor-tools', (el) => getComputedStyle(el).display), 'none');
  // On again: the brush has no palette to paint, and the next palette starts from entry 1.
  const off = await outputPixels(page);
  await page.click('#tile-editor-toggle');
  await clickTile(page, other);
  assert.deepEqual(await outputPixels(page), off, 'no work area');
  await page.click('#tile-editor-select');
  await clickTile(page, own);
  assert.deepEqual(await selectedSwatches(page), [1], 'no paint colour');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('a brush stroke paints unlocked pixels under the pointer through the view\'s zoom and pan', async () => {
  const { page, reply } = await convertedPage();
  const map = reply.tile_palette_map;
  // Palette of the empty tiles, so that a stroke may cross into them.
  const empty = reply.empty_tiles.indexOf(true);
  const p = map[empty];
  // A tile whose right neighbour shares its palette, for the zoomed pointer check.
  const usable = (t) => map[t] === p && !reply.empty_tiles[t];
  const start = map.findIndex((m, t) => usable(t) && (t + 1) % COLUMNS !== 0 && usable(t + 1));
  const locked = map.findIndex((m, t) => m !== p && !reply.empty_tiles[t]);
  assert.ok(start >= 0 && locked >= 0, "the photo has tiles of the empty tiles' palette and of others");

  await turnOn(page);
  await selectPaletteOf(page, start);
  const color = reply.palettes[p][2];
  await page.click('#tile-editor-palette .tile-editor-swatch >> nth=2');

  const before = await outputPixels(page);

  // Pan the view at zoom 2 (Shift pans while the editor is on); the picture stays inside the view.
  const view = await page.locator('#output-canvas').boundingBox();
  const [sx, sy] = tileCentre(start);
  const grab = await screenOf(page, sx + 1, sy);
  await page.keyboard.down('Shift');
  await page.mouse.move(...grab);
  await page.mouse.down();
  await page.mouse.move(grab[0] - 30, grab[1] + 4, { steps: 3 });
  await page.mouse.up();
  await page.keyboard.up('Shift');
  const box = await page.locator('#output-image-canvas').boundingBox();
  assert.ok(Math.abs(box.width - 2 * W) < 0.5, 'zoom 2 shows the picture twice its size');
  assert.ok(box.x >= view.x && box.y >= view.y && box.x + box.width <= view.x + view.width && box.y + box.height <= view.y + view.height,
    JSON.stringify({ box, view }));

  // 17 screen pixels into the tile at zoom 2 is its ninth column: pixel 8, tile column 1.
  const [lx, ly] = tileCentre(locked);
  const [ex, ey] = tileCentre(empty);
  const left = (start % COLUMNS) * 8;
  await press(page, sx, sy);
  await page.mouse.move(...(await screenOf(page, lx, ly)));
  await page.mouse.move(...(await screenOf(page, ex, ey)));
  await page.mouse.move(box.x + left * 2 + 17, ...(await screenOf(page, 0, sy)).slice(1));
  await page.mouse.up();

  // The Shift press that panned the view painted nothing: only the stroke's pixels changed.
  const after = await outputPixels(page);
  const painted = [];
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) if (pixelHex(after, x, y) !== pixelHex(before, x, y)) painted.push([x, y]);
  const expected = [[sx, sy], [ex, ey], [left + 8, sy]].filter(([x, y]) => pixelHex(before, x, y) !== color);
  assert.deepEqual(painted.sort(), expected.sort());
  for (const [x, y] of [[sx, sy], [ex, ey], [left + 8, sy]]) assert.equal(pixelHex(after, x, y), color, `pixel ${x},${y}`);
  const i = (sy * W + sx) * 4 + 3;
  assert.equal(after[i], 255);

  // Strokes pressed on a locked or an empty tile paint and record nothing.
  await press(page, lx, ly);
  await page.mouse.move(...(await screenOf(page, sx + 1, sy)));
  await page.mouse.up();
  await press(page, ex + 1, ey);
  await page.mouse.move(...(await screenOf(page, sx + 2, sy)));
  await page.mouse.up();
  assert.deepEqual(await outputPixels(page), after);
  // The history holds the picture as converted, then the stroke, and nothing else.
  await page.click('#tile-editor-undo');
  assert.deepEqual(await outputPixels(page), before);
  await page.click('#tile-editor-undo');
  await page.click('#tile-editor-redo');
  assert.deepEqual(await outputPixels(page), after);

  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('"Convert to palette..." remaps one tile to another palette and changes the map the exports send', async () => {
  const { page, reply } = await convertedPage({ viewport: { width: 1024, height: 2400 } });
  const { p, own, q } = pickTiles(reply);
  const before = await outputPixels(page);
  await turnOn(page);

  // With the select tool a right click opens no menu.
  await page.click('#tile-editor-select');
  await clickTile(page, own, { button: 'right' });
  assert.equal(await page.$eval('#tile-context-menu', (m) => m.classList.contains('is-visible')), false);
  await page.click('#tile-editor-brush');

  // An empty tile opens none either; a click elsewhere closes an open one.
  await clickTile(page, reply.empty_tiles.indexOf(true), { button: 'right' });
  assert.equal(await page.$eval('#tile-context-menu', (m) => m.classList.contains('is-visible')), false);
  // Pointer events carry whole pixels.
  const at = (await screenOf(page, ...tileCentre(own))).map(Math.round);
  await page.mouse.click(...at, { button: 'right' });
  const menu = await page.$eval('#tile-context-menu', (m) => [m.classList.contains('is-visible'), m.style.left, m.style.top]);
  assert.deepEqual(menu, [true, Math.min(at[0], 1024 - 190) + 'px', Math.min(at[1], 2400 - 50) + 'px']);
  await page.click('#output-meta');
  assert.equal(await page.$eval('#tile-context-menu', (m) => m.classList.contains('is-visible')), false);

  // Cancel changes nothing.
  await page.mouse.click(...at, { button: 'right' });
  await page.click('#convert-to-palette-btn');
  assert.equal(await page.$eval('#tile-context-menu', (m) => m.classList.contains('is-visible')), false);
  const items = await page.$$eval('#palette-selector-grid .palette-selector-item', (els) =>
    els.map((el) => [el.querySelector('.palette-selector-label').textContent, el.classList.contains('is-current'), el.querySelectorAll('.palette-selector-color').length]),
  );
  assert.deepEqual(items, reply.palettes.map((pal, i) => [`Palette ${i}` + (i === p ? ' (current)' : ''), i === p, pal.length]));
  await page.click('#palette-selector-cancel');
  assert.equal(await page.$eval('#palette-selector-modal', (m) => m.classList.contains('is-visible')), false);
  assert.deepEqual(await outputPixels(page), before);

  await page.mouse.click(...at, { button: 'right' });
  await page.click('#convert-to-palette-btn');
  await page.click(`#palette-selector-grid .palette-selector-item >> nth=${q}`);
  assert.equal(await page.$eval('#palette-selector-modal', (m) => m.classList.contains('is-visible')), false);

  // Every pixel of the tile takes its nearest colour of palette q, the first of equals; nothing else changes.
  const nearest = (hex) => {
    const [r, g, b] = channels(hex);
    let best = null;
    let bestD = Infinity;
    for (const c of reply.palettes[q]) {
      const [pr, pg, pb] = channels(c);
      const d = (r - pr) ** 2 + (g - pg) ** 2 + (b - pb) ** 2;
      if (d < bestD) [best, bestD] = [c, d];
    }
    return best;
  };
  const after = await outputPixels(page);
  const [tx, ty] = [(own % COLUMNS) * 8, Math.floor(own / COLUMNS) * 8];
  const wrong = [];
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const inside = x >= tx && x < tx + 8 && y >= ty && y < ty + 8;
      const want = inside ? nearest(pixelHex(before, x, y)) : pixelHex(before, x, y);
      if (pixelHex(after, x, y) !== want) wrong.push([x, y]);
    }
  }
  assert.deepEqual(wrong, []);
  assert.ok([...Array(64).keys()].some((k) => pixelHex(after, tx + (k % 8), ty + (k >> 3)) !== pixelHex(before, tx + (k % 8), ty + (k >> 3))), 'the tile changed');

  const moved = reply.tile_palette_map.slice();
  moved[own] = q;
  assert.equal(await page.textContent('#tile-editor-palette-num'), String(q));
  // The target palette becomes the work area: the tiles of every other palette are locked.
  const alpha = await page.$eval('#tile-lock-overlay', (c) =>
    Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).filter((_, i) => i % 4 === 3));
  const wrongLocks = moved.filter((m, t) => {
    const [x, y] = tileCentre(t);
    return (alpha[y * W + x] > 100) !== (m !== q);
  });
  assert.equal(wrongLocks.length, 0, 'the tiles locked are those of palettes other than ' + q);

  // The binary export sends the moved map with the conversion's own PNG.
  const count = session.server.invocationsOf('export_binaries').length;
  assert.deepEqual(await tileMap(page), moved);
  assert.deepEqual(session.server.invocationsOf('export_binaries')[count].args.imageData,
    [...Buffer.from(reply.preview_base64, 'base64')]);

  // One undo restores pixels and map, a second has nothing before them; a redo brings both back.
  await page.click('#tile-editor-undo');
  assert.deepEqual(await outputPixels(page), before);
  assert.deepEqual(await tileMap(page), reply.tile_palette_map);
  await page.click('#tile-editor-undo');
  await page.click('#tile-editor-redo');
  assert.deepEqual(await outputPixels(page), after);
  assert.deepEqual(await tileMap(page), moved);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('"Convert to palette..." gives a pixel exactly between two entries the earlier one', async () => {
  const { page, reply } = await convertedPage({}, { picture: pictures.tie, paletteCount: 2 });
  const [left, right] = [0, COLUMNS - 1];
  const [p, q] = [reply.tile_palette_map[left], reply.tile_palette_map[right]];
  assert.notEqual(p, q, 'the two halves share a palette');
  const entries = reply.palettes[q];
  const tied = ['#499200', '#924900'].map((c) => entries.indexOf(c));
  assert.ok(tied.every((i) => i > 0), JSON.stringify(entries));
  const earlier = entries[Math.min(...tied)];

  await turnOn(page);
  await clickTile(page, left, { button: 'right' });
  await page.click('#convert-to-palette-btn');
  await page.click(`#palette-selector-grid .palette-selector-item >> nth=${q}`);
  const after = await outputPixels(page);
  let ties = 0;
  for (let y = 0; y < 8; y++) {
    for (let x = 0; x < 8; x++) {
      if (tiePixel(x, y) !== TIE) continue;
      ties++;
      assert.equal(pixelHex(after, x, y), earlier, `pixel ${x},${y}`);
    }
  }
  assert.ok(ties > 0);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('undo and redo step through the strokes; a stroke after an undo drops the undone one', async () => {
  const { page, reply } = await convertedPage();
  const { p, own } = pickTiles(reply);
  await turnOn(page);
  await selectPaletteOf(page, own);
  const color = reply.palettes[p].find((c) => c !== '#000000' && c !== reply.palettes[p][1]) || reply.palettes[p][2];
  await page.click(`#tile-editor-palette .tile-editor-swatch >> nth=${reply.palettes[p].indexOf(color)}`);
  const [x0, y0] = [(own % COLUMNS) * 8, Math.floor(own / COLUMNS) * 8];
  const at = (k) => [x0 + (k % 8), y0 + (k >> 3)];

  const converted = await outputPixels(page);
  const expectedAfter = (n) => {
    const data = converted.slice();
    const [r, g, b] = channels(color);
    for (let k = 0; k < n; k++) {
      const [x, y] = at(k);
      data.splice((y * W + x) * 4, 4, r, g, b, 255);
    }
    return data;
  };

  await clickPixel(page, ...at(0));
  await clickPixel(page, ...at(1));
  const undo = () => page.click('#tile-editor-undo');
  const redo = () => page.click('#tile-editor-redo');
  await undo();
  await undo();
  assert.deepEqual(await outputPixels(page), converted);
  await undo();
  await redo();
  await redo();
  assert.deepEqual(await outputPixels(page), expectedAfter(2));
  await redo();
  assert.deepEqual(await outputPixels(page), expectedAfter(2), 'a third redo does nothing');

  await undo();
  await clickPixel(page, ...at(5));
  const dropped = expectedAfter(1);
  const [r, g, b] = channels(color);
  const [x5, y5] = at(5);
  dropped.splice((y5 * W + x5) * 4, 4, r, g, b, 255);
  assert.deepEqual(await outputPixels(page), dropped);
  await redo();
  assert.deepEqual(await outputPixels(page), dropped, 'nothing left to redo');
  await undo();
  assert.deepEqual(await outputPixels(page), expectedAfter(1));

  // 60 strokes keep 50 snapshots: 49 undos reach the oldest, after stroke 11, and a 50th does nothing.
  await page.click('#tile-editor-redo');
  await undo();
  await undo();
  for (let k = 0; k < 60; k++) await clickPixel(page, ...at(k));
  assert.deepEqual(await outputPixels(page), expectedAfter(60));
  await redo();
  assert.deepEqual(await outputPixels(page), expectedAfter(60), 'the last stroke is the last step');
  for (let k = 0; k < 49; k++) await undo();
  assert.deepEqual(await outputPixels(page), expectedAfter(11));
  await undo();
  assert.deepEqual(await outputPixels(page), expectedAfter(11));
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('a new conversion turns the editor off and empties its history', async () => {
  const { page, reply } = await convertedPage();
  const { own } = pickTiles(reply);
  const converted = await outputPixels(page);
  await turnOn(page);
  await selectPaletteOf(page, own);
  await clickTile(page, own);
  const painted = await outputPixels(page);
  assert.notDeepEqual(painted, converted);
  await page.click('#tile-editor-undo');
  assert.deepEqual(await outputPixels(page), converted, 'a history of two steps');
  await page.click('#tile-editor-redo');
  // A paint colour other than entry 1, and the select tool, for the conversion to reset.
  await page.click('#tile-editor-palette .tile-editor-swatch >> nth=2');
  await page.click('#tile-editor-select');

  await convert(page, session.server);
  await outputShown(page);
  assert.equal(await hasClass(page, '#tile-lock-overlay', 'is-active'), false);
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelector('#tile-editor-toggle').classList.contains('is-active'),
      document.querySelector('#tile-editor-tools').classList.contains('is-visible'),
      document.querySelector('#tile-editor-palette').children.length,
      document.querySelector('#tile-editor-palette-num').textContent,
      document.querySelector('#tile-editor-brush').classList.contains('is-active'),
    ]),
    [false, false, 0, '-', true],
  );
  const before = await outputPixels(page);
  await page.click('#tile-editor-toggle');
  await page.click('#tile-editor-undo');
  assert.deepEqual(await outputPixels(page), before, 'nothing to undo after a conversion');
  await clickTile(page, own);
  assert.deepEqual(await outputPixels(page), before, 'no work area: the brush paints nothing');
  await page.click('#tile-editor-select');
  await clickTile(page, own);
  assert.deepEqual(await selectedSwatches(page), [1], 'no paint colour: entry 1 is taken again');
  await page.context().close();
});

test('the editor keys: X switches the tool, Ctrl+Z undoes, Ctrl+Y and Ctrl+Shift+Z redo; a text field keeps them', async () => {
  const { page, reply } = await convertedPage();
  const { own } = pickTiles(reply);
  const tool = () => toolShown(page);

  // Off, the keys are not the editor's.
  await page.keyboard.press('x');
  assert.equal(await tool(), 'brush');
  await turnOn(page);
  await selectPaletteOf(page, own);
  await page.mouse.move(5, 5);
  const converted = await outputPixels(page);
  await clickTile(page, own);
  const painted = await outputPixels(page);
  assert.notDeepEqual(painted, converted, 'entry 1 differs from the tile centre');

  const cases = [
    ['Control+z', converted],
    ['Control+y', painted],
    ['Control+z', converted],
    ['Control+Shift+Z', painted],
    ['Meta+z', converted],
  ];
  for (const [keys, want] of cases) {
    await page.keyboard.press(keys);
    assert.deepEqual(await outputPixels(page), want, keys);
  }
  await page.keyboard.press('X');
  assert.equal(await tool(), 'select');
  assert.equal(await page.$eval('#tile-editor-select', (b) => b.classList.contains('is-active')), true);
  await page.keyboard.press('Control+x');
  assert.equal(await tool(), 'brush');

  // Typed into the VRAM field, x and Ctrl+Z are the field's.
  await page.fill('#vram-address', '');
  await page.focus('#vram-address');
  await page.keyboard.type('0x4000');
  await page.keyboard.press('Control+z');
  assert.equal(await tool(), 'brush');
  assert.deepEqual(await outputPixels(page), converted);
  await page.fill('#vram-address', '');
  await page.keyboard.type('0x4000');
  assert.equal(await page.$eval('#vram-address', (f) => f.value), '0x4000');
  assert.equal(await tool(), 'brush');
  await page.context().close();
});

test('after a redo the next change is one step of its own: stroke or palette move, then Ctrl+Z gives the redone state', async () => {
  const { page, reply } = await convertedPage();
  const { p, own, other, q } = pickTiles(reply);
  const [x0, y0] = [(own % COLUMNS) * 8, Math.floor(own / COLUMNS) * 8];
  // The picture and the map that the exports send.
  const shown = async () => ({ pixels: await outputPixels(page), map: await tileMap(page) });
  const color = reply.palettes[p][1];

  const nextSteps = [
    ['stroke B', [1, 1], async () => clickPixel(page, x0 + 5, y0 + 5)],
    ['"Convert to palette..." of another tile', [2, 6], async () => {
      await clickPixel(page, ...tileCentre(other), { button: 'right' });
      await page.click('#convert-to-palette-btn');
      await page.click(`#palette-selector-grid .palette-selector-item >> nth=${p}`);
    }],
  ];
  await turnOn(page);
  let moved = null;
  for (const [name, [ax, ay], step] of nextSteps) {
    await selectPaletteOf(page, own);
    await page.mouse.move(5, 5);
    const before = await shown();
    await clickPixel(page, x0 + ax, y0 + ay);  // stroke A
    const strokeA = await shown();
    assert.notDeepEqual(strokeA.pixels, before.pixels, name + ': stroke A painted');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await shown(), before, name);
    await page.keyboard.press('Control+y');
    assert.deepEqual(await shown(), strokeA, name + ': A is back');
    await step();
    const after = await shown();
    assert.notDeepEqual(after, strokeA, name + ' changed something');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await shown(), strokeA, name + ': one undo leaves A only');
    await page.keyboard.press('Control+z');
    assert.deepEqual(await shown(), before, name + ': the next undo removes A');
    await page.keyboard.press('Control+y');
    await page.keyboard.press('Control+y');
    assert.deepEqual(await shown(), after, name + ': and both redo in turn');
    moved = after.map;

    // Undone again, A is what the next stroke paints on, not only what the view shows:
    // each painted pixel redraws the whole view from the pixels held.
    await page.keyboard.press('Control+z');
    const [px, py] = pixelNotOf(strokeA.pixels, own, color);
    await clickPixel(page, px, py);
    const probed = strokeA.pixels.slice();
    probed.splice((py * W + px) * 4, 4, ...channels(color), 255);
    assert.deepEqual(await shown(), { pixels: probed, map: strokeA.map }, name + ': in the pixels and map held too');
  }
  assert.equal(moved[other], p, 'the other tile moved from palette ' + q);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
