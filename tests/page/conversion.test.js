// Conversions run from the page through the real command harness, and the
// views of their results.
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
  storedSettings,
  value,
  isDirty,
  typeInto,
  waitForConversionEnd,
  convert,
  writePicture,
  photoPixel,
  eventually,
  pageCaughtUp,
  statusLine,
} = require('./helpers');

const pictures = {};
const session = useSession((s) => {
  const dir = s.server.tmpDir;
  pictures.photo = writePicture(dir, 'photo.png', 96, 72, photoPixel(96, 72));
  pictures.halves = writePicture(dir, 'halves.png', 64, 64, (x) => (x < 32 ? [0, 0, 0] : [255, 255, 255]));
  pictures.black = writePicture(dir, 'black.png', 64, 64, () => [0, 0, 0]);
  let seed = 12345;
  const next = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) >> 8) & 255;
  pictures.noise = writePicture(dir, 'noise.png', 1024, 512, () => [next(), next(), next()]);
  pictures.broken = path.join(dir, 'broken.png');
  fs.writeFileSync(pictures.broken, 'not a picture\n');
});

const STAGES = [
  "Chargement de l'image...",
  'Redimensionnement...',
  'Application de la courbe...',
  'Quantification RGB333...',
  'Construction des palettes...',
  'Application des palettes...',
  'Encodage PNG...',
  'Terminé!',
];

// Keeps every text the progress label shows, however fast they follow.
async function recordProgress(page) {
  await page.evaluate(() => {
    const label = document.querySelector('#progress-text');
    const seen = [label.textContent];
    const push = (t) => {
      if (seen[seen.length - 1] !== t) seen.push(t);
    };
    window.__progress = seen;
    new MutationObserver((records) => {
      records.forEach((r, i) => {
        if (r.type === 'childList') {
          const added = Array.from(r.addedNodes).map((n) => n.textContent).join('');
          if (r.addedNodes.length) push(added);
        } else {
          // A text node changed in place: its next value is the next record's old one.
          const later = records.slice(i + 1).find((o) => o.type === 'characterData' && o.target === r.target);
          push(later ? later.oldValue : r.target.data);
        }
      });
    }).observe(label, { childList: true, characterData: true, characterDataOldValue: true, subtree: true });
  });
  return () => page.evaluate(() => window.__progress.slice());
}

async function setOutputSize(page, widthTiles, heightTiles) {
  await setSlider(page, '#output-width-tiles', widthTiles);
  await setSlider(page, '#output-height-tiles', heightTiles);
}

function outputPixels(page) {
  return page.$eval('#output-image-canvas', (c) => ({
    width: c.width,
    height: c.height,
    data: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data),
  }));
}

