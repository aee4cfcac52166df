// The palette-groups editor: painting groups on the virtual-tile grid, the
// constraint per output tile, and conversions that honour them.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  useSession,
  openPage,
  openPicture,
  setSlider,
  convert,
  writePicture,
  photoPixel,
  hasClass,
  isDirty,
  canvasPoint,
  openPictureWithEditor,
} = require('./helpers');

const pictures = {};
const session = useSession((s) => {
  const dir = s.server.tmpDir;
  pictures.square = writePicture(dir, 'square.png', 128, 128, photoPixel(128, 128));
  pictures.wide = writePicture(dir, 'wide.png', 1000, 500, photoPixel(1000, 500));
  pictures.narrow = writePicture(dir, 'narrow.png', 100, 100, photoPixel(100, 100));
  pictures.band = writePicture(dir, 'band.png', 256, 100, photoPixel(256, 100));
  pictures.tall = writePicture(dir, 'tall.png', 60, 150, photoPixel(60, 150));
  pictures.flat = writePicture(dir, 'flat.png', 300, 60, photoPixel(300, 60));
});

const pageWithPicture = (file) => openPictureWithEditor(session, file, '#palette-groups-toggle');

// The pointer at the centre of grid cell (col, row), or at a pixel of the overlay.
async function cellPoint(page, col, row) {
  const size = await page.evaluate(() => [state.paletteGroups.virtualTileWidth, state.paletteGroups.virtualTileHeight]);
  return canvasPoint(page, '#palette-groups-canvas', (col + 0.5) * size[0], (row + 0.5) * size[1]);
}

async function paintCell(page, col, row, { shift = false } = {}) {
  const at = await cellPoint(page, col, row);
  await page.mouse.move(at.x, at.y);
  if (shift) await page.keyboard.down('Shift');
  await page.mouse.down();
  await page.mouse.up();
  if (shift) await page.keyboard.up('Shift');
}

// With the keyboard, so the slider keeps the focus and the editor's keys must still act.
const setBrushSize = (page, size) => setSlider(page, '#pg-brush-size', size);

// Painted cells as "col,row=group".
const paintedCells = (page) => page.evaluate(() => {
  const out = [];
  state.paletteGroups.assignments.forEach((row, r) => row.forEach((g, c) => {
    if (g !== null) out.push(c + ',' + r + '=' + g);
  }));
  return out;
});

const historyOf = (page) => page.evaluate(() => [state.paletteGroups.history.length, state.paletteGroups.historyIndex]);

