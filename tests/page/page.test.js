// The document, its controls and the keyboard shortcuts.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  useSession,
  openPage,
  storedSettings,
  setSlider,
  value,
  checked,
  hasClass,
  isDirty,
  typeInto,
  eventually,
  pageCaughtUp,
} = require('./helpers');

const session = useSession();

const text = (page, selector) => page.$eval(selector, (el) => el.textContent.trim());

test('the page starts with its defaults, quietly', async () => {
  const before = Date.now();
  const page = await openPage(session);
  assert.equal(await page.title(), 'Tessaline II');
  assert.equal(await page.$eval('html', (el) => el.lang), 'en');

  const defaults = {
    '#resize-method': 'lanczos',
    '#palette-count': '16',
    '#color0-mode': 'auto',
    '#dither-mode': 'none',
    '#background-color': '#000000',
    '#vram-address': '$4000',
    '#bat-size': '32x32',
    '#output-width-tiles': '32',
    '#output-height-tiles': '32',
    '#offset-x': '0',
    '#offset-y': '0',
    '#zoom-input': '2',
    '#zoom-output': '2',
    '#crt-mode': 'none',
  };
  for (const [selector, expected] of Object.entries(defaults)) {
    assert.equal(await value(page, selector), expected, selector);
  }
  for (const [selector, on] of [
    ['#transparency', true],
    ['#keep-ratio', true],
    ['#dither-mask', false],
    ['#bat-big-endian', false],
    ['#pal-big-endian', false],
    ['#tiles-big-endian', true],
  ]) {
    assert.equal(await checked(page, selector), on, selector);
  }
  const texts = {
    '#output-width-value': '32 (256 px)',
    '#output-height-value': '32 (256 px)',
    '#input-meta': 'Aucune image chargée',
    '#output-meta': 'En attente de conversion',
    '#palette-summary': '0 palette utilisée',
    '#curve-info': 'Entrée: — Sortie: —',
    '#run-conversion': 'Convertir',
    '#open-image': 'Open image',
  };
  for (const [selector, expected] of Object.entries(texts)) {
    assert.equal(await text(page, selector), expected, selector);
  }
  assert.match(await text(page, '#input-canvas'), /Chargez une image pour commencer\./);
  assert.match(await text(page, '#output-canvas'), /Le rendu final apparaîtra ici\./);
  const cards = await page.$$eval('#palettes-grid .palette-card', (els) => els.map((e) => e.textContent.trim()));
  assert.equal(cards.length, 1);
  assert.match(cards[0], /^Palette 0/);

  // The seed is the start time in milliseconds.
  const seed = Number(await value(page, '#dither-seed'));
  assert.ok(Number.isInteger(seed) && seed >= before && seed <= Date.now(), 'seed ' + seed);

  // Start-up reads and converts nothing, saves nothing and loads nothing else.
  assert.deepEqual(session.server.invocations, []);
  assert.equal(await storedSettings(page), null);
  assert.equal(await isDirty(page), false);
  assert.deepEqual(session.server.unknownRequests, []);
  assert.deepEqual(page.log.pageErrors, []);
  assert.deepEqual(page.log.errors, []);
  await page.context().close();
});

test('the output size and the offsets stay inside the BAT', async () => {
  const page = await openPage(session);
  await page.selectOption('#bat-size', '64x32');
  assert.equal(await page.$eval('#output-width-tiles', (el) => el.max), '64');
  await setSlider(page, '#output-width-tiles', 40);
  assert.equal(await text(page, '#output-width-value'), '40 (320 px)');
  assert.equal(await page.$eval('#offset-x', (el) => el.max), '24');
  await typeInto(page, '#offset-x', '10');

  await page.selectOption('#bat-size', '32x32');
  assert.equal(await value(page, '#output-width-tiles'), '32');
  assert.equal(await text(page, '#output-width-value'), '32 (256 px)');
  assert.equal(await value(page, '#offset-x'), '0');

  await page.selectOption('#bat-size', '128x64');
  assert.equal(await value(page, '#output-width-tiles'), '32', 'a larger BAT keeps the width');
  assert.equal(await page.$eval('#offset-x', (el) => el.max), '96');
  assert.equal(await page.$eval('#output-height-tiles', (el) => el.max), '64');
  await page.focus('#output-width-tiles');
  await page.keyboard.press('End');
  assert.equal(await value(page, '#output-width-tiles'), '128');
  assert.equal(await text(page, '#output-width-value'), '128 (1024 px)');
  assert.equal(await page.$eval('#offset-x', (el) => el.max), '0');

  // An offset typed above its limit is lowered as soon as it is typed.
  await page.selectOption('#bat-size', '64x64');
  await setSlider(page, '#output-height-tiles', 60);
  await typeInto(page, '#offset-y', '9');
  assert.equal(await value(page, '#offset-y'), '4');
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});