const hexOf = (data, i) =>
  '#' + [data[i], data[i + 1], data[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('').toUpperCase();
const level = (hex, at) => Math.round((parseInt(hex.slice(at, at + 2), 16) / 255) * 7);
const swatchTitle = (hex) => `R:${level(hex, 1)} G:${level(hex, 3)} B:${level(hex, 5)} (${hex})`;
const oneDecimal = (v) => (Math.round(v * 10) / 10).toFixed(1);

function statisticsOf(reply) {
  const T = reply.tile_count;
  const U = reply.unique_tile_count;
  const total = 32 * U + 2 * T;
  return {
    first: `${T} tuiles (${U} uniques, ${T - U} doublons)`,
    second: `VRAM: ${oneDecimal(total / 1024)} Ko (BAT: ${2 * T} + Tuiles: ${32 * U})` + (total > 65536 ? ' — capacité VRAM dépassée' : ''),
    exceeded: total > 65536,
  };
}

// Opens the photo, converts it at 16 × 12 tiles and returns the reply.
async function convertPhoto(page) {
  await openPicture(page, session.server, pictures.photo);
  await setOutputSize(page, 16, 12);
  const call = await convert(page, session.server);
  assert.equal(call.outcome.ok, true, JSON.stringify(call.outcome.error));
  return call;
}

test('a photo converts with its progress, picture, statistics and palette cards', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.photo);
  assert.equal(await page.$eval('#source-image', (img) => [img.alt, img.classList.contains('viewer__image')].join()), 'source,true');
  await setOutputSize(page, 16, 12);
  const progress = await recordProgress(page);
  await page.click('#run-conversion');
  assert.equal(await page.$eval('#progress-overlay', (el) => el.classList.contains('is-visible')), true);
  await waitForConversionEnd(page);
  assert.deepEqual(await progress(), ['Conversion en cours...', 'Démarrage de la conversion...', ...STAGES, 'Conversion en cours...']);

  const [call] = session.server.invocationsOf('run_conversion');
  const seed = Number(await value(page, '#dither-seed'));
  const { curveLut, ditherMask, paletteGroupConstraints, maskWidth, maskHeight, ...rest } = call.args;
  // The mask's size is the source picture's once the mask editor holds one.
  assert.ok([0, 96].includes(maskWidth) && maskHeight === (maskWidth ? 72 : 0), `mask ${maskWidth}x${maskHeight}`);
  assert.deepEqual(rest, {
    inputPath: pictures.photo,
    resizeMethod: 'lanczos',
    paletteCount: 16,
    ditherMode: 'none',
    backgroundColor: '#000000',
    keepRatio: true,
    targetWidth: 128,
    targetHeight: 96,
    useDitherMask: false,
    seed,
  });
  assert.deepEqual(curveLut, Array.from({ length: 256 }, (_, i) => i));
  assert.deepEqual(ditherMask, []);
  assert.ok(
    paletteGroupConstraints.length === 0 || (paletteGroupConstraints.length === 192 && paletteGroupConstraints.every((v) => v === -1)),
    'free tiles: ' + JSON.stringify(paletteGroupConstraints).slice(0, 80),
  );
  const reply = call.outcome.value;

  // The output picture is the preview, drawn unsmoothed: every pixel is a colour of its tile's palette.
  assert.deepEqual(
    await page.$eval('#output-canvas', (view) => {
      const stage = view.querySelector('.viewer__stage');
      const wrapper = stage && stage.querySelector('.viewer__image-wrapper');
      const zoom = view.querySelector('#tile-zoom');
      return [
        !!wrapper && wrapper.querySelector('#output-image-canvas.viewer__image') !== null,
        !!wrapper && wrapper.querySelector('#tile-lock-overlay') !== null,
        !!stage && stage.querySelector('#tile-highlight') !== null,
        !!zoom && zoom.width === 80 && zoom.height === 80 && !stage.contains(zoom),
      ];
    }),
    [true, true, true, true],
  );
  const out = await outputPixels(page);
  assert.deepEqual([out.width, out.height], [128, 96]);
  const wrong = [];
  for (let y = 0; y < 96; y++) {
    for (let x = 0; x < 128; x++) {
      const tile = (y >> 3) * 16 + (x >> 3);
      const color = hexOf(out.data, (y * 128 + x) * 4);
      if (!reply.palettes[reply.tile_palette_map[tile]].includes(color)) wrong.push([x, y, color]);
    }
  }
  assert.deepEqual(wrong.slice(0, 5), [], wrong.length + ' pixels outside their palette');

  const stats = statisticsOf(reply);
  const meta = await page.$eval('#output-meta', (el) => el.textContent.replace(/\s+/g, ' ').trim());
  assert.ok(meta.includes(stats.first) && meta.includes(stats.second), meta + ' / ' + JSON.stringify(stats));
  assert.equal(await page.$$eval('#output-meta .vram-exceeded', (els) => els.length), 0);

  // Palette cards: one per palette, its non-empty tiles counted in the title.
  const cards = await page.$$eval('#palettes-grid .palette-card', (els) =>
    els.map((card) => ({
      index: card.dataset.paletteIndex,
      title: card.querySelector('.palette-card__title').textContent.trim(),
      swatches: Array.from(card.querySelectorAll('.palette-card__colors .palette-swatch')).map((s) => ({
        color: getComputedStyle(s).backgroundColor,
        title: s.title,
        selected: s.classList.contains('is-selected'),
      })),
    })),
  );
  assert.equal(cards.length, reply.palettes.length);
  let used = 0;
  reply.palettes.forEach((palette, p) => {
    const tiles = reply.tile_palette_map.filter((m, t) => m === p && !reply.empty_tiles[t]).length;
    if (tiles > 0 && palette.some((c) => c !== '#000000')) used++;
    assert.equal(cards[p].index, String(p));
    assert.equal(cards[p].title, `Palette ${p} (${tiles} tuiles)`);
    assert.deepEqual(
      cards[p].swatches.map((s) => s.title),
      palette.map(swatchTitle),
    );
    cards[p].swatches.forEach((s, i) => {
      const hex = palette[i];
      const rgb = `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;
      assert.equal(s.color, rgb);
      assert.equal(s.selected, hex === '#000000', `swatch ${p}/${i}`);
    });
  });
  const empty = reply.empty_tiles.filter(Boolean).length;
  assert.ok(empty > 0, 'the black band gives empty tiles');
  assert.equal(
    await page.$eval('#palette-summary', (el) => el.textContent.trim()),
    `${used} palette(s) — ${reply.tile_count - empty}/${reply.tile_count} tuiles actives`,
  );
  assert.deepEqual(page.log.pageErrors, []);
  assert.deepEqual(page.log.errors, []);
  await page.context().close();
});

test('the request carries what the controls hold', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.photo);
  await setOutputSize(page, 10, 6);
  await page.selectOption('#resize-method', 'nearest');
  await typeInto(page, '#palette-count', '20');
  await page.selectOption('#dither-mode', 'ordered');
  await page.fill('#background-color', '#24496d');
  await page.click('#keep-ratio');
  await page.click('#dither-mask');
  await typeInto(page, '#dither-seed', '777');
  const call = await convert(page, session.server);
  const a = call.args;
  assert.deepEqual(
    [a.resizeMethod, a.paletteCount, a.ditherMode, a.backgroundColor, a.keepRatio, a.targetWidth, a.targetHeight, a.seed],
    ['nearest', 20, 'ordered', '#24496d', false, 80, 48, 777],
  );
  // With the switch on, the mask goes out exactly when the mask editor holds one.
  assert.equal(a.useDitherMask, a.maskWidth > 0);
  assert.equal(a.ditherMask.length, a.maskWidth * a.maskHeight);
  assert.ok(a.ditherMask.every((v) => v === 0 || v === 255));
  assert.equal(call.outcome.ok, true, 'a palette count above 16 is the engine\'s to clamp');

  await page.selectOption('#color0-mode', 'fixed');
  await page.fill('#background-color', '#db6d00');
  assert.equal((await convert(page, session.server)).args.backgroundColor, '#DB6D00', 'fixed mode sends color 0');
  await page.context().close();
});

test('hovering a tile shows its highlight, zoom, palette card and VRAM address', async () => {
  // Tall enough that the highlighted card needs no scrolling, which would move the tiles.
  const page = await openPage(session, { viewport: { width: 1400, height: 2400 } });
  const reply = (await convertPhoto(page)).outcome.value;
  let scale = 1;
  const pointAt = async (tx, ty) => {
    const box = await page.locator('#output-image-canvas').boundingBox();
    scale = box.width / 128;
    return [box.x + (tx * 8 + 4) * scale, box.y + (ty * 8 + 4) * scale];
  };
  const hover = async (tx, ty) => page.mouse.move(...(await pointAt(tx, ty)));
  const away = () => page.mouse.move(5, 5);
  const tooltip = () =>
    page.$eval('#palette-tooltip', (el) => ({
      label: el.querySelector('.palette-tooltip__label')?.textContent.trim() ?? '',
      swatches: Array.from(el.querySelectorAll('.palette-tooltip__colors .palette-tooltip__swatch')).map((s) => getComputedStyle(s).backgroundColor),
      text: el.textContent.trim(),
    }));
  const highlighted = () => page.$$eval('.palette-card.is-highlighted', (els) => els.map((e) => e.dataset.paletteIndex));
  const shown = (selector) => page.$eval(selector, (el) => getComputedStyle(el).display !== 'none' && getComputedStyle(el).visibility !== 'hidden');

  const emptyIndex = reply.empty_tiles.indexOf(true);
  const tileXY = (t) => [t % 16, Math.floor(t / 16)];
  // A tile off the diagonal whose mirror tile (y, x) looks different, so that a
  // zoom that swaps the coordinates shows.
  const out = await outputPixels(page);
  const tilePixels = (tx, ty) => {
    const px = [];
    for (let j = 0; j < 8; j++) for (let i = 0; i < 8; i++) px.push(hexOf(out.data, ((ty * 8 + j) * 128 + tx * 8 + i) * 4));
    return px.join();
  };
  const rows = reply.tile_count / 16;
  const fullIndex = reply.empty_tiles.findIndex((e, t) => {
    const [x, y] = tileXY(t);
    return !e && reply.tile_to_unique[t] > 1 && x !== y && x < rows && tilePixels(x, y) !== tilePixels(y, x);
  });
  assert.ok(fullIndex >= 0, 'no tile off the diagonal differs from its mirror');

  // A tile with colours.
  const [fx, fy] = tileXY(fullIndex);
  const p = reply.tile_palette_map[fullIndex];
  await hover(fx, fy);
  let tip = await tooltip();
  const match = tip.label.match(/^Tuile \((\d+),(\d+)\) → Palette (\d+) @ \$([0-9A-F]{4,})$/);
  assert.ok(match, tip.label);
  assert.deepEqual(match.slice(1, 4).map(Number), [fx, fy, p]);
  const address = parseInt(match[4], 16);
  const pattern = reply.tile_to_unique[fullIndex];
  // A pattern is 16 words, as the BAT words place it.
  assert.equal(address, 0x4000 + 16 * pattern, `pattern ${pattern} at $${match[4]}`);
  assert.equal(tip.swatches.length, 8);
  assert.deepEqual(await highlighted(), [String(p)]);
  assert.equal(await shown('#tile-highlight'), true);
  const [cx, cy] = await pointAt(fx, fy);
  const hl = await page.locator('#tile-highlight').boundingBox();
  assert.ok(Math.abs(hl.x + hl.width / 2 - cx) <= scale && Math.abs(hl.y + hl.height / 2 - cy) <= scale, JSON.stringify({ hl, cx, cy }));

  // The zoom shows the tile's own pixels, ten screen pixels each.
  const zoomed = await page.$eval('#tile-zoom', (c) => Array.from(c.getContext('2d').getImageData(0, 0, 80, 80).data));
  for (let j = 0; j < 8; j++) {
    for (let i = 0; i < 8; i++) {
      const src = ((fy * 8 + j) * 128 + fx * 8 + i) * 4;
      const dst = ((j * 10 + 5) * 80 + i * 10 + 5) * 4;
      assert.equal(hexOf(zoomed, dst), hexOf(out.data, src), `zoom pixel ${i},${j}`);
    }
  }

  // An empty tile: no palette, the blank pattern at the base address.
  const [ex, ey] = tileXY(emptyIndex);
  await hover(ex, ey);
  assert.equal((await tooltip()).label, `Tuile (${ex},${ey}) — vide @ $4000`);

  // Leaving the picture clears it all.
  await away();
  assert.equal((await tooltip()).text, '');
  assert.deepEqual(await highlighted(), []);
  assert.equal(await shown('#tile-highlight'), false);

  const bases = [
    ['4000', '$0FA0'],
    ['$0', '$4000'],
    ['xyz', '$4000'],
    ['0x10', '$0010'],
    [' $1a2B ', '$1A2B'],
  ];
  for (const [typed, shownAddress] of bases) {
    await typeInto(page, '#vram-address', typed);
    await away();
    await hover(ex, ey);
    assert.equal((await tooltip()).label, `Tuile (${ex},${ey}) — vide @ ${shownAddress}`, 'VRAM ' + JSON.stringify(typed));
  }
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('a palette color clicked becomes color 0 for the next conversion', async () => {
  const page = await openPage(session);
  const reply = (await convertPhoto(page)).outcome.value;
  const before = await outputPixels(page);
  let target = null;
  reply.palettes.forEach((palette, p) =>
    palette.forEach((c, i) => {
      if (!target && c !== '#000000') target = { p, i, c };
    }),
  );
  await page.click(`.palette-card[data-palette-index="${target.p}"] .palette-swatch >> nth=${target.i}`);

  assert.equal(await value(page, '#color0-mode'), 'fixed');
  assert.equal(await value(page, '#background-color'), target.c.toLowerCase());
  assert.equal(await page.$eval('#color0-preview', (el) => el.title), 'Couleur 0 fixée: ' + target.c);
  const selected = await page.$$eval('.palette-swatch', (els) => els.map((s) => s.classList.contains('is-selected')));
  assert.deepEqual(selected, reply.palettes.flat().map((c) => c === target.c));
  const stored = await storedSettings(page);
  assert.deepEqual([stored.color0Mode, stored.fixedColor0], ['fixed', target.c]);
  assert.equal(await isDirty(page), true);
  assert.deepEqual(await outputPixels(page), before, 'the output waits for the next conversion');

  const call = await convert(page, session.server);
  assert.equal(call.args.backgroundColor, target.c);
  assert.equal(call.outcome.value.palettes[0][0], target.c);
  await page.context().close();
});

test('"Convertir" pressed again during a conversion or its closing half second is ignored', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.photo);
  await setOutputSize(page, 8, 6);
  const count = () => session.server.invocationsOf('run_conversion').length;

  // Pressed twice in a row, with no pause between.
  const button = await page.locator('#run-conversion').boundingBox();
  await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2, { clickCount: 2 });
  await waitForConversionEnd(page);
  assert.equal(count(), 1, 'two quick presses');

  // Notes, at each press, whether the progress layer was still up.
  await page.evaluate(() => {
    window.__pressedWhileShown = [];
    document.querySelector('#run-conversion').addEventListener(
      'click',
      () => window.__pressedWhileShown.push(document.querySelector('#progress-overlay').classList.contains('is-visible')),
      true,
    );
  });
  const press = () => page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
  await press();
  await page.waitForFunction(() => document.querySelector('#progress-text').textContent === 'Terminé!');
  await press();
  await waitForConversionEnd(page);
  assert.deepEqual(await page.evaluate(() => window.__pressedWhileShown), [false, true], 'the second press came while the layer closed');
  assert.equal(count(), 2, 'a press while the layer closes');

  await convert(page, session.server);
  assert.equal(count(), 3, 'a press after the layer has closed');
  await page.context().close();
});

test('a failed conversion shows "Erreur de conversion" and keeps the last result', async () => {
  const cases = [
    {
      name: 'a picture that cannot be decoded',
      prepare: (page) => openPicture(page, session.server, pictures.broken, { expectLoad: false }),
      recover: (page) => openPicture(page, session.server, pictures.photo),
      check: (args, error) => {
        assert.equal(args.inputPath, pictures.broken);
        assert.ok(error.length > 0);
      },
    },
    ...[['an empty palette count', ''], ['a palette count "abc"', 'abc'], ['a palette count of 300', '300']].map(([name, typed]) => ({
      name,
      // A number field holds no letters: "abc" typed there leaves it empty.
      prepare: (page) => page.$eval('#palette-count', (el, t) => {
        el.value = t;
        el.dispatchEvent(new Event('change'));
      }, typed),
      recover: (page) => page.$eval('#palette-count', (el) => { el.value = '16'; }),
      check: (args, error) => {
        assert.equal(args.paletteCount, typed === '300' ? 300 : null);
        assert.match(error, /paletteCount/);
      },
    })),
  ];
  for (const { name, prepare, recover, check } of cases) {
    const page = await openPage(session);
    await convertPhoto(page);
    const meta = await page.$eval('#output-meta', (el) => el.textContent);
    const cards = await page.$eval('#palettes-grid', (el) => el.innerHTML);
    const shown = await outputPixels(page);

    await prepare(page);
    const progress = await recordProgress(page);
    const call = await convert(page, session.server);
    assert.equal(call.outcome.ok, false, name);
    check(call.args, call.outcome.error);
    const texts = await progress();
    assert.ok(texts.includes('Erreur de conversion'), name + ': ' + JSON.stringify(texts));
    assert.equal(texts[texts.length - 1], 'Conversion en cours...', name);
    assert.deepEqual(page.log.errors, ['Conversion error: ' + call.outcome.error], name);
    // The previous result stays whole, in view, and the status line says so with the reason.
    assert.equal(await page.$eval('#output-meta', (el) => el.textContent), meta, name);
    assert.equal(await page.$eval('#palettes-grid', (el) => el.innerHTML), cards, name);
    assert.deepEqual(await outputPixels(page), shown, name);
    assert.deepEqual(await statusLine(page), {
      text: 'Erreur de conversion: ' + call.outcome.error + ' — le résultat affiché est celui de la conversion précédente.',
      kind: 'is-error',
    }, name);
    assert.deepEqual(page.log.pageErrors, [], name);
    // The page goes on working, and the next conversion takes the line away.
    await recover(page);
    assert.equal((await convert(page, session.server)).outcome.ok, true, name);
    assert.equal(await statusLine(page), null, name);
    await page.context().close();
  }

  // Without an earlier result there is nothing to keep.
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.broken, { expectLoad: false });
  const call = await convert(page, session.server);
  assert.deepEqual(await statusLine(page), { text: 'Erreur de conversion: ' + call.outcome.error, kind: 'is-error' });
  await page.context().close();
});

test('a picture the page cannot show still goes to the conversion', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.broken, { expectLoad: false });
  await page.waitForFunction(() => {
    const img = document.querySelector('#source-image');
    return img && img.complete;
  });
  assert.equal(await page.$eval('#source-image', (img) => img.naturalWidth), 0);
  assert.equal(await isDirty(page), true, 'opening a picture marks the project unsaved');
  const call = await convert(page, session.server);
  assert.deepEqual([call.args.inputPath, call.args.maskWidth, call.args.maskHeight, call.args.useDitherMask], [pictures.broken, 0, 0, false]);
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('"Convertir" without a picture only warns, in the console and on the status line', async () => {
  const page = await openPage(session);
  await page.click('#run-conversion');
  assert.ok(await eventually(() => page.log.warnings.includes('Aucune image source sélectionnée.')), JSON.stringify(page.log.warnings));
  await pageCaughtUp(page);
  assert.deepEqual(session.server.invocations, []);
  assert.equal(await page.$eval('#progress-overlay', (el) => el.classList.contains('is-visible')), false);
  assert.deepEqual(await statusLine(page), { text: 'Aucune image source sélectionnée.', kind: 'is-warning' });
  // A click on it puts it away.
  await page.click('#status-line');
  assert.equal(await statusLine(page), null);
  await page.context().close();
});

test('the histogram shows the output\'s levels as bars', async () => {
  const cases = [
    { picture: 'halves', bars: { 0: [0, 0, 0], 7: [255, 255, 255] } },
    { picture: 'black', bars: { 0: [0, 0, 0] } },
  ];
  const BG = [0x0d, 0x10, 0x16];
  for (const { picture, bars } of cases) {
    const page = await openPage(session);
    await openPicture(page, session.server, pictures[picture]);
    await setOutputSize(page, 8, 8);
    await convert(page, session.server);
    await page.waitForFunction(() => {
      const c = document.querySelector('#histogram-canvas');
      const d = c.getContext('2d').getImageData(1, 1, 1, 1).data;
      return d[0] !== 0x0d || d[2] !== 0x16;
    });
    const columns = await page.$eval('#histogram-canvas', (c) => {
      const ctx = c.getContext('2d');
      const W = c.width;
      const H = c.height;
      // Left edge of each bar, clear of its turned label; high up and half way down.
      return Array.from({ length: 8 }, (_, i) => {
        const x = Math.floor((i / 8) * W) + 3;
        return [Math.floor(H * 0.1), Math.floor(H * 0.5)].map((y) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
      });
    });
    for (let i = 0; i < 8; i++) {
      const expected = bars[i] || BG;
      assert.deepEqual(columns[i], [expected, expected], `${picture}: level ${i}`);
    }
    await page.context().close();
  }
});

// Three rounds of horizontal and vertical running means of radius 1, edges
// repeated, each value rounded half up.
function boxBlurRadius1(data, width, height) {
  let src = Uint8ClampedArray.from(data);
  const pass = (horizontal) => {
    const dst = new Uint8ClampedArray(src.length);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        for (let ch = 0; ch < 4; ch++) {
          let sum = 0;
          for (let d = -1; d <= 1; d++) {
            const xx = horizontal ? Math.min(width - 1, Math.max(0, x + d)) : x;
            const yy = horizontal ? y : Math.min(height - 1, Math.max(0, y + d));
            sum += src[(yy * width + xx) * 4 + ch];
          }
          dst[(y * width + x) * 4 + ch] = Math.floor(sum / 3 + 0.5);
        }
      }
    }
    src = dst;
  };
  for (let round = 0; round < 3; round++) {
    pass(true);
    pass(false);
  }
  return src;
}

test('a CRT look blurs the output lightly and "none" shows the plain pixels again', async () => {
  const page = await openPage(session);
  await convertPhoto(page);
  const plain = await outputPixels(page);

  await page.selectOption('#crt-mode', 'scanlines');
  assert.deepEqual(
    await page.evaluate(() => {
      const overlay = document.querySelector('#crt-overlay');
      return [overlay.classList.contains('is-active'), overlay.classList.contains('crt-scanlines'), !!document.querySelector('.viewer__canvas-wrapper.crt-glow #output-canvas')];
    }),
    [true, true, true],
  );
  const blurred = await outputPixels(page);
  const box = boxBlurRadius1(plain.data, plain.width, plain.height);
  let worst = 0;
  let changed = 0;
  blurred.data.forEach((v, i) => {
    const expected = Math.floor(plain.data[i] * (1 - 0.12) + box[i] * 0.12 + 0.5);
    worst = Math.max(worst, Math.abs(v - expected));
    if (v !== plain.data[i]) changed++;
  });
  assert.ok(changed > 100, 'the blur changed the picture');
  assert.ok(worst <= 1, 'blurred pixels off by ' + worst);

  await page.selectOption('#crt-mode', 'aperture');
  assert.deepEqual(await page.$eval('#crt-overlay', (el) => [el.classList.contains('crt-aperture'), el.classList.contains('crt-scanlines')]), [true, false]);
  await page.selectOption('#crt-mode', 'none');
  assert.deepEqual(await outputPixels(page), plain);
  assert.equal(await page.$eval('#crt-overlay', (el) => el.classList.contains('is-active')), false);
  await page.context().close();
});

test('dragging a view pans its picture, and the next result keeps the pan', async () => {
  const page = await openPage(session);
  await convertPhoto(page);
  const before = await page.locator('#output-image-canvas').boundingBox();
  const view = await page.locator('#output-canvas').boundingBox();
  await page.mouse.move(view.x + 20, view.y + 45);
  await page.mouse.down();
  await page.mouse.move(view.x + 60, view.y + 20, { steps: 4 });
  assert.equal(await page.$eval('#output-canvas', (el) => el.classList.contains('is-dragging')), true);
  await page.mouse.up();
  assert.equal(await page.$eval('#output-canvas', (el) => el.classList.contains('is-dragging')), false);
  const after = await page.locator('#output-image-canvas').boundingBox();
  assert.deepEqual([Math.round(after.x - before.x), Math.round(after.y - before.y)], [40, -25]);

  await convert(page, session.server);
  const again = await page.locator('#output-image-canvas').boundingBox();
  assert.deepEqual([Math.round(again.x), Math.round(again.y)], [Math.round(after.x), Math.round(after.y)]);
  await page.context().close();
});

test('a pan whose release is lost ends: on a context menu, when the window loses focus, at a move with no button', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.photo);
  const cases = {
    'context menu': () => page.$eval('#input-canvas', (el) => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))),
    'window blur': () => page.evaluate(() => window.dispatchEvent(new Event('blur'))),
    'move with no button': (at) => page.evaluate(([x, y]) => window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y, buttons: 0 })), at),
  };
  for (const [name, loseRelease] of Object.entries(cases)) {
    const view = await page.locator('#input-canvas').boundingBox();
    const start = [view.x + view.width / 2, view.y + view.height / 2];
    const picture = () => page.locator('#source-image').boundingBox();
    const before = await picture();
    await page.mouse.move(...start);
    await page.mouse.down();
    await page.mouse.move(start[0] + 20, start[1] + 10, { steps: 2 });
    const panned = await picture();
    assert.deepEqual([Math.round(panned.x - before.x), Math.round(panned.y - before.y)], [20, 10], name);
    await loseRelease([start[0] + 25, start[1] + 12]);
    assert.equal(await page.$eval('#input-canvas', (el) => el.classList.contains('is-dragging')), false, name);
    await page.mouse.move(start[0] + 80, start[1] + 60, { steps: 3 });
    const after = await picture();
    assert.deepEqual([after.x, after.y], [panned.x, panned.y], name + ': moves after it do not pan');
    await page.mouse.up();
  }
  await page.context().close();
});

test('the CRT patterns are drawn per device pixel: their mean shade at 1x, their lines on denser displays', async () => {
  // Straight RGBA of the overlay's pattern canvas over one repeat, as rows of pixels.
  const patternOf = (page, mode, width, height) => page.evaluate(([m, w, h]) => {
    const select = document.querySelector('#crt-mode');
    select.value = m;
    select.dispatchEvent(new Event('change'));
    const canvas = document.querySelector('#crt-overlay .crt-overlay__pattern');
    const data = canvas.getContext('2d').getImageData(0, 0, w, h).data;
    const rows = [];
    for (let y = 0; y < h; y++) {
      const row = [];
      for (let x = 0; x < w; x++) row.push(Array.from(data.slice((y * w + x) * 4, (y * w + x) * 4 + 4)));
      rows.push(row);
    }
    const overlay = document.querySelector('#crt-overlay').getBoundingClientRect();
    return { rows, size: [canvas.width, canvas.height], overlay: [overlay.width, overlay.height] };
  }, [mode, width, height]);
  const black = (alpha) => [0, 0, 0, alpha];

  const page = await openPage(session);
  const scan = await patternOf(page, 'scanlines', 2, 3);
  assert.deepEqual(scan.size, scan.overlay.map(Math.ceil), 'one canvas pixel per screen pixel over the whole overlay');
  assert.deepEqual(scan.rows, [[black(32), black(32)], [black(32), black(32)], [black(32), black(32)]], 'a quarter over half of each pixel');
  const stripes = await patternOf(page, 'aperture', 4, 1);
  assert.deepEqual(stripes.rows, [[[255, 0, 0, 15], [0, 255, 0, 15], [0, 0, 255, 15], [255, 0, 0, 15]]]);
  const composite = await patternOf(page, 'composite', 3, 2);
  composite.rows.forEach((row, y) => assert.deepEqual(row, composite.rows[0], 'row ' + y + ' as the first'));
  // Half of each pixel: the stripe alone (4 %); the other half: 20 % over it (23.2 %).
  assert.deepEqual(composite.rows[0].map((p) => p[3]), [35, 35, 35], 'stripes at 4 % under the scanlines');
  const mask = await patternOf(page, 'shadowmask', 18, 6);
  const columns = (row) => row.map((p) => p[3]);
  assert.deepEqual(columns(mask.rows[3]), columns(mask.rows[0]), 'repeats every 3 px down');
  assert.deepEqual(columns(mask.rows[0]).slice(9), columns(mask.rows[0]).slice(0, 9), 'and every 9 px (two cells) across');
  await page.context().close();

  // Denser displays: each device row shows the part of it that the dark half-lines cover.
  const densities = [
    { ratio: 2, alphas: [0, 64, 0, 64, 0, 64] },
    { ratio: 1.5, alphas: [16, 32, 48, 16, 32, 48] },
  ];
  for (const { ratio, alphas } of densities) {
    const dense = await openPage(session, { deviceScaleFactor: ratio });
    const lines = await patternOf(dense, 'scanlines', 1, alphas.length);
    assert.deepEqual(lines.size, lines.overlay.map((v) => Math.ceil(v * ratio)), 'at ' + ratio);
    assert.deepEqual(lines.rows.map((row) => row[0][3]), alphas, 'at ' + ratio);
    await dense.context().close();
  }
});

test('a result beyond the video memory is flagged in the statistics', async () => {
  const page = await openPage(session);
  await openPicture(page, session.server, pictures.noise);
  await page.selectOption('#bat-size', '128x64');
  await setOutputSize(page, 128, 64);
  const call = await convert(page, session.server);
  const stats = statisticsOf(call.outcome.value);
  assert.equal(stats.exceeded, true, 'the noise needs more than 64 KiB');
  const line = await page.$eval('#output-meta .vram-exceeded', (el) => el.textContent.replace(/\s+/g, ' ').trim());
  assert.equal(line, stats.second);
  await page.context().close();
});
