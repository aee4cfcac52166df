// Shared set-up of the page tests: one browser and one test server per test
// file, a fresh browser context per page, and small picture files.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');
const { PageServer, ROOT } = require('./server');

const CHROMIUM = process.env.TESSALINE_CHROMIUM || '/usr/bin/chromium';
const INIT_SCRIPTS = [
  fs.readFileSync(path.join(__dirname, 'transport-http.js'), 'utf8'),
  fs.readFileSync(path.join(ROOT, 'config', 'shell-interface.js'), 'utf8'),
];
const SETTINGS_KEY = 'tessaline-settings';

async function startSession() {
  const server = await new PageServer().start();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// One session for the tests of the calling file; its fields are there once
// the file's tests run.
function useSession(setUp) {
  const session = {};
  before(async () => {
    Object.assign(session, await startSession());
    if (setUp) await setUp(session);
  });
  after(async () => {
    if (session.close) await session.close();
  });
  return session;
}

// Opens the page in a new context. `storage` is written to local storage before
// the page's script first runs: an object is stored as JSON, a string as is.
// `deviceScaleFactor` is the display's pixel density (1 by default).
async function openPage(session, { storage, viewport, deviceScaleFactor } = {}) {
  session.server.reset();
  const context = await session.browser.newContext({
    viewport: viewport || { width: 1400, height: 920 },
    deviceScaleFactor: deviceScaleFactor || 1,
  });
  for (const script of INIT_SCRIPTS) await context.addInitScript(script);
  const page = await context.newPage();
  // `lines` holds every console message as its type, a space and its text.
  const log = { errors: [], warnings: [], pageErrors: [], lines: [] };
  page.on('console', (msg) => {
    log.lines.push(msg.type() + ' ' + msg.text());
    if (msg.type() === 'error') log.errors.push(msg.text());
    if (msg.type() === 'warning') log.warnings.push(msg.text());
  });
  page.on('pageerror', (err) => log.pageErrors.push(String(err && err.stack ? err.stack : err)));
  if (storage !== undefined) {
    await page.goto(session.server.url + '/__blank');
    const text = typeof storage === 'string' ? storage : JSON.stringify(storage);
    await page.evaluate(([key, value]) => localStorage.setItem(key, value), [SETTINGS_KEY, text]);
  }
  await page.goto(session.server.url + '/index.html');
  await page.waitForLoadState('load');
  page.log = log;
  return page;
}

function storedSettings(page) {
  return page.evaluate((key) => {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  }, SETTINGS_KEY);
}

// Writes a picture through the "Open image" dialog and waits until it shows.
async function openPicture(page, server, file, { expectLoad = true } = {}) {
  server.answerDialogs(file);
  await page.click('#open-image');
  await page.waitForFunction((p) => document.querySelector('#input-meta')?.textContent.includes(p), file);
  if (expectLoad) {
    await page.waitForFunction(() => {
      const img = document.querySelector('#source-image');
      return img && img.complete && img.naturalWidth > 0;
    });
  }
}

const value = (page, selector) => page.$eval(selector, (el) => el.value);
const checked = (page, selector) => page.$eval(selector, (el) => el.checked);
const hasClass = (page, selector, name) => page.$eval(selector, (el, n) => el.classList.contains(n), name);
const isDirty = (page) => hasClass(page, '#save-project', 'btn--dirty');

// Types into a field and leaves it, so that its change event fires.
async function typeInto(page, selector, typed) {
  await page.fill(selector, typed);
  await page.press(selector, 'Tab');
}

// Moves a range slider with the keyboard, as a person would: Home, then steps.
async function setSlider(page, selector, value) {
  const [min, max] = await page.$eval(selector, (el) => [Number(el.min || 0), Number(el.max || 100)]);
  await page.focus(selector);
  if (value >= max) {
    await page.keyboard.press('End');
    return;
  }
  await page.keyboard.press('Home');
  for (let v = min; v < value; v++) await page.keyboard.press('ArrowRight');
}

// Waits until a conversion has run its course and the progress layer is gone.
async function waitForConversionEnd(page) {
  await page.waitForFunction(
    () => !document.querySelector('#progress-overlay').classList.contains('is-visible'),
    null,
    { timeout: 30000 },
  );
}

// Polls a condition of the test's own side (the server's records) until it holds.
async function eventually(condition, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

// Resolves once the page has acted on what it was last given: its promise
// continuations run before the next turn of its event loop, and then a request of
// its own reaches the test server behind any message the page sent before it.
async function pageCaughtUp(page) {
  await page.evaluate(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await fetch('/__blank');
  });
}

// Resolves once the page holds the server's answer to its next message of `type`
// (of an invocation of `command`, when given) and has acted on it.
async function afterShellAnswer(page, type, command) {
  const response = await page.waitForResponse((r) => {
    if (!r.url().endsWith('/__shell/message')) return false;
    const message = JSON.parse(r.request().postData() || '{}');
    return message.type === type && (command === undefined || message.command === command);
  }, { timeout: 20000 });
  await response.finished();
  await pageCaughtUp(page);
}

// Presses "Charger projet" with `file` for its dialog and resolves once the page
// says that the project has loaded.
async function loadProject(page, server, file) {
  const line = 'log Project loaded from: ' + file;
  const before = page.log.lines.filter((l) => l === line).length;
  server.answerDialogs(file);
  await page.click('#load-project');
  if (!(await eventually(() => page.log.lines.filter((l) => l === line).length > before, 20000))) {
    throw new Error('the project did not load: ' + file + '\n' + page.log.lines.join('\n'));
  }
  await pageCaughtUp(page);
}

// The project file that "Sauver projet" would write, read from the save request
// with its dialog cancelled: the page's mask, grid and settings as they stand.
async function projectContent(page, server) {
  const count = server.invocationsOf('save_project').length;
  const answered = afterShellAnswer(page, 'invoke', 'save_project');
  server.answerDialogs(null);
  await page.click('#save-project');
  await answered;
  const { args } = server.invocationsOf('save_project')[count];
  return { ...JSON.parse(args.content), defaultPath: args.defaultPath };
}

// The tile palette map that the page holds, as a binary export sends it; its save
// dialog is cancelled.
async function exportedTilePaletteMap(page, server) {
  const count = server.invocationsOf('export_binaries').length;
  const asked = afterShellAnswer(page, 'dialog.save');
  server.answerDialogs(null);
  await page.click('#save-binaries');
  await asked;
  return server.invocationsOf('export_binaries')[count].args.tilePaletteMap;
}

// Presses "Convertir" and waits for the reply and the end of the progress
// layer; gives the server's record of the request.
async function convert(page, server) {
  const before = server.invocationsOf('run_conversion').length;
  await page.click('#run-conversion');
  const deadline = Date.now() + 30000;
  const sent = () => server.invocationsOf('run_conversion').slice(before);
  while (!(sent().length && sent()[0].outcome) && Date.now() < deadline) await page.waitForTimeout(20);
  await waitForConversionEnd(page);
  const [call] = sent();
  if (!call) throw new Error('run_conversion was not sent');
  return call;
}

// Waits until the output view shows the converted picture: its canvas is drawn
// once the preview has decoded, after the reply.
async function outputShown(page) {
  await page.waitForFunction(() => {
    const c = document.querySelector('#output-image-canvas');
    return c && c.width > 0 && c.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255;
  });
}

// The output view's RGBA pixels, as a flat list.
const outputPixels = (page) =>
  page.$eval('#output-image-canvas', (c) => Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data));