test('the seed field keeps a whole, non-negative seed', async () => {
  const page = await openPage(session);
  const cases = [
    ['-42', '42'],
    ['12.7', '12'],
    ['', '0'],
    ['9007199254740991', '0'],
    ['9007199254740992', '1'],
    ['1234567', '1234567'],
  ];
  for (const [typed, shown] of cases) {
    await typeInto(page, '#dither-seed', typed);
    assert.equal(await value(page, '#dither-seed'), shown, 'typed ' + JSON.stringify(typed));
  }

  const seeds = new Set();
  for (let i = 0; i < 5; i++) {
    await page.click('#randomize-seed');
    const seed = Number(await value(page, '#dither-seed'));
    assert.ok(Number.isInteger(seed) && seed >= 0 && seed <= 2 ** 31, 'random seed ' + seed);
    seeds.add(seed);
  }
  assert.ok(seeds.size > 1, 'the random seed changes');
  // Neither way of setting the seed stores settings or marks the project.
  assert.equal(await storedSettings(page), null);
  assert.equal(await isDirty(page), false);
  await page.context().close();
});

test('the About box opens from its button and closes only from its button or backdrop', async () => {
  const page = await openPage(session);
  const visible = () => hasClass(page, '#about-modal', 'is-visible');
  assert.equal(await visible(), false);
  await page.click('#about-btn');
  assert.equal(await visible(), true);
  assert.equal(await page.$eval('.about-version, #about-version', (el) => el.textContent.trim()), '0.1.6');
  await page.click('.about-version, #about-version');
  assert.equal(await visible(), true, 'a click inside the box keeps it');
  await page.keyboard.press('Escape');
  assert.equal(await visible(), true, 'no key closes it');
  await page.mouse.click(5, 5);
  assert.equal(await visible(), false, 'the backdrop closes it');
  await page.click('#about-btn');
  // The maker's link opens outside the window, through the shell.
  const pagesBefore = page.context().pages().length;
  await page.click('#about-modal a[href]');
  assert.ok(await eventually(() => session.server.openedUrls.length > 0), 'the link went to the shell');
  assert.equal(session.server.openedUrls.length, 1);
  assert.match(session.server.openedUrls[0], /^https?:\/\//);
  assert.equal(page.context().pages().length, pagesBefore, 'no window of its own');
  assert.equal(new URL(page.url()).pathname, '/index.html');
  await page.click('#about-close');
  assert.equal(await visible(), false);
  await page.context().close();
});

test('the background color sets color 0 in both modes', async () => {
  const page = await openPage(session);
  const preview = () =>
    page.$eval('#color0-preview', (el) => ({
      shown: el.classList.contains('is-visible'),
      color: getComputedStyle(el).backgroundColor,
      title: el.title,
    }));
  assert.deepEqual(await preview(), { shown: true, color: 'rgb(0, 0, 0)', title: 'Couleur 0 auto: #000000' });

  await page.fill('#background-color', '#3366cc');
  assert.equal((await preview()).color, 'rgb(51, 102, 204)');
  let stored = await storedSettings(page);
  assert.equal(stored.backgroundColor, '#3366cc');
  assert.equal(stored.fixedColor0, '#3366CC');
  assert.equal(await isDirty(page), true);

  await page.selectOption('#color0-mode', 'fixed');
  assert.equal((await preview()).title, 'Couleur 0 fixée: #3366CC');
  await page.fill('#background-color', '#ff8800');
  assert.equal((await preview()).color, 'rgb(255, 136, 0)');
  stored = await storedSettings(page);
  assert.equal(stored.color0Mode, 'fixed');
  assert.equal(stored.fixedColor0, '#FF8800');
  await page.context().close();
});

test('the byte-order reset restores BAT and Pal off, Tiles on', async () => {
  const page = await openPage(session);
  await page.click('#bat-big-endian');
  await page.click('#pal-big-endian');
  await page.click('#tiles-big-endian');
  await page.click('#endian-reset');
  assert.deepEqual(
    [await checked(page, '#bat-big-endian'), await checked(page, '#pal-big-endian'), await checked(page, '#tiles-big-endian')],
    [false, false, true],
  );
  const stored = await storedSettings(page);
  assert.deepEqual([stored.batBigEndian, stored.palBigEndian, stored.tilesBigEndian], [false, false, true]);
  await page.context().close();
});

test('project shortcuts act outside fields only', async () => {
  const page = await openPage(session);
  // Records whether the page suppressed the browser's own action for each key.
  await page.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));
  });
  const calls = (command) => session.server.invocationsOf(command).length;
  // A pressed key has reached the page's listeners when press() resolves.
  const settle = () => pageCaughtUp(page);

  await page.focus('#vram-address');
  await page.keyboard.press('Control+s');
  await settle();
  assert.equal(calls('save_project'), 0, 'Ctrl+S in a field');

  await page.focus('#open-image');
  await page.keyboard.press('Control+s');
  assert.ok(await eventually(() => calls('save_project') === 1), 'Ctrl+S on a button');

  await page.$eval(':focus', (el) => el.blur());
  await page.keyboard.press('Control+Shift+S');
  assert.ok(await eventually(() => calls('save_project') === 2), 'Ctrl+Shift+S on the page');

  await page.keyboard.press('Control+o');
  await settle();
  assert.equal(calls('load_project'), 0, 'Ctrl+O without Shift');
  await page.keyboard.press('Control+Shift+O');
  assert.ok(await eventually(() => calls('load_project') === 1), 'Ctrl+Shift+O');

  const keys = await page.evaluate(() => window.__keys);
  const prevented = keys.filter(([, p]) => p).map(([k]) => k.toLowerCase());
  assert.deepEqual(prevented, ['s', 's', 'o'], JSON.stringify(keys));
  // Every dialog was cancelled: the project stays as it was.
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
