// The tone curve editor: picking, dragging, the info line, drawing and its table.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSession, openPage, storedSettings, isDirty } = require('./helpers');

const session = useSession();

const IDENTITY = Array.from({ length: 256 }, (_, i) => i);

async function curve(page) {
  const box = await page.locator('#curve-canvas').boundingBox();
  const at = (cx, cy) => [box.x + cx, box.y + cy];
  return {
    // Drags from one canvas position to another and releases there.
    async drag(from, to, { release = true } = {}) {
      await page.mouse.move(...at(...from));
      await page.mouse.down();
      await page.mouse.move(...at(...to), { steps: 4 });
      if (release) await page.mouse.up();
    },
    move: (cx, cy) => page.mouse.move(...at(cx, cy)),
    at,
    lut: () => page.evaluate(() => getCurveLUT()),
    pixel: (cx, cy) =>
      page.$eval('#curve-canvas', (c, [x, y]) => Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)), [cx, cy]),
    info: () => page.$eval('#curve-info', (el) => el.textContent.trim()),
  };
}

function assertWholeTable(lut) {
  assert.equal(lut.length, 256);
  assert.ok(lut.every((v) => Number.isInteger(v) && v >= 0 && v <= 255), JSON.stringify(lut));
}

test('the default curve is the identity, drawn over the grid', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  assert.deepEqual(await c.lut(), IDENTITY);
  assert.equal(await page.$eval('#curve-canvas', (el) => `${el.width}x${el.height}`), '256x256');
  assert.deepEqual(await c.pixel(10, 5), [0x0d, 0x10, 0x16], 'background');
  // A one-pixel line on a whole coordinate straddles two pixel columns.
  const grid = await c.pixel(64, 5);
  const BG = [0x0d, 0x10, 0x16];
  const LINE = [0x2a, 0x31, 0x42];
  assert.ok(grid.some((v, i) => v !== BG[i]) && grid.every((v, i) => v >= BG[i] && v <= LINE[i]), 'grid line: ' + grid);
  assert.deepEqual(await c.pixel(128, 128), [255, 255, 255], 'centre of point 4');
  const ring = await c.pixel(133, 128);
  assert.ok(ring.every((v, i) => Math.abs(v - [0x4f, 0x76, 0xff][i]) < 30), 'ring of point 4: ' + ring);
  await page.context().close();
});

test('the info line shows the pointer\'s levels', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  const cases = [
    [100, 55, 'Entrée: 100 (niveau 3) → Sortie: 200 (niveau 6)'],
    [255, 0, 'Entrée: 255 (niveau 7) → Sortie: 255 (niveau 7)'],
    [0, 255, 'Entrée: 0 (niveau 0) → Sortie: 0 (niveau 0)'],
    [31, 192, 'Entrée: 31 (niveau 0) → Sortie: 63 (niveau 1)'],
  ];
  for (const [cx, cy, expected] of cases) {
    await c.move(cx, cy);
    assert.equal(await c.info(), expected);
  }
  await page.context().close();
});

test('dragging point 4 to the bottom bends the table and is stored on release', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  await c.drag([128, 127], [128, 255]);
  const lut = await c.lut();
  assertWholeTable(lut);
  assert.deepEqual([96, 112, 128, 144, 160].map((i) => lut[i]), [96, 48, 0, 80, 160]);
  assert.deepEqual((await storedSettings(page)).curvePoints[4], { x: 128, y: 0 });
  assert.equal(await isDirty(page), true);
  // Drawn at 256 − y: the point's white centre now sits on the bottom rows.
  assert.deepEqual(await c.pixel(128, 254), [255, 255, 255]);
  assert.notDeepEqual(await c.pixel(128, 128), [255, 255, 255]);

  await page.click('#curve-reset');
  assert.deepEqual(await c.lut(), IDENTITY);
  assert.equal((await storedSettings(page)).curvePoints[4].y, 128);
  assert.deepEqual(await c.pixel(128, 128), [255, 255, 255]);

  // Between points the table rounds halves up: 96 + 4 × 4 / 32 = 96.5 gives 97.
  await c.drag([128, 127], [128, 155]);
  const gentle = await c.lut();
  assert.deepEqual([100, 104, 112, 144].map((i) => gentle[i]), [97, 97, 98, 130]);
  await page.context().close();
});

test('points keep their order and the end points keep their x', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  const points = async () => (await storedSettings(page)).curvePoints;

  await c.drag([128, 127], [250, 100]);
  assert.deepEqual((await points())[4], { x: 159, y: 155 }, 'stops one before its right neighbour');
  await c.drag([159, 100], [5, 100]);
  assert.equal((await points())[4].x, 97, 'and one after its left neighbour');

  await c.drag([0, 255], [80, 200]);
  assert.deepEqual((await points())[0], { x: 0, y: 55 }, 'point 0 moves only up and down');
  await c.drag([255, 0], [150, 30]);
  assert.deepEqual((await points())[8], { x: 255, y: 225 });

  const lut = await c.lut();
  assertWholeTable(lut);
  assert.equal(lut[0], 55);
  assert.equal(lut[255], 225);
  await page.context().close();
});

test('a press picks only within 12 pixels, and the lower index first', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  // Point 1 sits at canvas (32, 223) for picking.
  await c.drag([44, 223], [44, 150]);
  assert.deepEqual(await c.lut(), IDENTITY, '12 pixels away picks nothing');
  await c.drag([43, 223], [43, 150]);
  assert.deepEqual((await storedSettings(page)).curvePoints[1], { x: 43, y: 105 });

  // Move point 1 next to point 0, then press nearer to point 1 but within reach of both.
  await c.drag([43, 150], [10, 245]);
  await c.drag([8, 247], [8, 200]);
  const points = (await storedSettings(page)).curvePoints;
  assert.deepEqual(points[0], { x: 0, y: 55 }, 'point 0 was picked');
  assert.deepEqual(points[1], { x: 10, y: 10 });
  await page.context().close();
});

test('a drag ends at a release outside the canvas', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  await c.drag([128, 127], [128, 30], { release: false });
  assert.equal((await c.lut())[128], 225);
  await page.mouse.move(...c.at(-60, 30), { steps: 3 });
  await page.mouse.up();
  const bent = await c.lut();
  await c.move(128, 200);
  await c.move(140, 220);
  assert.deepEqual(await c.lut(), bent, 'the point no longer follows the pointer');
  await page.context().close();
});

test('a release over the canvas without a drag still stores the settings', async () => {
  const page = await openPage(session);
  const c = await curve(page);
  await page.mouse.click(...c.at(200, 20));
  assert.deepEqual((await storedSettings(page)).curvePoints.map((p) => p.x), [0, 32, 64, 96, 128, 160, 192, 224, 255]);
  assert.equal(await isDirty(page), true);
  await page.context().close();
});