// The dither mask as the source view shows it: one value per mask pixel, 0 where
// its red is below 128 (dithered) and 255 elsewhere.
const maskValues = (page) => page.$eval('#mask-canvas', (c) => {
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const out = new Array(c.width * c.height);
  for (let i = 0; i < out.length; i++) out[i] = data[i * 4] < 128 ? 0 : 255;
  return out;
});

// The status line's text and kind while it shows, else null.
function statusLine(page) {
  return page.$eval('#status-line', (el) => (el.classList.contains('is-visible') && getComputedStyle(el).display !== 'none'
    ? { text: el.textContent, kind: ['is-ok', 'is-warning', 'is-error'].find((k) => el.classList.contains(k)) }
    : null));
}

// ---- pictures ----

function crcTable() {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
}
const CRC = crcTable();
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGBA PNG from pixel(x, y) -> [r, g, b, a].
function encodePng(width, height, pixel) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y);
      raw.set([r, g, b, a === undefined ? 255 : a], row + 1 + x * 4);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Something like a photograph: a sky gradient, a sun, hills and a textured
// field, with a black band at the top so that some tiles are empty.
function photoPixel(width, height) {
  return (x, y) => {
    const u = x / width;
    const v = y / height;
    if (v < 0.125) return [0, 0, 0];
    const dx = u - 0.72;
    const dy = v - 0.3;
    if (dx * dx + dy * dy < 0.012) return [250, 214, 90];
    const hill = 0.62 + 0.08 * Math.sin(u * 9);
    if (v > hill) {
      const t = (Math.sin(x * 1.7) * Math.cos(y * 2.3) + 1) / 2;
      return [Math.round(40 + 50 * t), Math.round(110 + 70 * t * v), Math.round(30 + 20 * u)];
    }
    return [Math.round(70 + 90 * v), Math.round(120 + 80 * v), Math.round(200 + 40 * u)];
  };
}

function writePicture(dir, name, width, height, pixel) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, encodePng(width, height, pixel));
  return file;
}

// Client coordinates of the point (x, y) in a canvas's own pixels, through its on-screen box.
function canvasPoint(page, selector, x, y) {
  return page.$eval(selector, (canvas, [px, py]) => {
    const box = canvas.getBoundingClientRect();
    return { x: box.left + px * (box.width / canvas.width), y: box.top + py * (box.height / canvas.height) };
  }, [x, y]);
}

// A page showing `file` in the source view with one of its editors switched on
// by `toggle`, the view scrolled into sight so that the pointer reaches it.
// At zoom 1 the view shows the whole picture, fitted to it: every pixel can be pointed at.
async function openPictureWithEditor(session, file, toggle) {
  const page = await openPage(session);
  await openPicture(page, session.server, file);
  await setSlider(page, '#zoom-input', 1);
  await page.click(toggle);
  await page.$eval('#input-canvas', (el) => el.scrollIntoView({ block: 'center' }));
  return page;
}

module.exports = {
  SETTINGS_KEY,
  startSession,
  useSession,
  openPage,
  value,
  checked,
  hasClass,
  isDirty,
  typeInto,
  storedSettings,
  openPicture,
  setSlider,
  waitForConversionEnd,
  convert,
  statusLine,
  eventually,
  pageCaughtUp,
  afterShellAnswer,
  loadProject,
  projectContent,
  exportedTilePaletteMap,
  outputShown,
  outputPixels,
  maskValues,
  encodePng,
  photoPixel,
  writePicture,
  canvasPoint,
  openPictureWithEditor,
};