test('painted groups become one constraint per tile, and the tiles of a group share one palette', async () => {
  const page = await pageWithPicture(pictures.square);
  await page.click('#keep-ratio');
  await setSlider(page, '#output-width-tiles', 16);
  await setSlider(page, '#output-height-tiles', 16);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  assert.deepEqual(await page.evaluate(() => [state.paletteGroups.gridWidth, state.paletteGroups.virtualTileWidth]), [16, 8]);

  const regions = [
    // group, key that selects it, first and last column, first and last row
    [0, '0', 9, 13, 3, 7],
    [10, 'a', 2, 6, 1, 5],
  ];
  const groupOf = (t) => {
    const tx = t % 16;
    const ty = Math.floor(t / 16);
    const hit = regions.find(([, , c0, c1, r0, r1]) => tx >= c0 && tx <= c1 && ty >= r0 && ty <= r1);
    return hit ? hit[0] : -1;
  };
  // Empty tiles join no group, so only the others are compared.
  let empty = [];
  const tilesOf = (group) => [...Array(256).keys()].filter((t) => groupOf(t) === group && !empty[t]);

  const free = await convert(page, session.server);
  empty = free.outcome.value.empty_tiles;
  assert.ok(free.args.paletteGroupConstraints.every((v) => v === -1));
  for (const [group] of regions) {
    const used = new Set(tilesOf(group).map((t) => free.outcome.value.tile_palette_map[t]));
    assert.ok(used.size > 1, `without groups the region of group ${group} spreads over ${used.size} palette(s)`);
  }

  await setBrushSize(page, 5);
  for (const [group, key, c0, , r0] of regions) {
    await page.keyboard.press(key);
    assert.equal(await page.evaluate(() => state.paletteGroups.selectedGroup), group);
    await paintCell(page, c0 + 2, r0 + 2);
  }
  const grouped = await convert(page, session.server);
  assert.deepEqual(grouped.args.paletteGroupConstraints, [...Array(256).keys()].map(groupOf));
  const map = grouped.outcome.value.tile_palette_map;
  for (const [group] of regions) {
    const used = new Set(tilesOf(group).map((t) => map[t]));
    assert.equal(used.size, 1, `the tiles of group ${group} share one palette`);
  }
  assert.deepEqual(await page.evaluate(() => state.tilePaletteMap), map);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the brush paints a square of cells centred on the pointer, clipped to the grid', async () => {
  const page = await pageWithPicture(pictures.narrow);
  // 100 pixels across 32 tiles: virtual tiles of 4 pixels, and the pointer reaches cells 0-24 only.
  assert.deepEqual(await page.evaluate(() => [state.paletteGroups.virtualTileWidth, state.paletteGroups.gridWidth]), [4, 32]);
  const cases = [
    // brush size, cell, painted columns and rows
    [1, [10, 10], [10, 10], [10, 10]],
    [2, [10, 10], [9, 11], [9, 11]],
    [3, [10, 10], [9, 11], [9, 11]],
    [4, [10, 10], [8, 12], [8, 12]],
    [5, [10, 10], [8, 12], [8, 12]],
    [5, [0, 0], [0, 2], [0, 2]],
    [5, [24, 24], [22, 26], [22, 26]],
  ];
  for (const [size, [col, row], [c0, c1], [r0, r1]] of cases) {
    await page.click('#pg-clear');
    await setBrushSize(page, size);
    await paintCell(page, col, row);
    const expected = [];
    for (let r = r0; r <= r1; r++) for (let c = c0; c <= c1; c++) expected.push(c + ',' + r + '=0');
    assert.deepEqual((await paintedCells(page)).sort(), expected.sort(), `size ${size} at ${col},${row}`);
  }

  // The eraser empties cells; a Shift press is left to the pan.
  await page.click('#pg-eraser');
  await setBrushSize(page, 1);
  await paintCell(page, 24, 24);
  assert.equal((await paintedCells(page)).includes('24,24=0'), false);
  const before = await paintedCells(page);
  await page.click('#pg-brush');
  await paintCell(page, 5, 5, { shift: true });
  assert.deepEqual(await paintedCells(page), before);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the grid follows the output size, and survives offsets, BAT changes and a new picture of the same size', async () => {
  const page = await pageWithPicture(pictures.wide);
  await setSlider(page, '#zoom-input', 1);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  const grid = () => page.evaluate(() => {
    const g = state.paletteGroups;
    return [g.gridWidth, g.gridHeight, g.virtualTileWidth, g.virtualTileHeight, g.history.length];
  });
  // 31.25 and 15.625 pixels rounded up.
  assert.deepEqual(await grid(), [32, 32, 32, 16, 1]);
  await paintCell(page, 3, 4);
  assert.deepEqual(await paintedCells(page), ['3,4=0']);

  await page.selectOption('#bat-size', '64x32');
  await page.fill('#offset-x', '5');
  assert.deepEqual(await paintedCells(page), ['3,4=0'], 'BAT size and offsets keep the grid');
  assert.equal((await grid())[4], 2);

  await page.evaluate(() => clearProjectDirty());
  await setSlider(page, '#output-width-tiles', 31);
  assert.deepEqual(await paintedCells(page), []);
  assert.deepEqual(await grid(), [31, 32, 33, 16, 1], 'a new empty grid with one snapshot');
  assert.equal(await isDirty(page), true);

  await paintCell(page, 29, 30);
  await openPicture(page, session.server, pictures.narrow);
  assert.deepEqual(await paintedCells(page), ['29,30=0'], 'the same output size keeps the assignments');
  assert.deepEqual(await grid(), [31, 32, 4, 4, 2]);
  assert.deepEqual(await page.$eval('#palette-groups-canvas', (c) => [c.width, c.height]), [100, 100]);
  assert.equal(await page.evaluate(() => state.paletteGroups.isEditing), false, 'opening a picture switches the editor off');

  // A smaller BAT that clamps the width drops the grid.
  await page.selectOption('#bat-size', '32x32');
  assert.deepEqual(await grid(), [31, 32, 4, 4, 2]);
  await page.selectOption('#bat-size', '64x32');
  await setSlider(page, '#output-width-tiles', 40);
  await page.selectOption('#bat-size', '32x32');
  assert.deepEqual((await grid()).slice(0, 2), [32, 32]);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('constraints spread the grid over the picture box of the output', async () => {
  const page = await openPage(session);
  const cases = [
    // picture, keep ratio, expected value of output tile (tx, ty) for a grid whose row r holds r % 16
    [pictures.wide, true, (tx, ty) => (ty < 8 || ty >= 24 ? -1 : (2 * (ty - 8)) % 16)],
    [pictures.band, true, (tx, ty) => (ty < 9 || ty > 21 ? -1 : Math.floor(((ty - 9) * 32) / 13) % 16)],
    [pictures.wide, false, (tx, ty) => (ty === 5 ? -1 : ty % 16)],
  ];
  for (const [file, keepRatio, expected] of cases) {
    await openPicture(page, session.server, file);
    if ((await page.isChecked('#keep-ratio')) !== keepRatio) await page.click('#keep-ratio');
    const got = await page.evaluate(() => {
      state.paletteGroups.assignments.forEach((row, r) => row.fill(r === 5 ? null : r % 16));
      return getPaletteGroupConstraints();
    });
    const want = [];
    for (let ty = 0; ty < 32; ty++) for (let tx = 0; tx < 32; tx++) want.push(expected(tx, ty));
    assert.deepEqual(got, want, `${file} keep ratio ${keepRatio}`);
  }
  await page.context().close();
});

// A 20 x 10 tile output, whose ratio neither picture has: the tall one fits in
// columns 8 to 11, the flat one in rows 3 to 6, and the grid of 20 x 10 cells
// over the picture is spread over that box, so only some cells reach a tile.
test('a painted cell constrains the tile of the fitted box that it covers', async () => {
  const cases = [
    // picture, then painted cells: column, row, group key, the tile it constrains (or none)
    [pictures.tall, [[5, 1, '1', [9, 1]], [10, 8, '2', [10, 8]], [15, 4, '3', [11, 4]], [7, 2, '4', null]]],
    [pictures.flat, [[4, 2, '5', [4, 4]], [13, 5, '6', [13, 5]], [9, 7, '7', [9, 6]], [2, 4, '8', null]]],
  ];
  for (const [file, cells] of cases) {
    const page = await pageWithPicture(file);
    await setSlider(page, '#output-width-tiles', 20);
    await setSlider(page, '#output-height-tiles', 10);
    assert.equal(await page.isChecked('#keep-ratio'), true);
    assert.deepEqual(await page.evaluate(() => [state.paletteGroups.gridWidth, state.paletteGroups.gridHeight]), [20, 10]);
    await setBrushSize(page, 1);
    const want = Array(200).fill(-1);
    for (const [col, row, key, tile] of cells) {
      await page.keyboard.press(key);
      await paintCell(page, col, row);
      if (tile) want[tile[1] * 20 + tile[0]] = parseInt(key, 16);
    }
    assert.equal((await paintedCells(page)).length, cells.length, file);
    const sent = await convert(page, session.server);
    assert.deepEqual(sent.args.paletteGroupConstraints, want, file);
    assert.deepEqual(page.log.pageErrors, []);
    await page.context().close();
  }
});

test('history, keys and the group buttons', async () => {
  const page = await pageWithPicture(pictures.square);
  const buttons = await page.$$eval('.pg-group-btn', (list) => list.map((b) => [b.textContent, b.title, b.dataset.group]));
  assert.equal(buttons.length, 16);
  assert.deepEqual(buttons[11], ['B', 'Groupe 11', '11']);
  assert.equal(await hasClass(page, '.pg-group-btn[data-group="0"]', 'is-selected'), true);

  const selected = () => page.evaluate(() => state.paletteGroups.selectedGroup);
  for (const [key, group] of [['b', 11], ['B', 11], ['Control+c', 12], ['7', 7]]) {
    await page.keyboard.press(key);
    assert.equal(await selected(), group, key);
  }
  assert.deepEqual(await page.$$eval('.pg-group-btn.is-selected', (l) => l.map((b) => b.dataset.group)), ['7']);
  await page.click('.pg-group-btn[data-group="3"]');
  assert.equal(await selected(), 3);
  // A digit typed into the seed field stays there.
  await page.click('#dither-seed');
  await page.keyboard.press('5');
  assert.equal(await selected(), 3);
  await page.$eval('#dither-seed', (el) => el.blur());

  await page.keyboard.press('x');
  assert.deepEqual([await hasClass(page, '#pg-eraser', 'is-active'), await hasClass(page, '#pg-brush', 'is-active')], [true, false]);
  await page.keyboard.press('X');
  assert.equal(await page.evaluate(() => state.paletteGroups.tool), 'brush');

  // 60 strokes; 49 undos reach the oldest snapshot kept, a 50th does nothing.
  const cell = (i) => [i % 16, Math.floor(i / 16)];
  for (let i = 0; i < 60; i++) await paintCell(page, ...cell(i));
  assert.deepEqual(await historyOf(page), [50, 49]);
  const maskHistory = await page.evaluate(() => state.mask.history.length);
  for (let i = 0; i < 49; i++) await page.keyboard.press('Control+z');
  assert.deepEqual(await historyOf(page), [50, 0]);
  assert.equal((await paintedCells(page)).length, 11, 'the oldest snapshot kept follows the eleventh stroke');
  await page.click('#pg-undo');
  assert.deepEqual(await historyOf(page), [50, 0]);
  assert.equal(await page.evaluate(() => state.mask.history.length), maskHistory, 'the mask history is untouched');
  await page.keyboard.press('Control+y');
  await page.keyboard.press('Control+Shift+Z');
  assert.equal((await paintedCells(page)).length, 13);

  await page.click('#pg-clear');
  assert.deepEqual(await paintedCells(page), []);
  assert.deepEqual(await historyOf(page), [4, 3], 'clearing after undos drops the undone snapshots');
  await page.click('#pg-redo');
  assert.deepEqual(await historyOf(page), [4, 3]);
  await page.click('#pg-undo');
  assert.equal((await paintedCells(page)).length, 13);

  // Overlay: painted cells are filled with their group's colour.
  const [r, g, b, a] = await page.evaluate(() => {
    const size = state.paletteGroups.virtualTileWidth;
    return Array.from(state.paletteGroups.ctx.getImageData(size * 0.5, size * 0.5, 1, 1).data);
  });
  assert.deepEqual([r, g, b, a], [0x96, 0xce, 0xb4, 255], 'group 3');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('without a picture the editor keeps its state but holds no constraints', async () => {
  const page = await openPage(session);
  await page.click('#palette-groups-toggle');
  assert.equal(await hasClass(page, '#palette-groups-tools', 'is-visible'), true);
  await page.keyboard.press('e');
  assert.equal(await page.evaluate(() => state.paletteGroups.selectedGroup), 14);
  assert.equal(await isDirty(page), false);
  await page.click('#pg-clear');
  assert.equal(await isDirty(page), true, '"Effacer tout" stores an empty grid and marks the project unsaved');
  assert.deepEqual(await page.evaluate(() => [state.paletteGroups.history, getPaletteGroupConstraints()]), [[[]], []]);
  await page.click('#pg-undo');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
