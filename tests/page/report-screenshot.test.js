// A report written by the native side, opened from its folder in the browser:
// the palette cards' swatches and the picture beside it show on screen.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { useSession, encodePng } = require('./helpers');

const session = useSession();

async function saveReport(basePath, args) {
  const reply = await session.server.harness.request('save_html_report', {
    basePath,
    tilePaletteMap: [],
    tileCount: 0,
    uniqueTileCount: 0,
    vramBaseAddress: 0,
    settings: {},
    ...args,
  });
  assert.ok(reply.ok, reply.error);
}

// The report at `html` as the browser draws it, 1200 pixels wide, and for each
// wanted colour how many of its pixels are within 2 of it on every channel.
async function countShownColors(html, wanted) {
  const context = await session.browser.newContext({ viewport: { width: 1200, height: 1600 } });
  try {
    const page = await context.newPage();
    await page.goto('file://' + html.split('/').map(encodeURIComponent).join('/'));
    await page.waitForFunction(() => [...document.images].every((img) => img.complete));
    const shot = (await page.screenshot({ fullPage: false })).toString('base64');
    return await page.evaluate(async ([data, colors]) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + data;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      const rgb = colors.map((c) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)));
      const counts = colors.map(() => 0);
      for (let i = 0; i < px.length; i += 4) {
        rgb.forEach((c, k) => {
          if (Math.abs(px[i] - c[0]) <= 2 && Math.abs(px[i + 1] - c[1]) <= 2 && Math.abs(px[i + 2] - c[2]) <= 2) counts[k]++;
        });
      }
      return { width: canvas.width, counts: Object.fromEntries(colors.map((c, k) => [c, counts[k]])) };
    }, [shot, wanted]);
  } finally {
    await context.close();
  }
}

function reportDir(name) {
  const dir = fs.mkdtempSync(path.join(session.server.tmpDir, name + '-'));
  return dir;
}

test('the palette cards show every swatch color', async () => {
  const dir = reportDir('cards');
  // A grey picture, so that none of the swatch colours comes from it.
  const png = encodePng(64, 32, () => [128, 128, 128]);
  const swatches = ['#FF00FF', '#00FFFF', '#FFFF00', '#FF8000', '#00FF00', '#DB2449'];
  await saveReport(path.join(dir, 'rapport.html'), {
    imageData: [...png],
    palettes: [['#000000', ...swatches.slice(0, 3)], ['#000000', ...swatches.slice(3)]],
    tilePaletteMap: [0, 1, 1, 0],
    tileCount: 4,
    uniqueTileCount: 3,
    vramBaseAddress: 0x4000,
    settings: { resize: 'lanczos', width: '8' },
  });
  const shown = await countShownColors(path.join(dir, 'rapport', 'rapport.html'), swatches);
  assert.equal(shown.width, 1200);
  // A swatch is about a 25-pixel square in a card of the 200-pixel grid.
  for (const color of swatches) assert.ok(shown.counts[color] > 200, color + ' is missing from the palette cards');
});

test('the picture beside the report shows whatever its name', async () => {
  const dir = reportDir('names');
  const png = encodePng(64, 32, () => [0x13, 0xc5, 0x7a]);
  // Read as a plain reference, "#" starts a fragment, "?" a query and "%41" is "A".
  for (const stem of ['plain', 'a#b', 'what?', '100%41', "été &'x'"]) {
    await saveReport(path.join(dir, stem + '.html'), { imageData: [...png], palettes: [['#000000']] });
    const shown = await countShownColors(path.join(dir, stem, stem + '.html'), ['#13C57A']);
    assert.ok(shown.counts['#13C57A'] >= 64 * 32, stem + ': the picture beside the report does not show');
  }
});
