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
  projectContent,
  exportedTilePaletteMap,
  afterShellAnswer,
  loadProject,
  maskValues,
} = require('./helpers');
const fs = require('node:fs');
const path = require('node:path');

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

// The size of a grid cell in overlay pixels, from the grid lines that the overlay
// draws: a line at x = c × width covers pixels x - 1 and x faintly, over every
// row that no painted cell covers. Needs cells of 3 pixels or more.
const cellSize = (page) => page.$eval('#palette-groups-canvas', (c) => {
  const { width, height } = c;
  const alpha = c.getContext('2d').getImageData(0, 0, width, height).data.filter((_, i) => i % 4 === 3);
  const spacing = (length, span, at) => {
    const line = [];
    for (let i = 0; i < length; i++) {
      let faint = 0;
      let open = 0;
      for (let j = 0; j < span; j++) {
        const a = alpha[at(i, j)];
        if (a < 128) open++;
        if (a > 0 && a < 128) faint++;
      }
      line.push(open > 0 && faint / open > 0.75);
    }
    const pairs = [];
    for (let i = 1; i < length; i++) if (line[i - 1] && line[i]) pairs.push(i);
    let size = pairs[0];
    for (let k = 1; k < pairs.length; k++) size = Math.min(size, pairs[k] - pairs[k - 1]);
    return size;
  };
  return [spacing(width, height, (x, y) => y * width + x), spacing(height, width, (y, x) => y * width + x)];
});

// The pointer at the centre of grid cell (col, row).
async function cellPoint(page, col, row) {
  const [w, h] = await cellSize(page);
  return canvasPoint(page, '#palette-groups-canvas', (col + 0.5) * w, (row + 0.5) * h);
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

// The grid as a save would write it: its columns and rows, and its painted cells as "col,row=group".
async function savedGrid(page) {
  const { gridWidth, gridHeight, assignments } = (await projectContent(page, session.server)).paletteGroups;
  const painted = [];
  assignments.forEach((row, r) => row.forEach((g, c) => {
    if (g !== null) painted.push(c + ',' + r + '=' + g);
  }));
  return { columns: gridWidth, rows: gridHeight, painted };
}
const paintedCells = async (page) => (await savedGrid(page)).painted;
const selectedGroups = (page) => page.$$eval('.pg-group-btn.is-selected', (l) => l.map((b) => Number(b.dataset.group)));

test('painted groups become one constraint per tile, and the tiles of a group share one palette', async () => {
  const page = await pageWithPicture(pictures.square);
  await page.click('#keep-ratio');
  await setSlider(page, '#output-width-tiles', 16);
  await setSlider(page, '#output-height-tiles', 16);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  assert.equal((await savedGrid(page)).columns, 16);
  assert.deepEqual(await cellSize(page), [8, 8]);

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
    assert.deepEqual(await selectedGroups(page), [group]);
    await paintCell(page, c0 + 2, r0 + 2);
  }
  const grouped = await convert(page, session.server);
  assert.deepEqual(grouped.args.paletteGroupConstraints, [...Array(256).keys()].map(groupOf));
  const map = grouped.outcome.value.tile_palette_map;
  for (const [group] of regions) {
    const used = new Set(tilesOf(group).map((t) => map[t]));
    assert.equal(used.size, 1, `the tiles of group ${group} share one palette`);
  }
  assert.deepEqual(await exportedTilePaletteMap(page, session.server), map, 'the page holds the map of the conversion');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the brush paints a square of cells centred on the pointer, clipped to the grid', async () => {
  const page = await pageWithPicture(pictures.narrow);
  // 100 pixels across 32 tiles: virtual tiles of 4 pixels, and the pointer reaches cells 0-24 only.
  assert.equal((await cellSize(page))[0], 4);
  assert.equal((await savedGrid(page)).columns, 32);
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
  // Columns and rows of the grid, and the size of its cells.
  const grid = async () => {
    const { columns, rows } = await savedGrid(page);
    return [columns, rows, ...(await cellSize(page))];
  };
  // The history holds the empty grid, then the one painted cell: undo and redo step between them.
  const twoSteps = async (painted, what) => {
    await page.click('#pg-undo');
    assert.deepEqual(await paintedCells(page), [], what + ': undo gives the empty grid');
    await page.click('#pg-undo');
    await page.click('#pg-redo');
    assert.deepEqual(await paintedCells(page), [painted], what + ': redo the painted cell');
  };
  // 31.25 and 15.625 pixels rounded up.
  assert.deepEqual(await grid(), [32, 32, 32, 16]);
  await paintCell(page, 3, 4);
  assert.deepEqual(await paintedCells(page), ['3,4=0']);

  await page.selectOption('#bat-size', '64x32');
  await page.fill('#offset-x', '5');
  assert.deepEqual(await paintedCells(page), ['3,4=0'], 'BAT size and offsets keep the grid');
  await twoSteps('3,4=0', 'BAT size and offsets keep the history');

  const saved = afterShellAnswer(page, 'invoke', 'save_project');
  session.server.answerDialogs(path.join(session.server.tmpDir, 'grid.tsq'));
  await page.click('#save-project');
  await saved;
  assert.equal(await isDirty(page), false);
  await setSlider(page, '#output-width-tiles', 31);
  assert.deepEqual(await paintedCells(page), []);
  assert.deepEqual(await grid(), [31, 32, 33, 16], 'a new empty grid');
  assert.equal(await isDirty(page), true);
  await page.click('#pg-undo');
  assert.deepEqual([...(await grid()).slice(0, 2), ...await paintedCells(page)], [31, 32], 'with nothing before it');
  await paintCell(page, 29, 30);
  await twoSteps('29,30=0', 'the new grid is the first step');

  await openPicture(page, session.server, pictures.narrow);
  assert.deepEqual(await paintedCells(page), ['29,30=0'], 'the same output size keeps the assignments');
  assert.deepEqual(await grid(), [31, 32, 4, 4]);
  assert.deepEqual(await page.$eval('#palette-groups-canvas', (c) => [c.width, c.height]), [100, 100]);
  assert.deepEqual([await hasClass(page, '#palette-groups-toggle', 'is-active'), await hasClass(page, '#palette-groups-canvas', 'is-editing')],
    [false, false], 'opening a picture switches the editor off');

  // A smaller BAT that clamps the width drops the grid.
  await page.selectOption('#bat-size', '32x32');
  assert.deepEqual(await grid(), [31, 32, 4, 4]);
  await page.click('#palette-groups-toggle');
  await twoSteps('29,30=0', 'the new picture and the BAT size keep the history');
  await page.selectOption('#bat-size', '64x32');
  await setSlider(page, '#output-width-tiles', 40);
  await page.selectOption('#bat-size', '32x32');
  assert.deepEqual((await grid()).slice(0, 2), [32, 32]);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('constraints spread the grid over the picture box of the output', async () => {
  const page = await openPage(session);
  // A project's grid of the output's 32 × 32 tiles whose row r holds group r % 16, row 5 none.
  const assignments = Array.from({ length: 32 }, (_, r) => Array(32).fill(r === 5 ? null : r % 16));
  const cases = [
    // picture, keep ratio, expected value of output tile (tx, ty) for a grid whose row r holds r % 16
    [pictures.wide, true, (tx, ty) => (ty < 8 || ty >= 24 ? -1 : (2 * (ty - 8)) % 16)],
    [pictures.band, true, (tx, ty) => (ty < 9 || ty > 21 ? -1 : Math.floor(((ty - 9) * 32) / 13) % 16)],
    [pictures.wide, false, (tx, ty) => (ty === 5 ? -1 : ty % 16)],
  ];
  for (const [file, keepRatio, expected] of cases) {
    const project = path.join(session.server.tmpDir, 'rows.tsq');
    fs.writeFileSync(project, JSON.stringify({
      version: 1,
      sourceImagePath: file,
      settings: { keepRatio, outputWidthTiles: '32', outputHeightTiles: '32' },
      paletteGroups: { gridWidth: 32, gridHeight: 32, assignments },
    }));
    await loadProject(page, session.server, project);
    assert.equal(await page.isChecked('#keep-ratio'), keepRatio);
    const got = (await convert(page, session.server)).args.paletteGroupConstraints;
    const want = [];
    for (let ty = 0; ty < 32; ty++) for (let tx = 0; tx < 32; tx++) want.push(expected(tx, ty));
    assert.deepEqual(got, want, `${file} keep ratio ${keepRatio}`);
  }
  assert.deepEqual(page.log.pageErrors, []);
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
    const { columns, rows } = await savedGrid(page);
    assert.deepEqual([columns, rows], [20, 10]);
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

  // One stroke on the mask first: the keys and buttons below must leave its history alone.
  await page.click('#mask-toggle');
  const disc = await canvasPoint(page, '#mask-canvas', 100, 100);
  await page.mouse.click(disc.x, disc.y);
  const stroke = await maskValues(page);
  assert.equal(stroke[100 * 128 + 100], 0);
  await page.click('#palette-groups-toggle');

  for (const [key, group] of [['b', 11], ['B', 11], ['Control+c', 12], ['7', 7]]) {
    await page.keyboard.press(key);
    assert.deepEqual(await selectedGroups(page), [group], key);
  }
  await page.click('.pg-group-btn[data-group="3"]');
  assert.deepEqual(await selectedGroups(page), [3]);
  // A digit typed into the seed field stays there.
  await page.click('#dither-seed');
  await page.keyboard.press('5');
  assert.deepEqual(await selectedGroups(page), [3]);
  await page.$eval('#dither-seed', (el) => el.blur());

  const tools = async () => [await hasClass(page, '#pg-eraser', 'is-active'), await hasClass(page, '#pg-brush', 'is-active')];
  await page.keyboard.press('x');
  assert.deepEqual(await tools(), [true, false]);
  await page.keyboard.press('X');
  assert.deepEqual(await tools(), [false, true]);

  // 60 strokes; 49 undos reach the oldest snapshot kept, a 50th does nothing.
  const cell = (i) => [i % 16, Math.floor(i / 16)];
  const cellsUpTo = (n) => [...Array(n).keys()].map((i) => cell(i).join(',') + '=3').sort();
  for (let i = 0; i < 60; i++) await paintCell(page, ...cell(i));
  assert.deepEqual((await paintedCells(page)).sort(), cellsUpTo(60));
  await page.click('#pg-redo');
  assert.deepEqual((await paintedCells(page)).sort(), cellsUpTo(60), 'the last stroke is the last step');
  for (let i = 0; i < 49; i++) await page.keyboard.press('Control+z');
  assert.deepEqual((await paintedCells(page)).sort(), cellsUpTo(11), 'the oldest snapshot kept follows the eleventh stroke');
  await page.click('#pg-undo');
  assert.deepEqual((await paintedCells(page)).sort(), cellsUpTo(11), 'a 50th undo does nothing');
  await page.keyboard.press('Control+y');
  await page.keyboard.press('Control+Shift+Z');
  assert.deepEqual((await paintedCells(page)).sort(), cellsUpTo(13));

  await page.click('#pg-clear');
  assert.deepEqual(await paintedCells(page), []);
  await page.click('#pg-redo');
  assert.deepEqual(await paintedCells(page), [], 'clearing after undos drops the undone snapshots');
  await page.click('#pg-undo');
  assert.deepEqual((await paintedCells(page)).sort(), cellsUpTo(13));

  // Overlay: painted cells are filled with their group's colour.
  const [w, h] = await cellSize(page);
  const [r, g, b, a] = await page.$eval('#palette-groups-canvas', (c, [x, y]) => Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data),
    [w * 0.5, h * 0.5]);
  assert.deepEqual([r, g, b, a], [0x96, 0xce, 0xb4, 255], 'group 3');

  // The mask still shows its stroke, with the white mask one undo before it.
  await page.click('#mask-toggle');
  assert.deepEqual(await maskValues(page), stroke, 'the mask is untouched');
  await page.click('#mask-undo');
  assert.ok((await maskValues(page)).every((v) => v === 255), 'the mask history is untouched');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('without a picture the editor keeps its state but holds no constraints', async () => {
  const page = await openPage(session);
  await page.click('#palette-groups-toggle');
  assert.equal(await hasClass(page, '#palette-groups-tools', 'is-visible'), true);
  await page.keyboard.press('e');
  assert.deepEqual(await selectedGroups(page), [14]);
  assert.equal(await isDirty(page), false);
  await page.click('#pg-clear');
  assert.equal(await isDirty(page), true, '"Effacer tout" stores an empty grid and marks the project unsaved');
  // The grid stays empty, so a project keeps none, and there is nothing to undo to.
  await page.click('#pg-undo');
  assert.equal((await projectContent(page, session.server)).paletteGroups, null);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
