// Tessaline II page: one state record and plain functions over it.
// The native side is reached only through the global `shell` object that the
// program installs before this script runs.
//
// Contents: the sections in file order, each under a banner of its name.
//
// State and settings
//   Constants and state                     the page's constants and its one record, `state`
//   Small helpers                           $, number parsing and rounding, colour texts, element, errorText
//   Status line                             how the last action ended: showStatus, refuseAction, reportFailure
//   Unsaved-changes flag                    markProjectDirty, clearProjectDirty
//   Stored settings                         the SETTINGS table and its kinds: saving, loading, restoring
//   Output size, offsets and BAT size       updateSizeConstraints and the size sliders
//   Seed                                    the dither seed read from its field, shown, drawn at random
//   Colour 0                                colour 0 from the background colour, a palette swatch or its picker
//   About modal and byte orders             the About box; the byte-order reset
// Viewers
//   Source picture                          opening a picture, showing it, saying why one is not shown
//   Zoom and pan                            applyZoom and the views' drags and wheel
//   Viewer height and split                 the viewer band's height handle and splitter
//   CRT simulation                          the output view's CRT patterns and blur
//   Level histogram                         the output's histogram of 3-bit levels
//   Palette cards                           the palettes band's cards and swatches, highlighted on hover
//   Tile hover, tooltip and VRAM address    the tile under the pointer, its palette and VRAM address
// Editors
//   Editor history                          undo, redo and their keys, shared by the painting editors
//   Tone curve                              the curve editor and its lookup table
//   Dither-mask editor                      the mask canvas, its tools, its snapshots kept as runs
//   Palette-groups editor                   the grid of palette groups over the source picture
//   Tile pixel editor                       retouching output tiles, moving a tile to another palette
//   Editors' contributions to a conversion  getMaskBytes, getPaletteGroupConstraints
// Conversion
//   Conversion                              runConversion, the progress layer, the result and its statistics
// Project
//   Project file                            projectText, saveProject, loadProject and what a load restores
// Exports
//   Exports                                 the assembler text, the binaries, the HTML report
// Wiring
//   Keyboard shortcuts                      the one key-down dispatch
//   Wiring and start-up                     bindActions and startPage
//
// As the script loads, only the constants and `state` are evaluated and startPage
// is set to run once the document has been parsed: a constant's value may read
// only what stands above it, while any function may call any other.
'use strict';

// ---------------------------------------------------------------------------
// Constants and state
// ---------------------------------------------------------------------------

const SETTINGS_KEY = 'tessaline-settings';
const PROJECT_VERSION = 1;
const SEED_MODULUS = 9007199254740991; // 2^53 - 1
const VRAM_CAPACITY = 65536;
const DEFAULT_VRAM_BASE = 0x4000;
const DEFAULT_PROGRESS_TEXT = 'Conversion en cours...';
// Snapshots each painting editor keeps for undo.
const MAX_HISTORY = 50;

const PALETTE_GROUP_COLORS = [
  '#FF6B6B', '#4ECDC4', '#45B7D1', '#96CEB4', '#FFEAA7', '#DDA0DD', '#98D8C8', '#F7DC6F',
  '#BB8FCE', '#85C1E9', '#F8B500', '#58D68D', '#EC7063', '#5DADE2', '#AF7AC5', '#45B39D',
];

const CURVE_LEVELS = [0, 32, 64, 96, 128, 160, 192, 224, 255];

function identityCurvePoints() {
  return CURVE_LEVELS.map(function (v) { return { x: v, y: v }; });
}

function newDragState() {
  return { x: 0, y: 0, isDragging: false, lastX: 0, lastY: 0 };
}

const state = {
  inputImage: null,
  outputImageBase64: null,
  originalImageData: null,
  palettes: [],
  tilePaletteMap: [],
  emptyTiles: [],
  tileToUnique: [],
  // The output size in pixels of the result shown; none before the first.
  outputWidth: null,
  outputHeight: null,
  fixedColor0: '#000000',
  isConverting: false,
  hoveredTile: null,
  hoveredTileIndex: null,
  tileStats: { total: 0, unique: 0, duplicates: 0, tilesBytes: 0, batBytes: 0 },
  drag: { input: newDragState(), output: newDragState() },
  mask: {
    canvas: null,
    ctx: null,
    width: 0,
    height: 0,
    isEditing: false,
    isDrawing: false,
    tool: 'brush',
    brushSize: 20,
    shapeStart: null,
    previewCanvas: null,
    shapeFillMode: 'black',
    polygonPoints: [],
    history: [],
    historyIndex: -1,
    maxHistory: MAX_HISTORY,
    bytes: null,  // the last snapshot's bytes for a conversion (getMaskBytes)
    // The document's and the source view's handlers for the mask are bound (setupMaskDrawing).
    pageHandlersBound: false,
    // Runs of one band under way, reused from band to band (encodeMaskBand).
    runScratch: { values: new Uint32Array(0), counts: new Uint32Array(0) },
  },
  curvePoints: identityCurvePoints(),
  curveSelectedPoint: null,
  curveDragging: false,
  tileEditor: {
    isEditing: false,
    isDrawing: false,
    tool: 'brush',
    selectedColor: null,
    activePaletteIndex: null,
    lockedTiles: [],
    history: [],
    historyIndex: -1,
    maxHistory: MAX_HISTORY,
    lastPixel: null,
    contextMenuTileIndex: null,
  },
  paletteGroups: {
    canvas: null,
    ctx: null,
    isEditing: false,
    isDrawing: false,
    tool: 'brush',
    brushSize: 1,
    selectedGroup: 0,
    gridWidth: 0,
    gridHeight: 0,
    virtualTileWidth: 0,
    virtualTileHeight: 0,
    assignments: [],
    history: [],
    historyIndex: -1,
    maxHistory: MAX_HISTORY,
  },
  projectDirty: false,
  projectPath: null,
  isLoadingProject: false,
  seed: Date.now() % SEED_MODULUS,
  // The page's own bookkeeping, which no saved text or request holds.
  statusTimer: null,  // fades a success off the status line
  color0Picker: null,  // the colour-0 swatch's temporary colour control
  tileHoverBound: false,  // the output view's hover is bound (setupTileHover)
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

// An optional sign and the leading digits, as a decimal integer; NaN when none.
function parseDecimalInt(text) {
  return parseInt(String(text), 10);
}

// Rounds to the nearest whole number, halves up.
function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

function formatOneDecimal(value) {
  return (roundHalfUp(value * 10) / 10).toFixed(1);
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function isColorText(text) {
  return typeof text === 'string' && /^#[0-9a-fA-F]{6}$/.test(text);
}

// The 3-bit level of each channel, for the swatches' tooltips; the engine's twin
// is level3_index in core/engine/colour_text.*.
function hexToRGB333(hex) {
  const text = String(hex);
  const level = function (start) {
    return Math.round(parseInt(text.slice(start, start + 2), 16) / 255 * 7);
  };
  return { r: level(1), g: level(3), b: level(5) };
}

function sizeLabel(tiles) {
  return tiles + ' (' + Number(tiles) * 8 + ' px)';
}

function nextAnimationFrame() {
  return new Promise(function (resolve) { requestAnimationFrame(function () { resolve(); }); });
}

function errorText(err) {
  return err && err.message ? err.message : String(err);
}

function element(tag, className, id) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (id) node.id = id;
  return node;
}

// ---------------------------------------------------------------------------
// Status line
// ---------------------------------------------------------------------------
// How the user's last action ended, over the top of the output view where the
// progress shows: the console is not seen in the program's window. A refusal or
// a failure stays until the next action or a click on it, and is scrolled into
// sight; a success fades.

const STATUS_SUCCESS_MS = 8000;

function showStatus(kind, text) {
  const line = $('status-line');
  if (!line) return;
  clearTimeout(state.statusTimer);
  line.textContent = text;
  line.classList.remove('is-ok', 'is-warning', 'is-error');
  line.classList.add('is-visible', 'is-' + kind);
  if (kind === 'ok') state.statusTimer = setTimeout(clearStatus, STATUS_SUCCESS_MS);
  else line.scrollIntoView({ block: 'nearest' });
}

function clearStatus() {
  clearTimeout(state.statusTimer);
  const line = $('status-line');
  if (!line) return;
  line.classList.remove('is-visible', 'is-ok', 'is-warning', 'is-error');
  line.textContent = '';
}

// A refused action: the console warning and the same words on the status line.
function refuseAction(text) {
  console.warn(text);
  showStatus('warning', text);
}

// A failed command: the console error and the same heading and reason on the status line.
function reportFailure(heading, err) {
  const reason = errorText(err);
  console.error(heading, reason);
  showStatus('error', heading + ' ' + reason);
}

// ---------------------------------------------------------------------------
// Unsaved-changes flag
// ---------------------------------------------------------------------------

function markProjectDirty() {
  if (state.isLoadingProject || state.projectDirty) return;
  state.projectDirty = true;
  const button = $('save-project');
  if (button) button.classList.add('btn--dirty');
}

function clearProjectDirty() {
  state.projectDirty = false;
  const button = $('save-project');
  if (button) button.classList.remove('btn--dirty');
}

// ---------------------------------------------------------------------------
// Stored settings
// ---------------------------------------------------------------------------

// Every setting, one row each, in the key order of the stored record, which the
// project file's settings follow too. `key` names it in both, `control` is its
// element, `kind` says how it is read and restored (below), `stored` and `project`
// whether the stored record and the project file hold it, `onChange` whether a
// change of its control stores the settings (every control's does, so that a
// change outlives a page that is lost before it closes), and `restore` is its place
// in a restore, where the BAT size comes before the output size so that the
// sliders can reach it.
const SETTINGS = [
  { key: 'resizeMethod',      control: 'resize-method',       kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 1 },
  { key: 'paletteCount',      control: 'palette-count',       kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 2 },
  { key: 'color0Mode',        control: 'color0-mode',         kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 3 },
  { key: 'ditherMode',        control: 'dither-mode',         kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 4 },
  { key: 'ditherSeed',        control: 'dither-seed',         kind: 'seed',         stored: false, project: true,  onChange: false, restore: 5 },
  { key: 'backgroundColor',   control: 'background-color',    kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 6 },
  { key: 'transparency',      control: 'transparency',        kind: 'boolean',      stored: true,  project: true,  onChange: true,  restore: 7 },
  { key: 'keepRatio',         control: 'keep-ratio',          kind: 'boolean',      stored: true,  project: true,  onChange: true,  restore: 8 },
  { key: 'ditherMask',        control: 'dither-mask',         kind: 'boolean',      stored: true,  project: true,  onChange: true,  restore: 9 },
  { key: 'vramAddress',       control: 'vram-address',        kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 10 },
  { key: 'zoomInput',         control: 'zoom-input',          kind: 'text',         stored: true,  project: false, onChange: true,  restore: 11 },
  { key: 'zoomOutput',        control: 'zoom-output',         kind: 'text',         stored: true,  project: false, onChange: true,  restore: 12 },
  { key: 'crtMode',           control: 'crt-mode',            kind: 'text',         stored: true,  project: false, onChange: true,  restore: 13 },
  { key: 'outputWidthTiles',  control: 'output-width-tiles',  kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 15 },
  { key: 'outputHeightTiles', control: 'output-height-tiles', kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 16 },
  { key: 'batSize',           control: 'bat-size',            kind: 'batSize',      stored: true,  project: true,  onChange: true,  restore: 14 },
  { key: 'offsetX',           control: 'offset-x',            kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 17 },
  { key: 'offsetY',           control: 'offset-y',            kind: 'text',         stored: true,  project: true,  onChange: true,  restore: 18 },
  { key: 'viewerHeight',      control: null,                  kind: 'viewerHeight', stored: true,  project: false, onChange: false, restore: 19 },
  { key: 'viewerSplit',       control: null,                  kind: 'viewerSplit',  stored: true,  project: false, onChange: false, restore: 20 },
  { key: 'curvePoints',       control: null,                  kind: 'curve',        stored: true,  project: false, onChange: false, restore: 21 },
  { key: 'fixedColor0',       control: null,                  kind: 'color0',       stored: true,  project: false, onChange: false, restore: 22 },
  { key: 'batBigEndian',      control: 'bat-big-endian',      kind: 'boolean',      stored: true,  project: true,  onChange: true,  restore: 23 },
  { key: 'palBigEndian',      control: 'pal-big-endian',      kind: 'boolean',      stored: true,  project: true,  onChange: true,  restore: 24 },
  { key: 'tilesBigEndian',    control: 'tiles-big-endian',    kind: 'boolean',      stored: true,  project: true,  onChange: true,  restore: 25 },
];

// How each kind of setting is read for saving and put back from a saved value.
// Restoring never raises the controls' events, so it stores nothing.
const SETTING_KINDS = {
  text: {
    read: function (row) { return $(row.control).value; },
    restore: function (row, saved) { restoreText(row.control, saved); },
  },
  boolean: {
    read: function (row) { return $(row.control).checked; },
    restore: function (row, saved) { restoreBoolean(row.control, saved); },
  },
  batSize: {
    read: function (row) { return $(row.control).value; },
    restore: function (row, saved) {
      restoreText(row.control, saved);
      updateSizeConstraints();
    },
  },
  seed: {
    read: function () { return String(state.seed); },
    restore: function (row, saved) {
      if (saved === undefined || saved === null || saved === '') return;
      state.seed = seedFromText(saved);
      showSeed();
    },
  },
  viewerHeight: {
    read: function () { return readViewerHeight(); },
    restore: function (row, saved) {
      if (typeof saved === 'number' && saved > 0) applyViewerHeight(saved);
    },
  },
  viewerSplit: {
    read: function () { return readViewerSplit(); },
    restore: function (row, saved) {
      if (typeof saved === 'number' && saved > 0 && saved < 100) applyViewerSplit(saved);
    },
  },
  curve: {
    read: function () { return state.curvePoints; },
    restore: function (row, saved) {
      if (isValidCurve(saved)) {
        state.curvePoints = saved.map(function (p) { return { x: p.x, y: p.y }; });
      } else if (Array.isArray(saved)) {
        console.warn('Courbe enregistrée ignorée: neuf points croissants attendus.');
      }
    },
  },
  color0: {
    read: function () { return state.fixedColor0; },
    restore: function (row, saved) {
      if (isColorText(saved)) state.fixedColor0 = saved.toUpperCase();
    },
  },
};

function settingsOf(place) {
  return SETTINGS.filter(function (row) { return row[place]; });
}

// The record of the settings that `place` ("stored" or "project") holds, in table order.
function settingsRecord(place) {
  const record = {};
  settingsOf(place).forEach(function (row) { record[row.key] = SETTING_KINDS[row.kind].read(row); });
  return record;
}

// Puts back what a saved record holds for `place`, in restore order; the size
// limits and labels then follow the restored sizes.
function restoreSettings(place, record) {
  settingsOf(place).sort(function (a, b) { return a.restore - b.restore; }).forEach(function (row) {
    SETTING_KINDS[row.kind].restore(row, record[row.key]);
  });
  updateSizeConstraints();
}

function saveSettings() {
  markProjectDirty();
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(settingsRecord('stored')));
  } catch (err) {
    console.warn('Impossible de sauvegarder les réglages:', err);
  }
}

// Puts a stored text into a control only when the control can hold it, so an
// odd stored value leaves the document's default in place.
function restoreText(id, text) {
  const control = $(id);
  if (!control || text === undefined || text === null || text === '') return;
  const value = String(text);
  if (control.tagName === 'SELECT') {
    if (Array.from(control.options).some(function (o) { return o.value === value; })) control.value = value;
  } else if (control.type === 'color') {
    if (isColorText(value)) control.value = value.toLowerCase();
  } else if (control.type === 'range' || control.type === 'number') {
    if (value.trim() !== '' && Number.isFinite(Number(value))) control.value = value;
  } else {
    control.value = value;
  }
}

function restoreBoolean(id, flag) {
  const control = $(id);
  if (control && typeof flag === 'boolean') control.checked = flag;
}

function loadSettings() {
  let stored;
  try {
    const text = localStorage.getItem(SETTINGS_KEY);
    if (text === null) return;
    stored = JSON.parse(text);
  } catch (err) {
    console.warn('Impossible de charger les réglages:', err);
    return;
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return;
  restoreSettings('stored', stored);
}

function setupSettingsAutoSave() {
  settingsOf('onChange').forEach(function (row) {
    const control = $(row.control);
    if (!control) return;
    control.addEventListener('input', saveSettings);
    control.addEventListener('change', saveSettings);
  });
  const curve = $('curve-canvas');
  if (curve) curve.addEventListener('mouseup', saveSettings);
  window.addEventListener('beforeunload', saveSettings);
}

// ---------------------------------------------------------------------------
// Output size, offsets and BAT size
// ---------------------------------------------------------------------------

function updateSizeConstraints() {
  const batSize = $('bat-size');
  const widthSlider = $('output-width-tiles');
  const heightSlider = $('output-height-tiles');
  const offsetX = $('offset-x');
  const offsetY = $('offset-y');
  if (!batSize || !widthSlider || !heightSlider || !offsetX || !offsetY) return;

  const parts = batSize.value.split('x');
  const batWidth = parseDecimalInt(parts[0]);
  const batHeight = parseDecimalInt(parts[1]);
  widthSlider.max = String(batWidth);
  heightSlider.max = String(batHeight);

  let width = parseDecimalInt(widthSlider.value);
  let height = parseDecimalInt(heightSlider.value);
  if (width > batWidth) { width = batWidth; widthSlider.value = String(width); }
  if (height > batHeight) { height = batHeight; heightSlider.value = String(height); }

  $('output-width-value').textContent = sizeLabel(width);
  $('output-height-value').textContent = sizeLabel(height);

  const maxX = batWidth - width;
  const maxY = batHeight - height;
  offsetX.max = String(maxX);
  offsetY.max = String(maxY);
  if (parseDecimalInt(offsetX.value) > maxX) offsetX.value = String(maxX);
  if (parseDecimalInt(offsetY.value) > maxY) offsetY.value = String(maxY);

  if (state.inputImage) initPaletteGroupsCanvas();
}

function onSizeSliderInput(slider, labelId) {
  $(labelId).textContent = sizeLabel(parseDecimalInt(slider.value));
  updateSizeConstraints();
}

// ---------------------------------------------------------------------------
// Seed
// ---------------------------------------------------------------------------

// The digits are taken fifteen at a time, so that no number grows with the
// text: a project file may hold any number of them.
function seedFromText(text) {
  const match = /^\s*[+-]?(\d+)/.exec(String(text));
  if (!match) return 0;
  const digits = match[1];
  const modulus = BigInt(SEED_MODULUS);
  let seed = 0n;
  for (let at = 0; at < digits.length; at += 15) {
    const part = digits.slice(at, at + 15);
    seed = (seed * 10n ** BigInt(part.length) + BigInt(part)) % modulus;
  }
  return Number(seed);
}

function showSeed() {
  const field = $('dither-seed');
  if (field) field.value = String(state.seed);
}

function onSeedFieldChange() {
  state.seed = seedFromText($('dither-seed').value);
  showSeed();
}

function randomizeSeed() {
  const mixed = (Date.now() | 0) ^ (Math.floor(Math.random() * 1000000) | 0);
  state.seed = Math.abs(mixed) % SEED_MODULUS;
  showSeed();
}

// ---------------------------------------------------------------------------
// Colour 0
// ---------------------------------------------------------------------------

function rgbToHex(text) {
  const value = String(text);
  if (value.startsWith('#')) return value;
  const match = /^rgb\((\d+),\s*(\d+),\s*(\d+)\)$/.exec(value);
  if (!match) return value;
  const hex = function (n) { return Number(n).toString(16).toUpperCase().padStart(2, '0'); };
  return '#' + hex(match[1]) + hex(match[2]) + hex(match[3]);
}

function markSelectedSwatches(color) {
  const upper = String(color).toUpperCase();
  document.querySelectorAll('.palette-swatch').forEach(function (swatch) {
    const shown = swatch.style.backgroundColor;
    swatch.classList.toggle('is-selected', shown === color || rgbToHex(shown) === upper);
  });
}

function onBackgroundColorInput() {
  state.fixedColor0 = $('background-color').value.toUpperCase();
  const preview = $('color0-preview');
  if (preview) preview.style.backgroundColor = state.fixedColor0;
  markSelectedSwatches(state.fixedColor0);
}

function selectColor0(color) {
  const upper = String(color).toUpperCase();
  $('color0-mode').value = 'fixed';
  state.fixedColor0 = upper;
  $('background-color').value = upper.toLowerCase();
  const preview = $('color0-preview');
  preview.style.backgroundColor = upper;
  preview.classList.add('is-visible');
  preview.title = 'Couleur 0 fixée: ' + upper;
  markSelectedSwatches(upper);
  saveSettings();
}

function updateColor0Preview() {
  const mode = $('color0-mode');
  const preview = $('color0-preview');
  if (!mode || !preview) return;
  preview.classList.add('is-visible');
  if (mode.value === 'fixed') {
    preview.style.backgroundColor = state.fixedColor0;
    preview.title = 'Couleur 0 fixée: ' + state.fixedColor0;
    return;
  }
  const background = $('background-color');
  const color = background ? background.value : '#000000';
  preview.style.backgroundColor = color;
  preview.title = 'Couleur 0 auto: ' + color;
  state.fixedColor0 = color.toUpperCase();
}

// A temporary colour control opened from the swatch; removed once the choice is committed.
function openColor0Picker() {
  if (state.color0Picker) state.color0Picker.remove();
  const picker = document.createElement('input');
  picker.type = 'color';
  picker.className = 'color0-picker';
  picker.value = state.fixedColor0.toLowerCase();
  picker.addEventListener('input', function () { selectColor0(picker.value); });
  picker.addEventListener('change', function () {
    picker.remove();
    if (state.color0Picker === picker) state.color0Picker = null;
  });
  state.color0Picker = picker;
  document.body.appendChild(picker);
  openColorControl(picker);
}

// The program's webview opens its chooser for showPicker() and ignores click() on a
// colour control that it does not show; other engines may refuse showPicker().
function openColorControl(control) {
  if (typeof control.showPicker === 'function') {
    try {
      control.showPicker();
      return;
    } catch (err) {
      // Opened the older way below.
    }
  }
  control.click();
}

// ---------------------------------------------------------------------------
// About modal and byte orders
// ---------------------------------------------------------------------------

function openAbout() {
  $('about-modal').classList.add('is-visible');
}

function closeAbout() {
  $('about-modal').classList.remove('is-visible');
}

function resetByteOrder() {
  $('bat-big-endian').checked = false;
  $('pal-big-endian').checked = false;
  $('tiles-big-endian').checked = true;
  saveSettings();
}

// ---------------------------------------------------------------------------
// Source picture
// ---------------------------------------------------------------------------

async function openImage() {
  let path;
  try {
    path = await shell.invoke('open_image', {});
  } catch (err) {
    reportFailure("Erreur d'ouverture de l'image:", err);
    return;
  }
  if (!path) return;
  // What the status line says belongs to the previous picture.
  clearStatus();
  markProjectDirty();
  clearStatus();
  // A picture the page cannot show still goes to the conversion by its path.
  showSourcePicture(path).catch(function () { explainUnshownPicture(path); });
}

// Why the picture at `path` is not shown: the local-file scheme answers a refused
// picture with the reason, which the page asks for again once the picture has
// failed; a picture it serves but the webview cannot decode is not read again.
async function unshownPictureReason(path) {
  const abort = new AbortController();
  let response;
  try {
    response = await fetch(shell.localFileUrl(path), { signal: abort.signal });
  } catch (err) {
    return { refused: 'unreadable' };
  }
  if (response.ok) {
    abort.abort();
    return { refused: 'undecodable' };
  }
  try {
    return await response.json();
  } catch (err) {
    return { refused: 'unreadable' };
  }
}

function formatCount(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, '\u00a0');
}

// The status line's words for a source picture that is not shown.
function unshownPictureText(reason) {
  const without = ' Le masque de dithering et les groupes de palettes ne sont pas disponibles pour cette image';
  if (reason.refused === 'too-large') {
    return 'Image trop grande pour être affichée ici (' + reason.width + ' × ' + reason.height +
      ' pixels, au plus ' + formatCount(reason.limit) + ' pixels).' + without +
      '\u00a0; «\u00a0Convertir\u00a0» la convertit quand même.';
  }
  if (reason.refused === 'not-a-picture') {
    return "Ce fichier n'est pas une image du type que son nom indique et ne peut pas être affiché (" +
      reason.reason + ').' + without + '.';
  }
  if (reason.refused === 'oversized-file') {
    return 'Ce fichier est bien plus gros que son image et ne peut pas être affiché ici (' + reason.reason + ').' +
      without + '.';
  }
  if (reason.refused === 'undecodable') return 'Cette image ne peut pas être décodée pour être affichée ici.' + without + '.';
  return 'Ce fichier ne peut pas être lu pour être affiché ici.' + without + '.';
}

async function explainUnshownPicture(path) {
  const reason = await unshownPictureReason(path);
  // Another picture may have been chosen meanwhile.
  if (state.inputImage !== path) return;
  refuseAction(unshownPictureText(reason));
}

// Shows the picture at `path` in the source view (also for a project load);
// resolves once it has loaded, rejects when it cannot be shown.
function showSourcePicture(path) {
  return placeSourcePicture(path, sourcePictureElement(path));
}

// The source picture's element, loading from the local-file URL of `path`.
function sourcePictureElement(path) {
  const picture = element('img', 'viewer__image', 'source-image');
  picture.alt = 'source';
  picture.draggable = false;
  picture.src = shell.localFileUrl(path);
  return picture;
}

// Resolves with the picture once it has loaded (at once when it already has),
// rejects when it cannot be shown.
function pictureLoaded(picture, what) {
  return new Promise(function (resolve, reject) {
    const settle = function () {
      if (picture.naturalWidth > 0) resolve(picture);
      else reject(new Error('cannot show ' + what));
    };
    if (picture.complete) {
      settle();
      return;
    }
    picture.addEventListener('load', settle, { once: true });
    picture.addEventListener('error', settle, { once: true });
  });
}

// Puts a picture element, loaded or still loading, into the source view; its
// editors follow once it has loaded.
function placeSourcePicture(path, picture) {
  detachSourceEditors();
  state.inputImage = path;
  $('input-meta').textContent = path;

  const view = $('input-canvas');
  const stage = element('div', 'viewer__stage');
  const wrapper = element('div', 'viewer__image-wrapper');
  wrapper.append(picture, element('canvas', 'mask-canvas', 'mask-canvas'));
  stage.appendChild(wrapper);
  view.replaceChildren(stage, element('div', 'brush-cursor', 'brush-cursor'));
  // Before the promise settles, so that a project's restore finds the new mask and grid.
  const loaded = pictureLoaded(picture, path).then(function () {
    // The style sheet fits the picture to the view by this ratio, small ones included.
    picture.style.setProperty('--picture-ratio', String(picture.naturalWidth / picture.naturalHeight));
    attachSourceEditors(picture);
    return picture;
  });
  applyZoom('input');
  return loaded;
}

// ---------------------------------------------------------------------------
// Zoom and pan
// ---------------------------------------------------------------------------

const VIEWS = {
  input: { slider: 'zoom-input', view: 'input-canvas' },
  output: { slider: 'zoom-output', view: 'output-canvas' },
};

function applyZoom(view) {
  const names = VIEWS[view];
  const slider = $(names.slider);
  const viewElement = $(names.view);
  const stage = viewElement ? viewElement.querySelector('.viewer__stage') : null;
  if (!slider || !stage) return;
  const pan = state.drag[view];
  stage.style.transform = 'translate(' + pan.x + 'px, ' + pan.y + 'px) scale(' + slider.value + ')';
  // The tile highlight keeps its frame thin at every zoom by this factor.
  stage.style.setProperty('--zoom', slider.value);
}

// A drag's release may never reach the page: the webview's menu or another window
// takes it, or the window loses the pointer. Such a drag ends on the context menu
// and when the window loses focus; its handler for moves also ends it at a move made
// with no button held. `bind` adds (or removes) the listeners on the window.
function whenReleaseIsLost(bind, end) {
  bind('contextmenu', end, true);
  bind('blur', end);
}

// While an editor paints on a view, a plain press belongs to the editor; Shift still pans.
function viewEditorOn(view) {
  if (view === 'input') return state.mask.isEditing || state.paletteGroups.isEditing;
  return state.tileEditor.isEditing;
}

function setupDrag(view) {
  const names = VIEWS[view];
  const element = $(names.view);
  if (!element) return;
  const pan = state.drag[view];

  element.addEventListener('selectstart', function (event) { event.preventDefault(); });

  element.addEventListener('mousedown', function (event) {
    if (viewEditorOn(view) && !event.shiftKey) return;
    event.preventDefault();
    pan.isDragging = true;
    pan.lastX = event.clientX;
    pan.lastY = event.clientY;
    element.classList.add('is-dragging');
  });

  const endPan = function () {
    if (!pan.isDragging) return;
    pan.isDragging = false;
    element.classList.remove('is-dragging');
  };
  window.addEventListener('mouseup', endPan);
  whenReleaseIsLost(window.addEventListener.bind(window), endPan);

  window.addEventListener('mousemove', function (event) {
    if (!pan.isDragging) return;
    if (event.buttons === 0) {
      endPan();
      return;
    }
    pan.x += event.clientX - pan.lastX;
    pan.y += event.clientY - pan.lastY;
    pan.lastX = event.clientX;
    pan.lastY = event.clientY;
    applyZoom(view);
  });

  element.addEventListener('wheel', function (event) {
    event.preventDefault();
    const slider = $(names.slider);
    if (!slider) return;
    const current = parseDecimalInt(slider.value);
    const next = clamp(event.deltaY > 0 ? current - 1 : current + 1, 1, 8);
    if (next === current) return;
    slider.value = String(next);
    applyZoom(view);
    saveSettings();
  }, { passive: false });
}

// ---------------------------------------------------------------------------
// Viewer height and split
// ---------------------------------------------------------------------------

function viewerBand() {
  return document.querySelector('.viewer');
}

function applyViewerHeight(height) {
  const viewer = viewerBand();
  if (!viewer || !height) return;
  viewer.style.setProperty('--viewer-height', height + 'px');
}

function applyViewerSplit(left) {
  const viewer = viewerBand();
  if (!viewer || !left) return;
  viewer.style.setProperty('--viewer-split', left + 'fr');
  viewer.style.setProperty('--viewer-split-right', (100 - left) + 'fr');
}

function viewerProperty(name) {
  const viewer = document.querySelector('.viewer');
  return viewer ? getComputedStyle(viewer).getPropertyValue(name) : '';
}

function readViewerHeight() {
  const value = parseInt(viewerProperty('--viewer-height'), 10);
  return Number.isFinite(value) ? value : 500;
}

function readViewerSplit() {
  const value = parseFloat(viewerProperty('--viewer-split'));
  return Number.isFinite(value) ? value : 50;
}

// Shared frame of the two layout drags: page-wide cursor, no selection, save at the end.
function startLayoutDrag(cursor, onMove, onEnd) {
  document.body.style.cursor = cursor;
  document.body.style.userSelect = 'none';
  const move = function (event) {
    if (event.buttons === 0) up();
    else onMove(event);
  };
  const up = function () {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
    whenReleaseIsLost(window.removeEventListener.bind(window), up);
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
    onEnd();
    saveSettings();
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
  whenReleaseIsLost(window.addEventListener.bind(window), up);
}

function setupViewerResize() {
  const handle = $('viewer-resize-handle');
  const viewer = viewerBand();
  if (!handle || !viewer) return;
  handle.addEventListener('mousedown', function (event) {
    event.preventDefault();
    const startY = event.clientY;
    const startHeight = viewer.getBoundingClientRect().height;
    handle.classList.add('is-dragging');
    handle.classList.remove('is-at-limit');
    startLayoutDrag('ns-resize', function (move) {
      const raw = startHeight + (move.clientY - startY);
      handle.classList.toggle('is-at-limit', raw <= 450 || raw >= 1200);
      viewer.style.setProperty('--viewer-height', clamp(raw, 450, 1200) + 'px');
    }, function () {
      handle.classList.remove('is-dragging', 'is-at-limit');
    });
  });
}

function setupViewerSplitter() {
  const splitter = $('viewer-splitter');
  const viewer = viewerBand();
  if (!splitter || !viewer) return;
  splitter.addEventListener('mousedown', function (event) {
    event.preventDefault();
    const startX = event.clientX;
    const panel = viewer.querySelector('.viewer__panel');
    const startWidth = panel ? panel.getBoundingClientRect().width : viewer.getBoundingClientRect().width / 2;
    splitter.classList.add('is-dragging');
    startLayoutDrag('ew-resize', function (move) {
      const bandWidth = viewer.getBoundingClientRect().width;
      const left = clamp((startWidth + (move.clientX - startX)) / bandWidth * 100, 20, 80);
      viewer.style.setProperty('--viewer-split', left + 'fr');
      viewer.style.setProperty('--viewer-split-right', (100 - left) + 'fr');
    }, function () {
      splitter.classList.remove('is-dragging');
    });
  });
}

// ---------------------------------------------------------------------------
// CRT simulation
// ---------------------------------------------------------------------------

const CRT_CLASSES = ['crt-scanlines', 'crt-aperture', 'crt-shadowmask', 'crt-composite'];
const CRT_BLUR_RADIUS = 4 / 100 * 3;

function outputWrapper() {
  const output = $('output-canvas');
  return output ? output.closest('.viewer__canvas-wrapper') : null;
}

// The overlays' fine patterns, in CSS pixels from the overlay's top-left corner:
// each layer gives the straight colour [r, g, b, a] at a point, the first layer
// lowest. Periods (px) along x and y; 0 where a pattern does not change.
const CRT_PATTERNS = {
  scanlines: { period: [0, 1], layers: [scanlineAt(0.25)] },
  aperture: { period: [3, 0], layers: [stripeAt(0.06)] },
  shadowmask: { period: [4.5, 3], layers: [shadowMaskAt] },
  composite: { period: [3, 1], layers: [stripeAt(0.04), scanlineAt(0.2)] },
};
const CRT_SAMPLES = 8;  // per device pixel and axis
const CRT_MAX_TILE_PERIODS = 64;

function scanlineAt(alpha) {
  return function (x, y) { return y - Math.floor(y) >= 0.5 ? [0, 0, 0, alpha] : null; };
}

function stripeAt(alpha) {
  return function (x) {
    const band = Math.floor(x - Math.floor(x / 3) * 3);
    return [band === 0 ? 255 : 0, band === 1 ? 255 : 0, band === 2 ? 255 : 0, alpha];
  };
}

// Three elliptical spots of 1.5 × 2 px in each 4.5 × 3 px cell, fading out from
// their centres.
function shadowMaskAt(x, y) {
  const cx = x - Math.floor(x / 4.5) * 4.5;
  const cy = y - Math.floor(y / 3) * 3;
  const spots = [[0.5, [255, 0, 0]], [2, [0, 255, 0]], [3.5, [0, 0, 255]]];
  for (let i = 0; i < spots.length; i++) {
    const d = Math.hypot((cx - spots[i][0]) / 0.75, cy - 1);
    if (d < 1) return spots[i][1].concat([0.15 * (1 - d)]);
  }
  return null;
}

// One repeat of the pattern along an axis, in device pixels, and the CSS pixels
// that each of them spans: a whole number of periods over nearly whole device
// pixels, so that the repeats join without a seam at any pixel density (where no
// such number exists the pattern is stretched by a hair to fit).
function crtTile(period, ratio) {
  if (!period) return { length: 1, scale: 1 / ratio };
  let best = 1;
  let bestError = Infinity;
  for (let k = 1; k <= CRT_MAX_TILE_PERIODS && bestError > 1e-6; k++) {
    const length = k * period * ratio;
    const error = Math.abs(length - Math.round(length)) / length;
    if (error < bestError) {
      best = k;
      bestError = error;
    }
  }
  const length = Math.max(1, Math.round(best * period * ratio));
  return { length: length, scale: best * period / length };
}

// One device pixel's colour, averaged over a grid of samples so that lines finer
// than a device pixel give their mean shade rather than whatever pieces of them
// the rasteriser keeps.
function crtPixel(layers, px, py, scaleX, scaleY) {
  let r = 0, g = 0, b = 0, a = 0;
  for (let sy = 0; sy < CRT_SAMPLES; sy++) {
    for (let sx = 0; sx < CRT_SAMPLES; sx++) {
      const x = (px + (sx + 0.5) / CRT_SAMPLES) * scaleX;
      const y = (py + (sy + 0.5) / CRT_SAMPLES) * scaleY;
      let pr = 0, pg = 0, pb = 0, pa = 0;  // premultiplied, source-over
      for (let i = 0; i < layers.length; i++) {
        const c = layers[i](x, y);
        if (!c) continue;
        pr = c[0] * c[3] + pr * (1 - c[3]);
        pg = c[1] * c[3] + pg * (1 - c[3]);
        pb = c[2] * c[3] + pb * (1 - c[3]);
        pa = c[3] + pa * (1 - c[3]);
      }
      r += pr; g += pg; b += pb; a += pa;
    }
  }
  const n = CRT_SAMPLES * CRT_SAMPLES;
  return a > 0 ? [r / a, g / a, b / a, a / n * 255] : [0, 0, 0, 0];
}

// Draws the active mode's fine pattern into a canvas of the overlay's size in
// device pixels; the style sheet adds the smooth layers (vignette, shadow, bloom).
function drawCrtPattern() {
  const overlay = $('crt-overlay');
  if (!overlay) return;
  let canvas = overlay.querySelector('.crt-overlay__pattern');
  const mode = Object.keys(CRT_PATTERNS).find(function (name) {
    return overlay.classList.contains('crt-' + name);
  });
  const pattern = mode ? CRT_PATTERNS[mode] : null;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.ceil(overlay.clientWidth * ratio);
  const height = Math.ceil(overlay.clientHeight * ratio);
  if (!pattern || !width || !height) {
    if (canvas) canvas.remove();
    return;
  }
  if (!canvas) {
    canvas = element('canvas', 'crt-overlay__pattern');
    overlay.appendChild(canvas);
  }
  canvas.width = width;
  canvas.height = height;
  canvas.style.width = width / ratio + 'px';
  canvas.style.height = height / ratio + 'px';
  const across = crtTile(pattern.period[0], ratio);
  const down = crtTile(pattern.period[1], ratio);
  const tile = new ImageData(across.length, down.length);
  for (let py = 0; py < down.length; py++) {
    for (let px = 0; px < across.length; px++) {
      const c = crtPixel(pattern.layers, px, py, across.scale, down.scale);
      tile.data.set(c.map(roundHalfUp), (py * across.length + px) * 4);
    }
  }
  const ctx = canvas.getContext('2d');
  const tileCanvas = element('canvas');
  tileCanvas.width = across.length;
  tileCanvas.height = down.length;
  tileCanvas.getContext('2d').putImageData(tile, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.fillStyle = ctx.createPattern(tileCanvas, 'repeat');
  ctx.fillRect(0, 0, width, height);
}

// Redrawn whenever the overlay's size or the display's pixel density changes.
function setupCrtPattern() {
  const overlay = $('crt-overlay');
  if (!overlay) return;
  if (typeof ResizeObserver === 'function') new ResizeObserver(drawCrtPattern).observe(overlay);
  const watchDensity = function () {
    const query = window.matchMedia('(resolution: ' + (window.devicePixelRatio || 1) + 'dppx)');
    query.addEventListener('change', function () {
      drawCrtPattern();
      watchDensity();
    }, { once: true });
  };
  if (window.matchMedia) watchDensity();
}

function applyCrtMode(mode) {
  const overlay = $('crt-overlay');
  if (!overlay) return;
  const wrapper = outputWrapper();
  overlay.classList.remove('is-active');
  CRT_CLASSES.forEach(function (name) { overlay.classList.remove(name); });
  if (wrapper) wrapper.classList.remove('crt-glow');
  if (mode && mode !== 'none') {
    overlay.classList.add('is-active', 'crt-' + mode);
    if (wrapper) wrapper.classList.add('crt-glow');
  }
  drawCrtPattern();
  applyCrtBlur();
}

function applyCrtBlur() {
  const canvas = $('output-image-canvas');
  if (!canvas || !state.originalImageData) return;
  const modeControl = $('crt-mode');
  const mode = modeControl ? modeControl.value : '';
  const ctx = canvas.getContext('2d');
  if (!mode || mode === 'none') {
    ctx.putImageData(state.originalImageData, 0, 0);
  } else {
    ctx.putImageData(boxBlur(state.originalImageData, CRT_BLUR_RADIUS), 0, 0);
  }
}

function blurRounds(image, radius) {
  const width = image.width;
  const height = image.height;
  const source = new Uint8ClampedArray(image.data);
  // Passes at radius 0 leave every byte as it is.
  if (radius === 0) return source;
  const target = new Uint8ClampedArray(source.length);
  for (let round = 0; round < 3; round++) {
    boxBlurH(source, target, width, height, radius);
    boxBlurV(target, source, width, height, radius);
  }
  return source;
}

function boxBlur(image, radius) {
  if (!(radius > 0)) return image;
  const whole = Math.floor(radius);
  const fraction = radius - whole;
  const result = blurRounds(image, whole);
  if (fraction > 0.01 && whole < 3) {
    const wider = blurRounds(image, whole + 1);
    for (let i = 0; i < result.length; i++) {
      result[i] = Math.floor(result[i] * (1 - fraction) + wider[i] * fraction + 0.5);
    }
  }
  return new ImageData(result, image.width, image.height);
}

// Running sums over the window -radius..+radius, positions outside taking the
// nearest edge pixel, every channel alike, results rounded halves up.
function boxBlurH(src, dst, width, height, radius) {
  const last = width - 1;
  const divisor = 2 * radius + 1;
  for (let y = 0; y < height; y++) {
    const row = y * width * 4;
    for (let c = row; c < row + 4; c++) {
      let sum = 0;
      for (let k = -radius; k <= radius; k++) sum += src[c + (k < 0 ? 0 : k > last ? last : k) * 4];
      for (let x = 0; x < width; x++) {
        dst[c + x * 4] = Math.floor(sum / divisor + 0.5);
        const gain = x + radius + 1;
        const lose = x - radius;
        sum += src[c + (gain > last ? last : gain) * 4] - src[c + (lose < 0 ? 0 : lose) * 4];
      }
    }
  }
}

// The same sums down every column, kept for a whole row at once so that memory
// is read in order.
function boxBlurV(src, dst, width, height, radius) {
  const last = height - 1;
  const divisor = 2 * radius + 1;
  const rowBytes = width * 4;
  const sums = new Float64Array(rowBytes);
  for (let k = -radius; k <= radius; k++) {
    const row = (k < 0 ? 0 : k > last ? last : k) * rowBytes;
    for (let i = 0; i < rowBytes; i++) sums[i] += src[row + i];
  }
  for (let y = 0; y < height; y++) {
    const row = y * rowBytes;
    const gain = (y + radius + 1 > last ? last : y + radius + 1) * rowBytes;
    const lose = (y - radius < 0 ? 0 : y - radius) * rowBytes;
    for (let i = 0; i < rowBytes; i++) {
      dst[row + i] = Math.floor(sums[i] / divisor + 0.5);
      sums[i] += src[gain + i] - src[lose + i];
    }
  }
}

// ---------------------------------------------------------------------------
// Level histogram
// ---------------------------------------------------------------------------

function drawHistogram() {
  const canvas = $('histogram-canvas');
  const image = state.originalImageData;
  if (!canvas || !image) return;

  const ratio = window.devicePixelRatio || 1;
  const box = canvas.getBoundingClientRect();
  const W = box.width;
  const H = box.height;
  canvas.width = Math.round(W * ratio);
  canvas.height = Math.round(H * ratio);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.fillStyle = '#0d1016';
  ctx.fillRect(0, 0, W, H);

  const counts = new Array(8).fill(0);
  const darkest = new Array(8).fill(null);
  const brightest = new Array(8).fill(null);
  const data = image.data;
  for (let i = 0; i < data.length; i += 4) {
    const r = data[i], g = data[i + 1], b = data[i + 2];
    const L = (r + g + b) / 3;
    const level = Math.min(roundHalfUp(L / 36.43), 7);
    counts[level]++;
    if (!darkest[level] || L < darkest[level].L) darkest[level] = { L: L, r: r, g: g, b: b };
    if (!brightest[level] || L > brightest[level].L) brightest[level] = { L: L, r: r, g: g, b: b };
  }

  const M = Math.max(counts[0] / 2, counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]);
  if (M === 0) return;
  const total = data.length / 4;
  const css = function (c) { return 'rgb(' + c.r + ', ' + c.g + ', ' + c.b + ')'; };

  for (let i = 0; i < 8; i++) {
    const x = i / 8 * W;
    const width = (i + 1) / 8 * W - x;
    const h = counts[i] / M * H;
    if (counts[i] > 0) {
      const gradient = ctx.createLinearGradient(0, H, 0, H - h);
      gradient.addColorStop(0, css(darkest[i]));
      gradient.addColorStop(1, css(brightest[i]));
      ctx.fillStyle = gradient;
    } else {
      const grey = roundHalfUp(i / 7 * 255);
      ctx.fillStyle = 'rgb(' + grey + ', ' + grey + ', ' + grey + ')';
    }
    ctx.fillRect(x, H - h, width, h);

    const share = formatOneDecimal(counts[i] / total * 100);
    if (share === '0.0') continue;
    ctx.save();
    ctx.translate(x + W / 16, H - 22);
    ctx.rotate(-Math.PI / 2);
    ctx.font = 'bold 13px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.strokeStyle = 'rgba(0, 0, 0, 0.7)';
    ctx.lineWidth = 3;
    ctx.strokeText(share + '%', 0, 0);
    ctx.fillStyle = '#fff';
    ctx.fillText(share + '%', 0, 0);
    ctx.restore();
  }
}

// ---------------------------------------------------------------------------
// Palette cards
// ---------------------------------------------------------------------------

function renderPalettes(palettes, tilePaletteMap) {
  const grid = $('palettes-grid');
  const summary = $('palette-summary');
  if (!grid || !summary) return;
  const map = tilePaletteMap || [];
  const empty = state.emptyTiles;
  const emptyCount = empty.filter(Boolean).length;
  const tileCount = empty.length;
  const fixed = state.fixedColor0.toUpperCase();

  const tilesPerPalette = palettes.map(function () { return 0; });
  map.forEach(function (paletteIndex, tile) {
    if (!empty[tile] && paletteIndex < tilesPerPalette.length) tilesPerPalette[paletteIndex]++;
  });

  let used = 0;
  grid.replaceChildren();
  palettes.forEach(function (colors, index) {
    const hasOwnColor = colors.some(function (c) {
      const upper = String(c).toUpperCase();
      return upper !== fixed && upper !== '#000000';
    });
    if (tilesPerPalette[index] > 0 && hasOwnColor) used++;

    const card = element('div', 'palette-card');
    card.dataset.paletteIndex = String(index);
    const title = element('div', 'palette-card__title');
    title.textContent = 'Palette ' + index + ' (' + tilesPerPalette[index] + ' tuiles)';
    const row = element('div', 'palette-card__colors');
    colors.forEach(function (color) {
      const swatch = element('div', 'palette-swatch');
      const levels = hexToRGB333(color);
      swatch.style.backgroundColor = color;
      swatch.title = 'R:' + levels.r + ' G:' + levels.g + ' B:' + levels.b + ' (' + color + ')';
      if (String(color).toUpperCase() === fixed) swatch.classList.add('is-selected');
      swatch.addEventListener('click', function () { selectColor0(color); });
      row.appendChild(swatch);
    });
    card.append(title, row);
    grid.appendChild(card);
  });

  let text = used + ' palette(s)';
  if (emptyCount > 0) text += ' — ' + (tileCount - emptyCount) + '/' + tileCount + ' tuiles actives';
  summary.textContent = text;
}

function highlightPalette(index) {
  let target = null;
  document.querySelectorAll('.palette-card').forEach(function (card) {
    const match = card.dataset.paletteIndex === String(index);
    card.classList.toggle('is-highlighted', match);
    if (match) target = card;
  });
  if (target) target.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
}

function clearPaletteHighlight() {
  document.querySelectorAll('.palette-card.is-highlighted').forEach(function (card) {
    card.classList.remove('is-highlighted');
  });
}

// ---------------------------------------------------------------------------
// Tile hover, tooltip and VRAM address
// ---------------------------------------------------------------------------

// The tooltip's base address: "$" or "0x" for hexadecimal, decimal otherwise, 0
// giving $4000. The exports read the same field as hexadecimal (getVramAddress);
// both readings stay, since unifying them would move addresses that users already
// get, on screen here and in written files there.
function getVramBaseAddress() {
  const field = $('vram-address');
  if (!field) return DEFAULT_VRAM_BASE;
  const text = field.value.trim();
  let digits;
  let base;
  if (text.startsWith('$')) {
    digits = /^[0-9a-fA-F]+/.exec(text.slice(1));
    base = 16;
  } else if (text.startsWith('0x') || text.startsWith('0X')) {
    digits = /^[0-9a-fA-F]+/.exec(text.slice(2));
    base = 16;
  } else {
    digits = /^[0-9]+/.exec(text);
    base = 10;
  }
  const value = digits ? parseInt(digits[0], base) : 0;
  return value || DEFAULT_VRAM_BASE;
}

function formatVramAddress(address) {
  return '$' + address.toString(16).toUpperCase().padStart(4, '0');
}

// A pattern occupies 16 words of VRAM, as the BAT words address it.
function patternVramAddress(patternIndex) {
  return getVramBaseAddress() + 16 * patternIndex;
}

function updatePaletteTooltip(paletteIndex, tileX, tileY, isEmpty, tileIndex) {
  const tooltip = $('palette-tooltip');
  if (!tooltip) return;
  if (paletteIndex === undefined || paletteIndex === null) {
    tooltip.replaceChildren();
    return;
  }
  let address = '';
  const patterns = state.tileToUnique;
  if (tileIndex !== undefined && tileIndex !== null && patterns && patterns[tileIndex] !== undefined) {
    address = ' @ ' + formatVramAddress(patternVramAddress(patterns[tileIndex]));
  }
  const label = element('span', 'palette-tooltip__label');
  if (isEmpty) {
    label.textContent = 'Tuile (' + tileX + ',' + tileY + ') — vide' + address;
    tooltip.replaceChildren(label);
    return;
  }
  label.textContent = 'Tuile (' + tileX + ',' + tileY + ') → Palette ' + paletteIndex + address;
  const row = element('div', 'palette-tooltip__colors');
  (state.palettes[paletteIndex] || []).slice(0, 8).forEach(function (color) {
    const swatch = element('span', 'palette-tooltip__swatch');
    swatch.style.backgroundColor = color;
    row.appendChild(swatch);
  });
  tooltip.replaceChildren(label, row);
}

function hideTileHover(hideZoom) {
  const highlight = $('tile-highlight');
  if (highlight) highlight.style.display = 'none';
  const zoom = $('tile-zoom');
  if (zoom && hideZoom) zoom.style.display = 'none';
  clearPaletteHighlight();
  updatePaletteTooltip(null);
}

function onTileHover(event) {
  if (state.tileEditor.isEditing) {
    hideTileHover(true);
    return;
  }
  const view = $('output-canvas');
  const stage = view.querySelector('.viewer__stage');
  const picture = $('output-image-canvas');
  if (state.tilePaletteMap.length === 0 || !stage || !picture) return;

  const slider = $('zoom-output');
  const zoom = slider ? Number(slider.value) : 1;
  const pictureBox = picture.getBoundingClientRect();
  const stageBox = stage.getBoundingClientRect();
  const offsetX = (pictureBox.left - stageBox.left) / zoom;
  const offsetY = (pictureBox.top - stageBox.top) / zoom;
  const px = (event.clientX - pictureBox.left) / zoom;
  const py = (event.clientY - pictureBox.top) / zoom;
  const width = state.outputWidth || 256;
  const height = state.outputHeight || 256;

  if (px < 0 || py < 0 || px >= width || py >= height) {
    hideTileHover(false);
    state.hoveredTile = null;
    state.hoveredTileIndex = null;
    return;
  }

  const tileX = Math.floor(px / 8);
  const tileY = Math.floor(py / 8);
  const tileIndex = tileY * Math.floor(width / 8) + tileX;

  const highlight = $('tile-highlight');
  highlight.style.left = (offsetX + 8 * tileX) + 'px';
  highlight.style.top = (offsetY + 8 * tileY) + 'px';
  highlight.style.display = 'block';

  const tileZoom = $('tile-zoom');
  const zoomCtx = tileZoom.getContext('2d');
  zoomCtx.imageSmoothingEnabled = false;
  zoomCtx.clearRect(0, 0, 80, 80);
  zoomCtx.drawImage(picture, tileX * 8, tileY * 8, 8, 8, 0, 0, 80, 80);
  tileZoom.style.display = 'block';

  const isEmpty = Boolean(state.emptyTiles[tileIndex]);
  const paletteIndex = state.tilePaletteMap[tileIndex];
  if (paletteIndex !== undefined && paletteIndex !== state.hoveredTile) {
    state.hoveredTile = paletteIndex;
    if (isEmpty) clearPaletteHighlight();
    else highlightPalette(paletteIndex);
  }
  if (tileIndex !== state.hoveredTileIndex) {
    state.hoveredTileIndex = tileIndex;
    updatePaletteTooltip(paletteIndex, tileX, tileY, isEmpty, tileIndex);
  }
}

// The output view outlives conversions, so its hover is bound once.
function setupTileHover() {
  if (state.tileHoverBound) return;
  const view = $('output-canvas');
  if (!view) return;
  state.tileHoverBound = true;
  view.addEventListener('mousemove', onTileHover);
  view.addEventListener('mouseleave', function () {
    hideTileHover(true);
    state.hoveredTile = null;
    state.hoveredTileIndex = null;
  });
}

// ---------------------------------------------------------------------------
// Editor history
// ---------------------------------------------------------------------------
// Shared by the painting editors. Each editor record holds `history` (the
// snapshots), `historyIndex` (the one shown, -1 when empty) and `maxHistory`.

function resetEditorHistory(editor) {
  editor.history = [];
  editor.historyIndex = -1;
}

// Drops the snapshots after the one shown, appends, and keeps at most maxHistory.
function pushEditorSnapshot(editor, snapshot) {
  editor.history.splice(editor.historyIndex + 1);
  editor.history.push(snapshot);
  if (editor.history.length > editor.maxHistory) editor.history.shift();
  editor.historyIndex = editor.history.length - 1;
}

// The snapshot one step back, or null at the first one.
function stepEditorHistoryBack(editor) {
  if (editor.historyIndex <= 0) return null;
  editor.historyIndex--;
  return editor.history[editor.historyIndex];
}

// The snapshot one step forward, or null at the last one.
function stepEditorHistoryForward(editor) {
  if (editor.historyIndex >= editor.history.length - 1) return null;
  editor.historyIndex++;
  return editor.history[editor.historyIndex];
}

// Ctrl/Cmd+Z undoes, Ctrl/Cmd+Y or Ctrl/Cmd+Shift+Z redoes, X with any
// modifiers switches the tool; true when one of them was taken.
function handleEditorHistoryKeys(event, undo, redo, switchTool) {
  const key = event.key;
  const command = event.ctrlKey || event.metaKey;
  if (command && key === 'z' && !event.shiftKey) undo();
  else if (command && (key === 'y' || key === 'Y' || (event.shiftKey && (key === 'z' || key === 'Z')))) redo();
  else if (key === 'x' || key === 'X') switchTool();
  else return false;
  event.preventDefault();
  return true;
}

// Text the user types stays in the field: the editor's letters and Ctrl+Z there are the field's.
function isTextEntryFocused() {
  const focused = document.activeElement;
  if (!focused) return false;
  if (focused.tagName === 'TEXTAREA') return true;
  if (focused.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'range', 'color', 'button', 'submit', 'reset', 'file'].includes(focused.type);
}

// ---------------------------------------------------------------------------
// Tone curve
// ---------------------------------------------------------------------------

const CURVE_PICK_RADIUS = 12;

function curveCanvasPoint(canvas, event) {
  const box = canvas.getBoundingClientRect();
  return { x: event.clientX - box.left, y: event.clientY - box.top };
}

function findClosestPoint(x, y) {
  for (let i = 0; i < state.curvePoints.length; i++) {
    const p = state.curvePoints[i];
    if (Math.hypot(x - p.x, y - (255 - p.y)) < CURVE_PICK_RADIUS) return i;
  }
  return -1;
}

function resetCurve() {
  state.curvePoints = identityCurvePoints();
}

function curveBand(value) {
  return Math.min(7, Math.floor(value / 32));
}

function updateCurveInfo(inputValue, outputValue) {
  const info = $('curve-info');
  if (!info) return;
  info.textContent = 'Entrée: ' + inputValue + ' (niveau ' + curveBand(inputValue) + ') → Sortie: ' +
    outputValue + ' (niveau ' + curveBand(outputValue) + ')';
}

function drawCurve(ctx) {
  const points = state.curvePoints;
  ctx.fillStyle = '#0d1016';
  ctx.fillRect(0, 0, 256, 256);

  ctx.strokeStyle = '#2a3142';
  ctx.lineWidth = 1;
  for (let v = 32; v <= 224; v += 32) {
    ctx.beginPath(); ctx.moveTo(v, 0); ctx.lineTo(v, 256); ctx.stroke();
  }
  for (let v = 32; v <= 224; v += 32) {
    ctx.beginPath(); ctx.moveTo(0, v); ctx.lineTo(256, v); ctx.stroke();
  }

  ctx.strokeStyle = '#3a4152';
  ctx.setLineDash([4, 4]);
  ctx.beginPath(); ctx.moveTo(0, 256); ctx.lineTo(256, 0); ctx.stroke();
  ctx.setLineDash([]);

  ctx.strokeStyle = '#4f76ff';
  ctx.lineWidth = 2;
  ctx.beginPath();
  points.forEach(function (p, i) {
    if (i === 0) ctx.moveTo(p.x, 256 - p.y);
    else ctx.lineTo(p.x, 256 - p.y);
  });
  ctx.stroke();

  points.forEach(function (p, i) {
    ctx.fillStyle = i === state.curveSelectedPoint ? '#6a4bff' : '#4f76ff';
    ctx.beginPath(); ctx.arc(p.x, 256 - p.y, 6, 0, Math.PI * 2); ctx.fill();
    ctx.fillStyle = '#ffffff';
    ctx.beginPath(); ctx.arc(p.x, 256 - p.y, 3, 0, Math.PI * 2); ctx.fill();
  });

  ctx.fillStyle = '#6f7a8c';
  ctx.font = '9px monospace';
  ctx.textAlign = 'left';
  for (let i = 0; i < 8; i++) ctx.fillText(String(i), 4, 256 - (32 * i + 16) + 3);
}

function initCurveEditor() {
  const canvas = $('curve-canvas');
  if (!canvas) return;
  const ctx = canvas.getContext('2d');
  drawCurve(ctx);

  canvas.addEventListener('mousedown', function (event) {
    const at = curveCanvasPoint(canvas, event);
    const index = findClosestPoint(at.x, at.y);
    if (index < 0) return;
    state.curveSelectedPoint = index;
    state.curveDragging = true;
    canvas.style.cursor = 'grabbing';
  });

  canvas.addEventListener('mousemove', function (event) {
    const at = curveCanvasPoint(canvas, event);
    const cx = clamp(at.x, 0, 255);
    const cy = clamp(at.y, 0, 255);
    const index = state.curveSelectedPoint;
    if (state.curveDragging && index !== null) {
      const points = state.curvePoints;
      const point = points[index];
      point.y = 255 - cy;
      if (index > 0 && index < points.length - 1) {
        point.x = clamp(cx, points[index - 1].x + 1, points[index + 1].x - 1);
      }
      drawCurve(ctx);
    }
    updateCurveInfo(cx, 255 - cy);
    if (!state.curveDragging) canvas.style.cursor = findClosestPoint(cx, cy) >= 0 ? 'grab' : 'crosshair';
  });

  window.addEventListener('mouseup', function () {
    if (!state.curveDragging) return;
    state.curveDragging = false;
    state.curveSelectedPoint = null;
    canvas.style.cursor = 'crosshair';
    // Also when the button is let go beside the curve, which the canvas does not see.
    saveSettings();
  });

  $('curve-reset').addEventListener('click', function () {
    resetCurve();
    drawCurve(ctx);
    saveSettings();
  });
}

function redrawCurve() {
  const canvas = $('curve-canvas');
  if (canvas) drawCurve(canvas.getContext('2d'));
}

// 256 whole numbers in 0-255, whatever the points hold.
function getCurveLUT() {
  const points = state.curvePoints;
  const table = new Array(256);
  for (let i = 0; i < 256; i++) {
    let j = 1;
    while (j < points.length && i > points[j].x) j++;
    if (j >= points.length) j = 1;
    const p0 = points[j - 1];
    const p1 = points[j];
    let value = i;
    if (p0 && p1) {
      const t = (i - p0.x) / (p1.x - p0.x);
      value = roundHalfUp(p0.y + t * (p1.y - p0.y));
    }
    table[i] = Number.isFinite(value) ? clamp(value, 0, 255) : i;
  }
  return table;
}

// Nine points, ends at 0 and 255, x rising by at least 1, every value in 0-255.
function isValidCurve(points) {
  if (!Array.isArray(points) || points.length !== CURVE_LEVELS.length) return false;
  for (let i = 0; i < points.length; i++) {
    const p = points[i];
    if (!p || typeof p.x !== 'number' || typeof p.y !== 'number') return false;
    if (!(p.x >= 0 && p.x <= 255 && p.y >= 0 && p.y <= 255)) return false;
    if (i > 0 && !(p.x >= points[i - 1].x + 1)) return false;
  }
  return points[0].x === 0 && points[points.length - 1].x === 255;
}

// ---------------------------------------------------------------------------
// Dither-mask editor
// ---------------------------------------------------------------------------
// The mask has the source picture's natural size; red below 128 dithers.

const MASK_TOOLS = ['brush', 'eraser', 'circle', 'rectangle', 'polygon'];
const MASK_SHAPE_TOOLS = ['circle', 'rectangle', 'polygon'];
const POLYGON_CLOSE_DISTANCE = 15;

function maskPoint(event) {
  const mask = state.mask;
  const box = mask.canvas.getBoundingClientRect();
  return {
    x: (event.clientX - box.left) * (mask.width / box.width),
    y: (event.clientY - box.top) * (mask.height / box.height),
  };
}

// Mask snapshots. A mask is mostly large even areas, so each snapshot keeps, a
// band of rows at a time, the runs of equal pixels; a band that a change left
// alone is shared with the snapshot before. Painting the opaque white mask in
// black and white only ever gives opaque greys, whose runs keep one byte; any
// other pixel (a project's mask picture may hold anything) is kept whole, so that
// a snapshot puts back exactly the pixels it read.

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
const RED_SHIFT = LITTLE_ENDIAN ? 0 : 24;
const ALPHA_SHIFT = LITTLE_ENDIAN ? 24 : 0;
// Each opaque grey as an RGBA pixel read through a Uint32Array.
const GREY_PIXELS = (function () {
  const rgba = new Uint8Array(256 * 4);
  for (let v = 0; v < 256; v++) rgba.fill(v, v * 4, v * 4 + 3).fill(255, v * 4 + 3, v * 4 + 4);
  return new Uint32Array(rgba.buffer);
})();

function redOf(pixel) {
  return (pixel >>> RED_SHIFT) & 0xff;
}

// A band's pixels as { grey, opaque, values, counts }: runs of `values` (red of
// opaque greys when `grey`, else whole pixels) `counts` long each, or, when runs
// would cost more, one value per pixel and no counts.
function encodeMaskBand(pixels) {
  const n = pixels.length;
  if (state.mask.runScratch.values.length < n) {
    state.mask.runScratch = { values: new Uint32Array(n), counts: new Uint32Array(n) };
  }
  const { values, counts } = state.mask.runScratch;
  let runs = 0;
  let grey = true;
  let opaque = true;
  for (let i = 0; i < n;) {
    const pixel = pixels[i];
    let end = i + 1;
    while (end < n && pixels[end] === pixel) end++;
    values[runs] = pixel;
    counts[runs] = end - i;
    runs++;
    if (pixel !== GREY_PIXELS[redOf(pixel)]) {
      grey = false;
      if (((pixel >>> ALPHA_SHIFT) & 0xff) !== 255) opaque = false;
    }
    i = end;
  }
  if (!grey) {
    if (runs * 2 >= n) return { grey, opaque, values: pixels.slice(), counts: null };
    return { grey, opaque, values: values.slice(0, runs), counts: counts.slice(0, runs) };
  }
  const byRun = runs * 5 < n;
  const reds = new Uint8Array(byRun ? runs : n);
  const from = byRun ? values : pixels;
  for (let i = 0; i < reds.length; i++) reds[i] = redOf(from[i]);
  return { grey, opaque, values: reds, counts: byRun ? counts.slice(0, runs) : null };
}

function sameArray(a, b) {
  if (a === b) return true;
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function sameMaskBand(a, b) {
  return a.grey === b.grey && sameArray(a.counts, b.counts) && sameArray(a.values, b.values);
}

// A short run is written by hand: a call of fill costs more than its few pixels.
function fillRun(array, value, start, end) {
  if (end - start > 16) array.fill(value, start, end);
  else for (let i = start; i < end; i++) array[i] = value;
}

// Calls take(value, start, end) for each run of a band, value as stored.
function forEachMaskRun(band, take) {
  const { values, counts } = band;
  let at = 0;
  for (let i = 0; i < values.length; i++) {
    const end = counts ? at + counts[i] : at + 1;
    take(values[i], at, end);
    at = end;
  }
}

// The snapshot of the mask's canvas; `previous`, the one it is shown over, lends
// the bands that have not changed.
function takeMaskSnapshot(mask, previous) {
  const { width, height } = mask;
  const rows = maskBandRows(width);
  const base = previous && previous.width === width && previous.height === height ? previous : null;
  const bands = [];
  let opaque = true;
  for (let top = 0; top < height; top += rows) {
    const data = mask.ctx.getImageData(0, top, width, Math.min(rows, height - top)).data;
    let band = encodeMaskBand(new Uint32Array(data.buffer, data.byteOffset, data.length >> 2));
    const before = base && base.bands[bands.length];
    if (before && sameMaskBand(before, band)) band = before;
    opaque = opaque && band.opaque;
    bands.push(band);
  }
  return { width, height, rows, bands, opaque };
}

// Puts a snapshot's pixels back into the mask's canvas, band by band.
function putMaskSnapshot(mask, snapshot) {
  if (!snapshot.opaque) mask.bytes = null;  // see getMaskBytes
  let image = null;
  snapshot.bands.forEach(function (band, k) {
    const top = k * snapshot.rows;
    const rows = Math.min(snapshot.rows, snapshot.height - top);
    if (!image || image.height !== rows) image = mask.ctx.createImageData(snapshot.width, rows);
    const pixels = new Uint32Array(image.data.buffer, image.data.byteOffset, image.data.length >> 2);
    forEachMaskRun(band, function (value, start, end) {
      fillRun(pixels, band.grey ? GREY_PIXELS[value] : value, start, end);
    });
    mask.ctx.putImageData(image, 0, top);
  });
}

// One byte per pixel of a snapshot, as maskValuesInto gives them, into `reuse`
// when it has the size (its runs cover every pixel).
function maskSnapshotValues(snapshot, reuse) {
  const size = snapshot.width * snapshot.height;
  const bytes = reuse && reuse.length === size ? reuse : new Uint8Array(size);
  const bandPixels = snapshot.rows * snapshot.width;
  snapshot.bands.forEach(function (band, k) {
    const offset = k * bandPixels;
    forEachMaskRun(band, function (value, start, end) {
      fillRun(bytes, (band.grey ? value : redOf(value)) < 128 ? 0 : 255, offset + start, offset + end);
    });
  });
  return bytes;
}

function initMaskCanvas(width, height) {
  const canvas = $('mask-canvas');
  if (!canvas) return;
  const mask = state.mask;
  canvas.width = width;
  canvas.height = height;
  mask.canvas = canvas;
  mask.ctx = sourceOverlayContext(canvas);
  mask.width = width;
  mask.height = height;
  mask.isDrawing = false;
  mask.shapeStart = null;
  mask.ctx.fillStyle = '#FFFFFF';
  mask.ctx.fillRect(0, 0, width, height);
  canvas.classList.toggle('shape-tool', MASK_SHAPE_TOOLS.includes(mask.tool));
  cancelPolygon();
  resetEditorHistory(mask);
  saveMaskState();
  setupMaskDrawing();
}

function saveMaskState() {
  const mask = state.mask;
  if (!mask.ctx || !mask.width || !mask.height) return;
  markProjectDirty();
  pushEditorSnapshot(mask, takeMaskSnapshot(mask, mask.history[mask.historyIndex]));
}

function undoMask() {
  const mask = state.mask;
  if (!mask.ctx) return;
  const snapshot = stepEditorHistoryBack(mask);
  if (snapshot) putMaskSnapshot(mask, snapshot);
}

function redoMask() {
  const mask = state.mask;
  if (!mask.ctx) return;
  const snapshot = stepEditorHistoryForward(mask);
  if (snapshot) putMaskSnapshot(mask, snapshot);
}

function setupMaskDrawing() {
  const canvas = state.mask.canvas;
  canvas.addEventListener('mousedown', startMaskDraw);
  canvas.addEventListener('mousemove', drawOnMask);
  canvas.addEventListener('mouseup', stopMaskDraw);
  canvas.addEventListener('dblclick', handlePolygonDoubleClick);
  canvas.addEventListener('mouseleave', function () {
    stopMaskDraw();
    hideBrushCursor();
  });
  canvas.addEventListener('mouseenter', function () {
    if (state.mask.isEditing && !MASK_SHAPE_TOOLS.includes(state.mask.tool)) showBrushCursor();
  });
  canvas.addEventListener('dragstart', function (event) { event.preventDefault(); });
  canvas.addEventListener('contextmenu', onMaskContextMenu);

  // The document and the source view outlive the mask canvas, so their handlers are bound once.
  if (state.mask.pageHandlersBound) return;
  state.mask.pageHandlersBound = true;
  document.addEventListener('mouseup', function (event) {
    if (state.mask.isDrawing && state.mask.shapeStart) finalizeShape(event);
  });
  const view = $('input-canvas');
  view.addEventListener('mousemove', onSourceViewMaskMove);
  view.addEventListener('mouseleave', hideBrushCursor);
  // The pointer may leave the window, or another window take it, with no leave of the view.
  document.documentElement.addEventListener('mouseleave', hideBrushCursor);
  window.addEventListener('blur', hideBrushCursor);
}

function paintMaskDisc(point, color) {
  const ctx = state.mask.ctx;
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(point.x, point.y, state.mask.brushSize / 2, 0, Math.PI * 2);
  ctx.fill();
}

function brushColor() {
  return state.mask.tool === 'eraser' ? '#FFFFFF' : '#000000';
}

// A Shift press belongs to the view's pan, except for polygons, where Shift at
// the closing press picks the other fill colour.
function startMaskDraw(event) {
  const mask = state.mask;
  if (!mask.isEditing || !mask.ctx) return;
  if (mask.tool === 'polygon') {
    if (event.button === 2) return;
    event.preventDefault();
    handlePolygonClick(event);
    return;
  }
  if (event.shiftKey) return;
  event.preventDefault();
  const point = maskPoint(event);
  mask.isDrawing = true;
  if (mask.tool === 'brush' || mask.tool === 'eraser') {
    paintMaskDisc(point, brushColor());
    return;
  }
  mask.shapeStart = point;
  createShapePreviewCanvas();
}

// Moves are not joined: a fast move leaves gaps between the discs.
function drawOnMask(event) {
  const mask = state.mask;
  if (!mask.isDrawing || mask.shapeStart) return;
  paintMaskDisc(maskPoint(event), brushColor());
}

// Ends a brush or eraser stroke; circles and rectangles end on the document's release.
function stopMaskDraw() {
  const mask = state.mask;
  if (!mask.isDrawing || mask.shapeStart) return;
  mask.isDrawing = false;
  saveMaskState();
}

function onSourceViewMaskMove(event) {
  const mask = state.mask;
  if (!mask.canvas) return;
  if (mask.isEditing) updateBrushCursor(event);
  if (mask.isDrawing && mask.shapeStart) drawShapePreview(event);
  if (mask.polygonPoints.length > 0) drawPolygonPreview(event);
}

function onMaskContextMenu(event) {
  const mask = state.mask;
  if (!mask.isEditing) return;
  event.preventDefault();
  if (mask.tool === 'polygon' && mask.polygonPoints.length > 0) cancelPolygon();
}

// White when the fill mode is white, black when black; Shift gives the other.
function shapeFillIsWhite(event) {
  return (state.mask.shapeFillMode === 'white') !== Boolean(event && event.shiftKey);
}

// The drawing context of a canvas laid over the source picture. Drawn in memory,
// not by the GPU: the program's webview gives a GPU canvas a layer of its own, and
// then leaves the picture's scaled stage clipped to its old size after the window
// is resized. The mask's pixels are also read back for every conversion.
function sourceOverlayContext(canvas) {
  return canvas.getContext('2d', { willReadFrequently: true });
}

function createShapePreviewCanvas() {
  const mask = state.mask;
  if (mask.previewCanvas && mask.previewCanvas.isConnected) return mask.previewCanvas;
  const preview = element('canvas', 'mask-preview-canvas');
  preview.width = mask.width;
  preview.height = mask.height;
  sourceOverlayContext(preview);
  mask.canvas.after(preview);
  mask.previewCanvas = preview;
  return preview;
}

function removeShapePreviewCanvas() {
  const mask = state.mask;
  if (mask.previewCanvas) mask.previewCanvas.remove();
  mask.previewCanvas = null;
}

function shapePath(ctx, kind, start, end) {
  ctx.beginPath();
  if (kind === 'circle') {
    const radius = Math.max(Math.abs(end.x - start.x), Math.abs(end.y - start.y));
    ctx.arc(start.x, start.y, radius, 0, Math.PI * 2);
  } else {
    ctx.rect(Math.min(start.x, end.x), Math.min(start.y, end.y), Math.abs(end.x - start.x), Math.abs(end.y - start.y));
  }
}

function drawShapePreview(event) {
  const mask = state.mask;
  if (!mask.shapeStart || (mask.tool !== 'circle' && mask.tool !== 'rectangle')) return;
  const preview = createShapePreviewCanvas();
  const ctx = preview.getContext('2d');
  ctx.clearRect(0, 0, preview.width, preview.height);
  const white = shapeFillIsWhite(event);
  shapePath(ctx, mask.tool, mask.shapeStart, maskPoint(event));
  ctx.fillStyle = white ? 'rgba(255, 255, 255, 0.5)' : 'rgba(0, 0, 0, 0.5)';
  ctx.fill();
  ctx.strokeStyle = white ? '#FFFFFF' : '#000000';
  ctx.lineWidth = 2;
  ctx.stroke();
}

// Paints the circle or rectangle that the release ends; an empty one still takes a snapshot.
function finalizeShape(event) {
  const mask = state.mask;
  const start = mask.shapeStart;
  const end = maskPoint(event);
  const kind = mask.tool;
  const empty = kind === 'rectangle' && (end.x === start.x || end.y === start.y);
  if ((kind === 'circle' || kind === 'rectangle') && !empty) {
    mask.ctx.fillStyle = shapeFillIsWhite(event) ? '#FFFFFF' : '#000000';
    shapePath(mask.ctx, kind, start, end);
    mask.ctx.fill();
  }
  mask.isDrawing = false;
  mask.shapeStart = null;
  removeShapePreviewCanvas();
  saveMaskState();
}

function nearFirstVertex(point) {
  const first = state.mask.polygonPoints[0];
  return Math.hypot(point.x - first.x, point.y - first.y) < POLYGON_CLOSE_DISTANCE;
}

function handlePolygonClick(event) {
  const mask = state.mask;
  const point = maskPoint(event);
  if (mask.polygonPoints.length >= 3 && nearFirstVertex(point)) {
    finalizePolygon(event);
    return;
  }
  mask.polygonPoints.push(point);
  if (mask.polygonPoints.length === 1) createShapePreviewCanvas();
  drawPolygonPreview(event);
}

function handlePolygonDoubleClick(event) {
  const mask = state.mask;
  if (!mask.isEditing || mask.tool !== 'polygon' || mask.polygonPoints.length < 3) return;
  finalizePolygon(event);
}

function polygonPath(ctx, points, close) {
  ctx.beginPath();
  points.forEach(function (p, i) {
    if (i === 0) ctx.moveTo(p.x, p.y);
    else ctx.lineTo(p.x, p.y);
  });
  if (close) ctx.closePath();
}

function finalizePolygon(event) {
  const mask = state.mask;
  if (mask.polygonPoints.length < 3) {
    cancelPolygon();
    return;
  }
  mask.ctx.fillStyle = shapeFillIsWhite(event) ? '#FFFFFF' : '#000000';
  polygonPath(mask.ctx, mask.polygonPoints, true);
  mask.ctx.fill('nonzero');
  mask.polygonPoints = [];
  removeShapePreviewCanvas();
  saveMaskState();
}

function cancelPolygon() {
  state.mask.polygonPoints = [];
  removeShapePreviewCanvas();
}

function drawPolygonPreview(event) {
  const mask = state.mask;
  const points = mask.polygonPoints;
  if (points.length === 0 || !mask.canvas) return;
  const preview = createShapePreviewCanvas();
  const ctx = preview.getContext('2d');
  ctx.clearRect(0, 0, preview.width, preview.height);
  const pointer = maskPoint(event);
  const white = shapeFillIsWhite(event);
  const line = white ? '#FFFFFF' : '#000000';
  const path = points.concat([pointer]);
  if (points.length >= 2) {
    polygonPath(ctx, path, true);
    ctx.fillStyle = white ? 'rgba(255, 255, 255, 0.3)' : 'rgba(0, 0, 0, 0.3)';
    ctx.fill();
  }
  polygonPath(ctx, path, false);
  ctx.strokeStyle = line;
  ctx.lineWidth = 2;
  ctx.stroke();
  ctx.fillStyle = line;
  points.forEach(function (p) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, 4, 0, Math.PI * 2);
    ctx.fill();
  });
  if (points.length >= 3 && nearFirstVertex(pointer)) {
    ctx.beginPath();
    ctx.arc(points[0].x, points[0].y, 8, 0, Math.PI * 2);
    ctx.strokeStyle = '#00FF00';
    ctx.lineWidth = 3;
    ctx.stroke();
  }
}

function updateBrushCursor(event) {
  const mask = state.mask;
  const cursor = $('brush-cursor');
  if (!cursor || !mask.canvas) return;
  if (MASK_SHAPE_TOOLS.includes(mask.tool)) {
    hideBrushCursor();
    return;
  }
  const view = $('input-canvas');
  const viewBox = view.getBoundingClientRect();
  const maskBox = mask.canvas.getBoundingClientRect();
  const diameter = mask.brushSize * (maskBox.width / mask.width);
  cursor.style.width = diameter + 'px';
  cursor.style.height = diameter + 'px';
  // Placed inside the view's padding box, within its border.
  cursor.style.left = (event.clientX - viewBox.left - view.clientLeft) + 'px';
  cursor.style.top = (event.clientY - viewBox.top - view.clientTop) + 'px';
  showBrushCursor();
}

function showBrushCursor() {
  const cursor = $('brush-cursor');
  if (cursor) cursor.style.display = 'block';
}

function hideBrushCursor() {
  const cursor = $('brush-cursor');
  if (cursor) cursor.style.display = 'none';
}

function toggleMaskEditing(enabled) {
  showSourceEditor('mask', 'mask', enabled);
  if (!state.mask.isEditing) hideBrushCursor();
}

function setMaskTool(tool) {
  if (!MASK_TOOLS.includes(tool)) return;
  const mask = state.mask;
  if (mask.tool === 'polygon' && tool !== 'polygon') cancelPolygon();
  mask.tool = tool;
  MASK_TOOLS.forEach(function (name) {
    $('mask-' + name).classList.toggle('is-active', name === tool);
  });
  if (mask.canvas) mask.canvas.classList.toggle('shape-tool', MASK_SHAPE_TOOLS.includes(tool));
  if (MASK_SHAPE_TOOLS.includes(tool)) hideBrushCursor();
  updateShapeFillModeIndicator();
}

function toggleShapeFillMode() {
  state.mask.shapeFillMode = state.mask.shapeFillMode === 'black' ? 'white' : 'black';
  updateShapeFillModeIndicator();
}

function updateShapeFillModeIndicator() {
  const white = state.mask.shapeFillMode === 'white';
  MASK_SHAPE_TOOLS.forEach(function (name) {
    $('mask-' + name).classList.toggle('erase-mode', white);
  });
}

function clearMask(color) {
  const mask = state.mask;
  if (!mask.ctx) return;
  mask.ctx.fillStyle = color;
  mask.ctx.fillRect(0, 0, mask.width, mask.height);
}

function invertMask() {
  const mask = state.mask;
  if (!mask.ctx) return;
  const image = mask.ctx.getImageData(0, 0, mask.width, mask.height);
  const data = image.data;
  for (let i = 0; i < data.length; i += 4) {
    data[i] = 255 - data[i];
    data[i + 1] = 255 - data[i + 1];
    data[i + 2] = 255 - data[i + 2];
  }
  mask.ctx.putImageData(image, 0, 0);
}

// Escape drops a polygon under way, whether or not the editor is still on.
function handleMaskPolygonEscape(event) {
  if (event.key !== 'Escape' || state.mask.tool !== 'polygon' || state.mask.polygonPoints.length === 0) return false;
  cancelPolygon();
  return true;
}

// The editor's keys while it is on; true when the key was taken.
function handleMaskKey(event) {
  if (!state.mask.isEditing || isTextEntryFocused()) return false;
  return handleEditorHistoryKeys(event, undoMask, redoMask, function () {
    setMaskTool(state.mask.tool === 'brush' ? 'eraser' : 'brush');
  });
}

// Bound once from bindActions: the toolbar outlives every picture.
function setupMaskToolbar() {
  $('mask-toggle').addEventListener('click', function () { toggleMaskEditing(!state.mask.isEditing); });
  MASK_TOOLS.forEach(function (tool) {
    const button = $('mask-' + tool);
    button.addEventListener('click', function () { setMaskTool(tool); });
    if (MASK_SHAPE_TOOLS.includes(tool)) button.addEventListener('dblclick', toggleShapeFillMode);
  });
  $('mask-undo').addEventListener('click', undoMask);
  $('mask-redo').addEventListener('click', redoMask);
  const size = $('mask-brush-size');
  size.addEventListener('input', function () {
    state.mask.brushSize = parseDecimalInt(size.value);
    $('mask-brush-size-value').textContent = String(state.mask.brushSize);
  });
  $('mask-clear-white').addEventListener('click', function () { clearMask('#FFFFFF'); saveMaskState(); });
  $('mask-fill-black').addEventListener('click', function () { clearMask('#000000'); saveMaskState(); });
  $('mask-invert').addEventListener('click', function () { invertMask(); saveMaskState(); });
}

// ---------------------------------------------------------------------------
// Palette-groups editor
// ---------------------------------------------------------------------------
// A grid of virtual tiles over the source picture, one per output tile; each
// cell holds a group 0-15 or null.

const PALETTE_GROUP_COUNT = 16;
const DEFAULT_OUTPUT_TILES = 32;

function calculateVirtualTileGrid(sourceWidth, sourceHeight, outputWidthTiles, outputHeightTiles) {
  return {
    gridWidth: outputWidthTiles,
    gridHeight: outputHeightTiles,
    virtualTileWidth: Math.ceil(sourceWidth / outputWidthTiles),
    virtualTileHeight: Math.ceil(sourceHeight / outputHeightTiles),
  };
}

function emptyPaletteGroupsGrid(width, height) {
  const grid = [];
  for (let r = 0; r < height; r++) grid.push(new Array(width).fill(null));
  return grid;
}

function copyPaletteGroupsGrid(grid) {
  return grid.map(function (row) { return row.slice(); });
}

function isPaletteGroup(value) {
  return Number.isInteger(value) && value >= 0 && value <= 15;
}

function outputTilesFromSlider(id) {
  const slider = $(id);
  return slider ? parseDecimalInt(slider.value) : DEFAULT_OUTPUT_TILES;
}

function initPaletteGroupsCanvas() {
  const picture = $('source-image');
  const wrapper = picture ? picture.closest('.viewer__image-wrapper') : null;
  // A picture that has not loaded, or cannot be shown, gets no grid of its own.
  if (!picture || !wrapper || !picture.naturalWidth || !picture.naturalHeight) return;
  const groups = state.paletteGroups;
  Object.assign(groups, calculateVirtualTileGrid(picture.naturalWidth, picture.naturalHeight,
    outputTilesFromSlider('output-width-tiles'), outputTilesFromSlider('output-height-tiles')));

  let canvas = wrapper.querySelector('#palette-groups-canvas');
  if (!canvas) {
    canvas = element('canvas', 'palette-groups-canvas', 'palette-groups-canvas');
    wrapper.appendChild(canvas);
  }
  canvas.width = picture.naturalWidth;
  canvas.height = picture.naturalHeight;
  canvas.classList.toggle('is-editing', groups.isEditing);
  canvas.classList.toggle('is-visible', groups.isEditing);
  groups.canvas = canvas;
  groups.ctx = sourceOverlayContext(canvas);

  const rows = groups.assignments;
  if (!rows || rows.length === 0 || rows.length !== groups.gridHeight || rows[0].length !== groups.gridWidth) {
    groups.assignments = emptyPaletteGroupsGrid(groups.gridWidth, groups.gridHeight);
    resetEditorHistory(groups);
    savePaletteGroupsState();
  }
  setupPaletteGroupsDrawing();
  renderPaletteGroupsOverlay();
}

// Property handlers, so binding the same canvas again replaces the earlier binding.
function setupPaletteGroupsDrawing() {
  const canvas = state.paletteGroups.canvas;
  if (!canvas) return;
  canvas.onmousedown = handlePaletteGroupsMouseDown;
  canvas.onmousemove = handlePaletteGroupsMouseMove;
  canvas.onmouseup = handlePaletteGroupsMouseUp;
  canvas.onmouseleave = handlePaletteGroupsMouseUp;
}

// A Shift press is left to the view's pan.
function handlePaletteGroupsMouseDown(event) {
  const groups = state.paletteGroups;
  if (!groups.isEditing || event.shiftKey) return;
  event.preventDefault();
  groups.isDrawing = true;
  applyPaletteGroupsBrush(event);
}

// Moves are not joined: a fast move can skip cells.
function handlePaletteGroupsMouseMove(event) {
  const groups = state.paletteGroups;
  if (groups.isDrawing && groups.isEditing) applyPaletteGroupsBrush(event);
}

// A release or the pointer leaving ends the stroke, with one snapshot even when nothing changed.
function handlePaletteGroupsMouseUp() {
  const groups = state.paletteGroups;
  if (!groups.isDrawing) return;
  groups.isDrawing = false;
  savePaletteGroupsState();
}

function paletteGroupsCell(event) {
  const groups = state.paletteGroups;
  const canvas = groups.canvas;
  const box = canvas.getBoundingClientRect();
  const x = (event.clientX - box.left) * (canvas.width / box.width);
  const y = (event.clientY - box.top) * (canvas.height / box.height);
  return { col: Math.floor(x / groups.virtualTileWidth), row: Math.floor(y / groups.virtualTileHeight) };
}

function applyPaletteGroupsBrush(event) {
  const groups = state.paletteGroups;
  if (!groups.canvas || !groups.virtualTileWidth || !groups.virtualTileHeight) return;
  const grid = groups.assignments;
  const inside = function (col, row) {
    return row >= 0 && row < grid.length && col >= 0 && col < grid[row].length;
  };
  const cell = paletteGroupsCell(event);
  if (!inside(cell.col, cell.row)) return;
  const half = Math.floor(groups.brushSize / 2);
  const value = groups.tool === 'eraser' ? null : groups.selectedGroup;
  for (let row = cell.row - half; row <= cell.row + half; row++) {
    for (let col = cell.col - half; col <= cell.col + half; col++) {
      if (inside(col, row)) grid[row][col] = value;
    }
  }
  renderPaletteGroupsOverlay();
}

function renderPaletteGroupsOverlay() {
  const groups = state.paletteGroups;
  const canvas = groups.canvas;
  if (!canvas || !groups.ctx) return;
  const ctx = groups.ctx;
  const tw = groups.virtualTileWidth;
  const th = groups.virtualTileHeight;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  groups.assignments.forEach(function (row, r) {
    row.forEach(function (group, c) {
      if (!isPaletteGroup(group)) return;
      ctx.fillStyle = PALETTE_GROUP_COLORS[group];
      ctx.fillRect(c * tw, r * th, tw, th);
    });
  });
  ctx.strokeStyle = 'rgba(255, 255, 255, 0.2)';
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let c = 0; c <= groups.gridWidth; c++) {
    ctx.moveTo(c * tw, 0);
    ctx.lineTo(c * tw, canvas.height);
  }
  for (let r = 0; r <= groups.gridHeight; r++) {
    ctx.moveTo(0, r * th);
    ctx.lineTo(canvas.width, r * th);
  }
  ctx.stroke();
}

function togglePaletteGroupsEditing(enabled) {
  showSourceEditor('paletteGroups', 'palette-groups', enabled);
}

function setPaletteGroupsTool(tool) {
  state.paletteGroups.tool = tool;
  $('pg-brush').classList.toggle('is-active', tool === 'brush');
  $('pg-eraser').classList.toggle('is-active', tool === 'eraser');
}

// Needs no picture: without a grid the snapshot is an empty grid.
function savePaletteGroupsState() {
  const groups = state.paletteGroups;
  markProjectDirty();
  pushEditorSnapshot(groups, copyPaletteGroupsGrid(groups.assignments || []));
}

function restorePaletteGroupsSnapshot(snapshot) {
  if (!snapshot) return;
  state.paletteGroups.assignments = copyPaletteGroupsGrid(snapshot);
  renderPaletteGroupsOverlay();
}

function undoPaletteGroups() {
  restorePaletteGroupsSnapshot(stepEditorHistoryBack(state.paletteGroups));
}

function redoPaletteGroups() {
  restorePaletteGroupsSnapshot(stepEditorHistoryForward(state.paletteGroups));
}

function clearPaletteGroups() {
  const groups = state.paletteGroups;
  groups.assignments = emptyPaletteGroupsGrid(groups.gridWidth, groups.gridHeight);
  renderPaletteGroupsOverlay();
  savePaletteGroupsState();
}

function initPaletteGroupsSelector() {
  const selector = $('palette-groups-selector');
  if (!selector) return;
  selector.replaceChildren();
  for (let g = 0; g < PALETTE_GROUP_COUNT; g++) {
    const button = element('button', 'pg-group-btn');
    button.type = 'button';
    button.dataset.group = String(g);
    button.textContent = g.toString(16).toUpperCase();
    button.title = 'Groupe ' + g;
    button.addEventListener('click', function () { selectPaletteGroup(g); });
    selector.appendChild(button);
  }
  selectPaletteGroup(state.paletteGroups.selectedGroup);
}

function selectPaletteGroup(group) {
  state.paletteGroups.selectedGroup = group;
  document.querySelectorAll('.pg-group-btn').forEach(function (button) {
    button.classList.toggle('is-selected', button.dataset.group === String(group));
  });
}

// The editor's keys while it is on; true when the key was taken.
function handlePaletteGroupsKey(event) {
  if (!state.paletteGroups.isEditing || isTextEntryFocused()) return false;
  const taken = handleEditorHistoryKeys(event, undoPaletteGroups, redoPaletteGroups, function () {
    setPaletteGroupsTool(state.paletteGroups.tool === 'brush' ? 'eraser' : 'brush');
  });
  if (taken) return true;
  if (!/^[0-9a-fA-F]$/.test(event.key)) return false;
  selectPaletteGroup(parseInt(event.key, 16));
  event.preventDefault();
  return true;
}

// Run once at start-up.
function setupPaletteGroupsEventListeners() {
  $('palette-groups-toggle').addEventListener('click', function () {
    togglePaletteGroupsEditing(!state.paletteGroups.isEditing);
  });
  $('pg-brush').addEventListener('click', function () { setPaletteGroupsTool('brush'); });
  $('pg-eraser').addEventListener('click', function () { setPaletteGroupsTool('eraser'); });
  const size = $('pg-brush-size');
  size.addEventListener('input', function () {
    state.paletteGroups.brushSize = parseDecimalInt(size.value);
    $('pg-brush-size-value').textContent = String(state.paletteGroups.brushSize);
  });
  $('pg-undo').addEventListener('click', undoPaletteGroups);
  $('pg-redo').addEventListener('click', redoPaletteGroups);
  $('pg-clear').addEventListener('click', clearPaletteGroups);
  initPaletteGroupsSelector();
}

// The editors that paint on the source view, by name, each given its switch.
const SOURCE_EDITORS = {
  mask: function (on) { toggleMaskEditing(on); },
  paletteGroups: function (on) { togglePaletteGroupsEditing(on); },
};

// Switches the source-view editor `state[name]` on or off: its canvas, its
// tools (`PREFIX-tools`) and its button (`PREFIX-toggle`).
function showSourceEditor(name, prefix, enabled) {
  const editor = state[name];
  editor.isEditing = Boolean(enabled);
  if (editor.canvas) {
    editor.canvas.classList.toggle('is-editing', editor.isEditing);
    editor.canvas.classList.toggle('is-visible', editor.isEditing);
  }
  $(prefix + '-tools').classList.toggle('is-visible', editor.isEditing);
  $(prefix + '-toggle').classList.toggle('is-active', editor.isEditing);
  if (editor.isEditing) switchOffOtherSourceEditors(name);
}

// Only one editor paints on the source view at a time: the one switched on turns the others off.
function switchOffOtherSourceEditors(name) {
  Object.keys(SOURCE_EDITORS).forEach(function (other) {
    if (other !== name) SOURCE_EDITORS[other](false);
  });
}

// Before a new picture replaces the source view: both editors off, the old
// mask gone (it belongs to the old picture), the grid kept for the next one.
function detachSourceEditors() {
  toggleMaskEditing(false);
  togglePaletteGroupsEditing(false);
  const mask = state.mask;
  cancelPolygon();
  mask.canvas = null;
  mask.ctx = null;
  mask.width = 0;
  mask.height = 0;
  mask.isDrawing = false;
  mask.shapeStart = null;
  resetEditorHistory(mask);
  mask.bytes = null;
  state.paletteGroups.canvas = null;
  state.paletteGroups.ctx = null;
  state.paletteGroups.isDrawing = false;
}

// Once the picture has loaded; a picture replaced before its load gets nothing.
function attachSourceEditors(picture) {
  if (!picture.isConnected) return;
  initMaskCanvas(picture.naturalWidth, picture.naturalHeight);
  initPaletteGroupsCanvas();
}

// ---------------------------------------------------------------------------
// Tile pixel editor
// ---------------------------------------------------------------------------

// The menu's assumed size, kept this far inside the window's right and bottom edges.
const TILE_MENU_WIDTH = 180;
const TILE_MENU_HEIGHT = 40;
const TILE_MENU_MARGIN = 10;

function outputTilesPerRow() {
  return Math.floor((state.outputWidth || 256) / 8);
}

function outputTileCount() {
  return outputTilesPerRow() * Math.floor((state.outputHeight || 256) / 8);
}

// Red, green and blue of a "#RRGGBB" text, or null when it is not one.
function colorTextChannels(text) {
  if (!isColorText(text)) return null;
  return {
    r: parseInt(text.slice(1, 3), 16),
    g: parseInt(text.slice(3, 5), 16),
    b: parseInt(text.slice(5, 7), 16),
  };
}

// The on-screen box already holds the zoom and pan, so scaling by it is enough.
function getTileAndPixelFromEvent(event) {
  const view = $('output-canvas');
  const picture = view ? view.querySelector('.viewer__image') : null;
  if (!picture) return { tileIndex: -1 };
  const box = picture.getBoundingClientRect();
  if (!(box.width > 0 && box.height > 0)) return { tileIndex: -1 };
  const x = Math.floor((event.clientX - box.left) * (picture.width / box.width));
  const y = Math.floor((event.clientY - box.top) * (picture.height / box.height));
  const width = state.outputWidth || 256;
  const height = state.outputHeight || 256;
  if (x < 0 || y < 0 || x >= width || y >= height) return { tileIndex: -1 };
  const tileIndex = Math.floor(y / 8) * outputTilesPerRow() + Math.floor(x / 8);
  return { tileIndex: tileIndex, paletteIndex: state.tilePaletteMap[tileIndex], x: x, y: y };
}

function toggleTileEditing(enabled) {
  const editor = state.tileEditor;
  editor.isEditing = Boolean(enabled);
  const picture = $('output-image-canvas');
  if (picture) picture.classList.toggle('tile-editing', editor.isEditing);
  const tools = $('tile-editor-tools');
  if (tools) tools.classList.toggle('is-visible', editor.isEditing);
  const toggle = $('tile-editor-toggle');
  if (toggle) toggle.classList.toggle('is-active', editor.isEditing);
  if (editor.isEditing) {
    hideTileHover(true);
    // Forgotten so that the hover shows the tile under the pointer again once the editor is off.
    state.hoveredTile = null;
    state.hoveredTileIndex = null;
  } else {
    editor.isDrawing = false;
    editor.lastPixel = null;
    unlockAllTiles();
    editor.selectedColor = null;
  }
}

function setTileEditorTool(tool) {
  state.tileEditor.tool = tool;
  const brush = $('tile-editor-brush');
  if (brush) brush.classList.toggle('is-active', tool === 'brush');
  const select = $('tile-editor-select');
  if (select) select.classList.toggle('is-active', tool === 'select');
  const picture = $('output-image-canvas');
  if (picture) picture.classList.toggle('tool-select', tool === 'select');
}

function lockTilesExceptPalette(paletteIndex) {
  const editor = state.tileEditor;
  const count = outputTileCount();
  editor.lockedTiles = new Array(count);
  for (let t = 0; t < count; t++) editor.lockedTiles[t] = state.tilePaletteMap[t] !== paletteIndex;
  editor.activePaletteIndex = paletteIndex;
  drawLockedTileOverlay();
}

function drawLockedTileOverlay() {
  const overlay = $('tile-lock-overlay');
  if (!overlay) return;
  const ctx = overlay.getContext('2d');
  ctx.clearRect(0, 0, overlay.width, overlay.height);
  ctx.fillStyle = 'rgba(0, 0, 0, 0.5)';
  const columns = outputTilesPerRow();
  state.tileEditor.lockedTiles.forEach(function (locked, t) {
    if (locked) ctx.fillRect((t % columns) * 8, Math.floor(t / columns) * 8, 8, 8);
  });
  overlay.classList.add('is-active');
}

function unlockAllTiles() {
  const editor = state.tileEditor;
  editor.lockedTiles = [];
  editor.activePaletteIndex = null;
  const overlay = $('tile-lock-overlay');
  if (!overlay) return;
  overlay.getContext('2d').clearRect(0, 0, overlay.width, overlay.height);
  overlay.classList.remove('is-active');
}

function updateTileEditorPalette(paletteIndex) {
  const row = $('tile-editor-palette');
  if (!row || paletteIndex === null || paletteIndex === undefined) return;
  const palette = state.palettes[paletteIndex];
  if (!palette) return;
  const editor = state.tileEditor;
  $('tile-editor-palette-num').textContent = String(paletteIndex);
  row.replaceChildren();
  const wanted = editor.selectedColor === null ? null : String(editor.selectedColor).toUpperCase();
  palette.forEach(function (color, i) {
    const swatch = element('div', 'tile-editor-swatch');
    const levels = hexToRGB333(color);
    swatch.style.backgroundColor = color;
    swatch.title = 'R:' + levels.r + ' G:' + levels.g + ' B:' + levels.b + ' (' + color + ', index ' + i + ')';
    swatch.dataset.colorIndex = String(i);
    swatch.addEventListener('click', function () { selectTileEditorColor(color, swatch); });
    if (wanted === null ? i === 1 : String(color).toUpperCase() === wanted) swatch.classList.add('is-selected');
    row.appendChild(swatch);
  });
  if (wanted === null && palette.length > 1) editor.selectedColor = palette[1];
}

function selectTileEditorColor(color, swatch) {
  state.tileEditor.selectedColor = color;
  document.querySelectorAll('#tile-editor-palette .tile-editor-swatch').forEach(function (other) {
    other.classList.toggle('is-selected', other === swatch);
  });
}

function startTileEditorDraw(event) {
  const editor = state.tileEditor;
  // Shift belongs to the view's pan, as in the palette-groups editor.
  if (!editor.isEditing || event.button === 2 || event.shiftKey) return;
  const at = getTileAndPixelFromEvent(event);
  if (at.tileIndex < 0 || state.emptyTiles[at.tileIndex]) return;

  if (editor.tool === 'select') {
    if (!state.palettes[at.paletteIndex]) return;
    lockTilesExceptPalette(at.paletteIndex);
    updateTileEditorPalette(at.paletteIndex);
    return;
  }

  if (editor.activePaletteIndex === null || editor.lockedTiles[at.tileIndex]) return;
  if (editor.history.length === 0) saveTileEditorState();
  editor.isDrawing = true;
  editor.lastPixel = { x: at.x, y: at.y };
  if (editor.selectedColor !== null) drawPixelAt(at.x, at.y);
}

// Moves are not joined: a fast move leaves gaps. Empty tiles are painted once a stroke is under way.
function drawTileEditorPixel(event) {
  const editor = state.tileEditor;
  if (!editor.isDrawing || !editor.isEditing) return;
  const at = getTileAndPixelFromEvent(event);
  if (at.tileIndex < 0 || editor.lockedTiles[at.tileIndex]) return;
  const last = editor.lastPixel;
  if (last && last.x === at.x && last.y === at.y) return;
  editor.lastPixel = { x: at.x, y: at.y };
  if (editor.selectedColor !== null) drawPixelAt(at.x, at.y);
}

function stopTileEditorDraw() {
  const editor = state.tileEditor;
  if (!editor.isDrawing) return;
  editor.isDrawing = false;
  editor.lastPixel = null;
  saveTileEditorState();
  drawHistogram();
}

function drawPixelAt(x, y) {
  const canvas = $('output-image-canvas');
  const image = state.originalImageData;
  // Until the new preview has loaded, the pixels may still be the previous result's.
  if (!canvas || !image || image.width !== canvas.width || image.height !== canvas.height) return;
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  const color = colorTextChannels(state.tileEditor.selectedColor);
  if (!color) return;
  const i = (y * image.width + x) * 4;
  image.data[i] = color.r;
  image.data[i + 1] = color.g;
  image.data[i + 2] = color.b;
  image.data[i + 3] = 255;
  applyCrtBlur();
}

function saveTileEditorState() {
  const image = state.originalImageData;
  if (!image) return;
  pushEditorSnapshot(state.tileEditor, {
    data: new Uint8ClampedArray(image.data),
    width: image.width,
    height: image.height,
    tilePaletteMap: state.tilePaletteMap.slice(),
  });
}

function restoreTileEditorSnapshot(snapshot) {
  if (!snapshot) return;
  state.originalImageData = new ImageData(new Uint8ClampedArray(snapshot.data), snapshot.width, snapshot.height);
  state.tilePaletteMap = snapshot.tilePaletteMap.slice();
  applyCrtBlur();
  const active = state.tileEditor.activePaletteIndex;
  if (active !== null) lockTilesExceptPalette(active);
  drawHistogram();
}

function undoTileEditor() {
  restoreTileEditorSnapshot(stepEditorHistoryBack(state.tileEditor));
}

function redoTileEditor() {
  restoreTileEditorSnapshot(stepEditorHistoryForward(state.tileEditor));
}

// Right click with the brush: the system menu never shows; non-empty tiles get ours.
function onOutputContextMenu(event) {
  const editor = state.tileEditor;
  if (!editor.isEditing || editor.tool !== 'brush') return;
  event.preventDefault();
  const at = getTileAndPixelFromEvent(event);
  if (at.tileIndex < 0 || state.emptyTiles[at.tileIndex]) return;
  editor.contextMenuTileIndex = at.tileIndex;
  showTileContextMenu(event.clientX, event.clientY);
}

function showTileContextMenu(x, y) {
  const menu = $('tile-context-menu');
  if (!menu) return;
  menu.style.left = Math.min(x, window.innerWidth - TILE_MENU_WIDTH - TILE_MENU_MARGIN) + 'px';
  menu.style.top = Math.min(y, window.innerHeight - TILE_MENU_HEIGHT - TILE_MENU_MARGIN) + 'px';
  menu.classList.add('is-visible');
}

function hideTileContextMenu() {
  const menu = $('tile-context-menu');
  if (menu) menu.classList.remove('is-visible');
}

function showPaletteSelector() {
  const grid = $('palette-selector-grid');
  const modal = $('palette-selector-modal');
  if (!grid || !modal) return;
  const current = state.tilePaletteMap[state.tileEditor.contextMenuTileIndex];
  grid.replaceChildren();
  state.palettes.forEach(function (palette, i) {
    const item = element('div', 'palette-selector-item');
    if (i === current) item.classList.add('is-current');
    const caption = element('div', 'palette-selector-label');
    caption.textContent = 'Palette ' + i + (i === current ? ' (current)' : '');
    const colors = element('div', 'palette-selector-colors');
    palette.forEach(function (color) {
      const square = element('span', 'palette-selector-color');
      square.style.backgroundColor = color;
      colors.appendChild(square);
    });
    item.append(caption, colors);
    item.addEventListener('click', function () { convertTileToPalette(i); });
    grid.appendChild(item);
  });
  modal.classList.add('is-visible');
}

function hidePaletteSelector() {
  const modal = $('palette-selector-modal');
  if (modal) modal.classList.remove('is-visible');
}

// Strictly smaller distances only, so the first of equally near colours wins: the
// rule of the engine's match_color (core/engine/colour_text.*, used by dithering.*).
function findClosestColorInPalette(r, g, b, palette) {
  let best = { r: 0, g: 0, b: 0 };
  let bestDistance = Infinity;
  palette.forEach(function (color) {
    const c = colorTextChannels(color);
    if (!c) return;
    const distance = (r - c.r) * (r - c.r) + (g - c.g) * (g - c.g) + (b - c.b) * (b - c.b);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = c;
    }
  });
  return best;
}

function convertTileToPalette(targetPaletteIndex) {
  hidePaletteSelector();
  const editor = state.tileEditor;
  const tile = editor.contextMenuTileIndex;
  const palette = state.palettes[targetPaletteIndex];
  const image = state.originalImageData;
  if (tile === null || !palette || !image) return;
  if (editor.history.length === 0) saveTileEditorState();

  const columns = outputTilesPerRow();
  const left = (tile % columns) * 8;
  const top = Math.floor(tile / columns) * 8;
  for (let y = top; y < top + 8 && y < image.height; y++) {
    for (let x = left; x < left + 8 && x < image.width; x++) {
      const i = (y * image.width + x) * 4;
      const c = findClosestColorInPalette(image.data[i], image.data[i + 1], image.data[i + 2], palette);
      image.data[i] = c.r;
      image.data[i + 1] = c.g;
      image.data[i + 2] = c.b;
    }
  }
  state.tilePaletteMap[tile] = targetPaletteIndex;
  applyCrtBlur();
  lockTilesExceptPalette(targetPaletteIndex);
  updateTileEditorPalette(targetPaletteIndex);
  drawHistogram();
  saveTileEditorState();
  editor.contextMenuTileIndex = null;
}

function resetTileEditorState() {
  const editor = state.tileEditor;
  editor.isEditing = false;
  editor.isDrawing = false;
  editor.tool = 'brush';
  resetEditorHistory(editor);
  editor.selectedColor = null;
  editor.activePaletteIndex = null;
  editor.lockedTiles = [];
  editor.lastPixel = null;
  editor.contextMenuTileIndex = null;
  hideTileContextMenu();
  hidePaletteSelector();
  toggleTileEditing(false);
  setTileEditorTool('brush');
  const row = $('tile-editor-palette');
  if (row) row.replaceChildren();
  const number = $('tile-editor-palette-num');
  if (number) number.textContent = '-';
}

// The editor's keys while it is on; true when the key was taken, which ends the dispatch.
function handleTileEditorKey(event) {
  if (!state.tileEditor.isEditing || isTextEntryFocused()) return false;
  return handleEditorHistoryKeys(event, undoTileEditor, redoTileEditor, function () {
    setTileEditorTool(state.tileEditor.tool === 'brush' ? 'select' : 'brush');
  });
}

// Bound once: the output view and the two layers outlive conversions.
function setupTileEditor() {
  $('tile-editor-toggle').addEventListener('click', function () {
    toggleTileEditing(!state.tileEditor.isEditing);
  });
  $('tile-editor-brush').addEventListener('click', function () { setTileEditorTool('brush'); });
  $('tile-editor-select').addEventListener('click', function () { setTileEditorTool('select'); });
  $('tile-editor-undo').addEventListener('click', undoTileEditor);
  $('tile-editor-redo').addEventListener('click', redoTileEditor);

  const view = $('output-canvas');
  view.addEventListener('mousedown', startTileEditorDraw);
  view.addEventListener('mousemove', drawTileEditorPixel);
  view.addEventListener('mouseup', stopTileEditorDraw);
  view.addEventListener('mouseleave', stopTileEditorDraw);
  view.addEventListener('contextmenu', onOutputContextMenu);

  const menu = $('tile-context-menu');
  document.addEventListener('click', function (event) {
    if (!menu.contains(event.target)) hideTileContextMenu();
  });
  $('convert-to-palette-btn').addEventListener('click', function () {
    hideTileContextMenu();
    showPaletteSelector();
  });
  $('palette-selector-cancel').addEventListener('click', hidePaletteSelector);
}

// ---------------------------------------------------------------------------
// Editors' contributions to a conversion
// ---------------------------------------------------------------------------

// Pixels of the mask read at a time: its RGBA copy is held a band of rows at once.
const MASK_READ_BAND_PIXELS = 1 << 20;

function maskBandRows(width) {
  return Math.max(1, Math.floor(MASK_READ_BAND_PIXELS / width));
}

// 0 where red is below 128 (dithered), 255 elsewhere, from RGBA pixels.
function maskValuesInto(bytes, offset, rgba, count) {
  for (let i = 0; i < count; i++) bytes[offset + i] = rgba[i * 4] < 128 ? 0 : 255;
}

// One byte per mask pixel (see maskValuesInto) read from the canvas; null without
// a mask.
function readMaskCanvas() {
  const mask = state.mask;
  if (!mask.ctx || !mask.width || !mask.height) return null;
  const bytes = new Uint8Array(mask.width * mask.height);
  const rows = maskBandRows(mask.width);
  for (let top = 0; top < mask.height; top += rows) {
    const band = Math.min(rows, mask.height - top);
    const pixels = mask.ctx.getImageData(0, top, mask.width, band).data;
    maskValuesInto(bytes, top * mask.width, pixels, band * mask.width);
  }
  return bytes;
}

// The mask's bytes for a conversion, which the shell's transport carries
// compactly; null without a mask. Every change of the mask ends with a snapshot
// of it, so at rest the last snapshot holds what the canvas shows: its runs are
// expanded instead of reading the canvas (copying a large canvas out costs more
// than the conversion), and its bytes serve each conversion until the mask
// changes. The request is serialised at once, so the next mask's bytes are
// written over the same array: a fresh array of that size after each change
// cost the web process more than the expansion.
function getMaskBytes() {
  const mask = state.mask;
  if (!mask.ctx || !mask.width || !mask.height) return null;
  const snapshot = mask.history[mask.historyIndex];
  if (mask.isDrawing || !snapshot || snapshot.width !== mask.width || snapshot.height !== mask.height) {
    return readMaskCanvas();
  }
  if (!mask.bytes || mask.bytes.snapshot.deref() !== snapshot) {
    // A translucent pixel put back by undo may read back otherwise than it was
    // taken (the canvas keeps it premultiplied): such a mask is read again.
    const bytes = snapshot.opaque ? maskSnapshotValues(snapshot, mask.bytes && mask.bytes.bytes) : readMaskCanvas();
    // A snapshot that leaves the history is not kept alive for this.
    mask.bytes = { snapshot: new WeakRef(snapshot), bytes: bytes };
  }
  return mask.bytes.bytes;
}

// One value per mask pixel, as a plain list, read from the canvas; null without a mask.
function getMaskData() {
  const bytes = readMaskCanvas();
  return bytes && Array.from(bytes);
}

// One group (0-15) or -1 per output tile, spread over the picture's box; empty without a grid.
function getPaletteGroupConstraints() {
  const groups = state.paletteGroups;
  const grid = groups.assignments;
  if (!grid || grid.length === 0) return [];
  const W = parseDecimalInt($('output-width-tiles').value);
  const H = parseDecimalInt($('output-height-tiles').value);
  const keepRatio = $('keep-ratio').checked;
  const cell = function (col, row) {
    const value = grid[row] ? grid[row][col] : null;
    return value === null || value === undefined ? -1 : value;
  };
  const out = [];
  if (!keepRatio && grid.length === H && grid[0].length === W) {
    for (let ty = 0; ty < H; ty++) for (let tx = 0; tx < W; tx++) out.push(cell(tx, ty));
    return out;
  }
  const picture = $('source-image');
  if (!picture) return [];
  const sw = picture.naturalWidth;
  const sh = picture.naturalHeight;
  const dw = 8 * W;
  const dh = 8 * H;
  let boxW = dw;
  let boxH = dh;
  if (keepRatio) {
    const r = sw / sh;
    if (r > dw / dh) boxH = Math.min(roundHalfUp(dw / r), dh);
    else boxW = Math.min(roundHalfUp(dh * r), dw);
  }
  const tx0 = Math.floor(Math.floor((dw - boxW) / 2) / 8);
  const ty0 = Math.floor(Math.floor((dh - boxH) / 2) / 8);
  const bw = Math.ceil(boxW / 8);
  const bh = Math.ceil(boxH / 8);
  for (let ty = 0; ty < H; ty++) {
    for (let tx = 0; tx < W; tx++) {
      const inside = tx >= tx0 && tx < tx0 + bw && ty >= ty0 && ty < ty0 + bh;
      out.push(inside
        ? cell(Math.floor((tx - tx0) * groups.gridWidth / bw), Math.floor((ty - ty0) * groups.gridHeight / bh))
        : -1);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Conversion
// ---------------------------------------------------------------------------

function showProgress(show, text) {
  const overlay = $('progress-overlay');
  overlay.classList.toggle('is-visible', show);
  $('progress-text').textContent = text === undefined ? DEFAULT_PROGRESS_TEXT : text;
  if (show) $('progress-fill').style.width = '0%';
  state.isConverting = show;
}

function updateProgress(percent, text) {
  if (text) $('progress-text').textContent = text;
  if (percent !== undefined && percent !== null) $('progress-fill').style.width = percent + '%';
}

function readConversionSettings() {
  const paletteCount = parseDecimalInt($('palette-count').value);
  const fixed = $('color0-mode').value === 'fixed';
  return {
    inputPath: state.inputImage,
    resizeMethod: $('resize-method').value,
    paletteCount: Number.isNaN(paletteCount) ? null : paletteCount,
    ditherMode: $('dither-mode').value,
    backgroundColor: fixed ? state.fixedColor0 : $('background-color').value,
    keepRatio: $('keep-ratio').checked,
    targetWidth: parseDecimalInt($('output-width-tiles').value) * 8,
    targetHeight: parseDecimalInt($('output-height-tiles').value) * 8,
  };
}

async function runConversion() {
  if (!state.inputImage) {
    refuseAction('Aucune image source sélectionnée.');
    return;
  }
  if (state.isConverting) return;
  resetTileEditorState();
  clearStatus();

  const output = $('output-canvas');
  const previousView = Array.from(output.childNodes);
  const waiting = element('p', 'viewer__placeholder');
  waiting.textContent = DEFAULT_PROGRESS_TEXT;
  output.replaceChildren(waiting);

  showProgress(true);
  updateProgress(0, 'Démarrage de la conversion...');
  await nextAnimationFrame();
  await nextAnimationFrame();

  let unlisten = null;
  try {
    const controls = readConversionSettings();
    unlisten = await shell.listen('conversion-progress', function (payload) {
      if (payload) updateProgress(payload.percent, payload.stage);
    });
    const maskData = $('dither-mask').checked ? getMaskBytes() : null;
    const args = {
      inputPath: controls.inputPath,
      resizeMethod: controls.resizeMethod,
      paletteCount: controls.paletteCount,
      ditherMode: controls.ditherMode,
      backgroundColor: controls.backgroundColor,
      keepRatio: controls.keepRatio,
      curveLut: getCurveLUT(),
      targetWidth: controls.targetWidth,
      targetHeight: controls.targetHeight,
      useDitherMask: maskData !== null,
      ditherMask: maskData || [],
      maskWidth: state.mask.width,
      maskHeight: state.mask.height,
      paletteGroupConstraints: getPaletteGroupConstraints(),
      seed: state.seed,
    };
    const result = await shell.invoke('run_conversion', args);
    showConversionResult(result, args.targetWidth, args.targetHeight);
  } catch (err) {
    // The state keeps the last result, so the view shows it again, redrawn from
    // its pixels (a canvas taken out of the page may come back blank).
    output.replaceChildren.apply(output, previousView);
    applyCrtBlur();
    reportConversionFailure(err, Boolean(state.outputImageBase64));
  } finally {
    if (unlisten) unlisten();
    setTimeout(function () { showProgress(false); }, 500);
  }
}

// Only a success replaces the result, so the previous one stays in view and in
// the exports, and the status line says that it is the previous one: clearing it
// would take away what the user can still export.
function reportConversionFailure(err, previousShown) {
  const reason = errorText(err);
  console.error('Conversion error:', reason);
  updateProgress(0, 'Erreur de conversion');
  const kept = previousShown ? ' — le résultat affiché est celui de la conversion précédente.' : '';
  showStatus('error', 'Erreur de conversion: ' + reason + kept);
}

function computeTileStats(total, unique) {
  return { total: total, unique: unique, duplicates: total - unique, tilesBytes: unique * 32, batBytes: total * 2 };
}

function isConversionResult(result) {
  return Boolean(result) && typeof result.preview_base64 === 'string' &&
    Array.isArray(result.palettes) && result.palettes.every(Array.isArray) &&
    Array.isArray(result.tile_palette_map) && Array.isArray(result.empty_tiles) &&
    Array.isArray(result.tile_to_unique) &&
    Number.isInteger(result.tile_count) && Number.isInteger(result.unique_tile_count);
}

function showConversionResult(result, width, height) {
  if (!isConversionResult(result)) throw new Error('unexpected run_conversion reply');
  state.palettes = result.palettes;
  state.tilePaletteMap = result.tile_palette_map;
  state.emptyTiles = result.empty_tiles;
  state.tileToUnique = result.tile_to_unique;
  state.outputImageBase64 = result.preview_base64;
  state.tileStats = computeTileStats(result.tile_count, result.unique_tile_count);

  const view = $('output-canvas');
  const stage = element('div', 'viewer__stage');
  const wrapper = element('div', 'viewer__image-wrapper');
  const picture = element('canvas', 'viewer__image', 'output-image-canvas');
  picture.width = width;
  picture.height = height;
  const lock = element('canvas', 'tile-lock-overlay', 'tile-lock-overlay');
  lock.width = width;
  lock.height = height;
  wrapper.append(picture, lock);
  stage.append(wrapper, element('div', 'tile-highlight', 'tile-highlight'));
  const zoom = element('canvas', 'tile-zoom', 'tile-zoom');
  zoom.width = 80;
  zoom.height = 80;
  view.replaceChildren(stage, zoom);
  state.outputWidth = width;
  state.outputHeight = height;

  const png = new Image();
  png.onload = function () {
    if (!picture.isConnected) return;
    const ctx = picture.getContext('2d');
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(png, 0, 0);
    state.originalImageData = ctx.getImageData(0, 0, width, height);
    applyCrtBlur();
    drawHistogram();
  };
  png.onerror = function () { reportConversionFailure('the preview PNG could not be decoded', false); };
  png.src = 'data:image/png;base64,' + result.preview_base64;

  showTileStats();
  applyZoom('output');
  renderPalettes(result.palettes, result.tile_palette_map);
  setupTileHover();
}

function showTileStats() {
  const stats = state.tileStats;
  const vramTotal = stats.tilesBytes + stats.batBytes;
  const exceeded = vramTotal > VRAM_CAPACITY;
  const meta = $('output-meta');
  const first = element('span', 'output-meta__tiles');
  first.textContent = stats.total + ' tuiles (' + stats.unique + ' uniques, ' + stats.duplicates + ' doublons)';
  const second = element('span', 'output-meta__vram');
  second.textContent = 'VRAM: ' + formatOneDecimal(vramTotal / 1024) + ' Ko (BAT: ' + stats.batBytes +
    ' + Tuiles: ' + stats.tilesBytes + ')' + (exceeded ? ' — capacité VRAM dépassée' : '');
  second.classList.toggle('vram-exceeded', exceeded);
  meta.replaceChildren(first, element('br'), second);
}

// ---------------------------------------------------------------------------
// Project file
// ---------------------------------------------------------------------------

// The shell's local-file scheme, in which a picture path may have been stored as a URL.
const LOCAL_FILE_PROTOCOL = 'localfile:';
const MASK_DATA_URL_PREFIX = 'data:image/png;base64,';

function projectSettings() {
  return settingsRecord('project');
}

function projectMaskRecord() {
  const canvas = state.mask.canvas;
  if (!canvas || !canvas.width || !canvas.height) return null;
  return { width: canvas.width, height: canvas.height, dataUrl: canvas.toDataURL('image/png') };
}

function projectPaletteGroupsRecord() {
  const groups = state.paletteGroups;
  if (!groups.assignments || groups.assignments.length === 0) return null;
  return {
    gridWidth: groups.gridWidth,
    gridHeight: groups.gridHeight,
    assignments: groups.assignments.map(function (row) {
      return Array.from(row, function (cell) { return isPaletteGroup(cell) ? cell : null; });
    }),
  };
}

function projectText() {
  return JSON.stringify({
    version: PROJECT_VERSION,
    sourceImagePath: state.inputImage || null,
    settings: projectSettings(),
    curvePoints: state.curvePoints.map(function (p) { return { x: p.x, y: p.y }; }),
    fixedColor0: state.fixedColor0,
    ditherMask: projectMaskRecord(),
    paletteGroups: projectPaletteGroupsRecord(),
  }, null, 2);
}

async function saveProject() {
  let path;
  try {
    path = await shell.invoke('save_project', { content: projectText(), defaultPath: state.projectPath || null });
  } catch (err) {
    console.error('Failed to save project:', errorText(err));
    window.alert('Erreur lors de la sauvegarde du projet: ' + errorText(err));
    return;
  }
  if (typeof path !== 'string' || !path) return;
  console.log('Project saved to:', path);
  state.projectPath = path;
  clearProjectDirty();
}

async function loadProject() {
  // A second load while one is under way would interleave two restores.
  if (state.isLoadingProject) return;
  state.isLoadingProject = true;
  try {
    await loadProjectFromDialog();
  } catch (err) {
    clearStatus();
    console.error('Failed to load project:', errorText(err));
    window.alert('Erreur lors du chargement du projet: ' + errorText(err));
  } finally {
    state.isLoadingProject = false;
  }
}

async function loadProjectFromDialog() {
  const reply = await shell.invoke('load_project', {});
  if (!reply) return;
  clearStatus();
  if (!Array.isArray(reply) || typeof reply[0] !== 'string' || typeof reply[1] !== 'string') {
    throw new Error('unexpected load_project reply');
  }
  const path = reply[0];
  state.projectPath = path;
  const project = JSON.parse(reply[1]);
  const version = project && typeof project === 'object' ? project.version : undefined;
  if (typeof version !== 'number' || !(version > 0) || version > PROJECT_VERSION) {
    window.alert("Ce fichier projet est incompatible avec cette version de Tessaline II.");
    return;
  }

  // Everything that can refuse the file is read first, so that a refused file
  // changes nothing.
  const picturePath = projectPicturePath(project.sourceImagePath);
  const picture = picturePath ? await projectPicture(picturePath) : null;
  const shown = picture !== null && picture.naturalWidth > 0;
  const groups = shown ? projectPaletteGroups(project.paletteGroups) : null;
  const mask = shown ? await projectMask(project.ditherMask, picture) : null;

  if (project.settings && typeof project.settings === 'object') restoreSettings('project', project.settings);

  if (Array.isArray(project.curvePoints)) {
    if (isValidCurve(project.curvePoints)) {
      state.curvePoints = project.curvePoints.map(function (p) { return { x: p.x, y: p.y }; });
    } else {
      console.warn('Courbe du projet ignorée: neuf points croissants attendus.');
    }
    redrawCurve();
  }

  if (isColorText(project.fixedColor0)) {
    state.fixedColor0 = project.fixedColor0.toUpperCase();
    updateColor0Preview();
  }

  if (picture) {
    await placeSourcePicture(picturePath, picture).catch(function () {});
    if (shown && mask) restoreDitherMask(mask);
    if (shown && groups) restorePaletteGroups(groups);
  }

  console.log('Project loaded from:', path);
  state.isLoadingProject = false;
  clearProjectDirty();
}

// A project file that the page cannot restore whole; its text goes to the message box.
function damagedProject(text) {
  return new Error('fichier projet endommagé: ' + text);
}

// The project's picture, loaded before it is shown; one that cannot be shown is
// still returned, to name the stored path in the source view.
async function projectPicture(path) {
  const picture = sourcePictureElement(path);
  try {
    await pictureLoaded(picture, path);
  } catch (err) {
    console.warn('Could not load source image from project:', errorText(err));
    showStatus('warning', unshownPictureText(await unshownPictureReason(path)));
  }
  return picture;
}

// The largest tile grid of the BAT sizes offered: no output, and so no
// palette-groups grid, is larger.
function largestTileGrid() {
  const sizes = Array.from($('bat-size').options, function (o) { return o.value.split('x').map(Number); });
  return {
    width: Math.max.apply(null, sizes.map(function (size) { return size[0]; })),
    height: Math.max.apply(null, sizes.map(function (size) { return size[1]; })),
  };
}

// The stored grid's shape and cells, or null when the file holds none; every cell
// that is not a group 0-15 is empty.
function projectPaletteGroups(record) {
  if (!record || typeof record !== 'object' || !Array.isArray(record.assignments)) return null;
  const stored = record.assignments;
  const rows = Number.isInteger(record.gridHeight) && record.gridHeight > 0 ? record.gridHeight : stored.length;
  const longest = stored.reduce(function (n, row) { return Array.isArray(row) ? Math.max(n, row.length) : n; }, 0);
  const columns = Number.isInteger(record.gridWidth) && record.gridWidth > 0 ? record.gridWidth : longest;
  const largest = largestTileGrid();
  if (columns > largest.width || rows > largest.height) {
    throw damagedProject('grille de groupes de palettes de ' + columns + ' × ' + rows + ' tuiles (au plus ' +
      largest.width + ' × ' + largest.height + ')');
  }
  const assignments = [];
  for (let r = 0; r < rows; r++) {
    const row = Array.isArray(stored[r]) ? stored[r] : [];
    const cells = new Array(columns);
    for (let c = 0; c < columns; c++) cells[c] = isPaletteGroup(row[c]) ? row[c] : null;
    assignments.push(cells);
  }
  return { gridWidth: columns, gridHeight: rows, assignments: assignments };
}

// The stored mask decoded, or null when it is passed over (no record, not a PNG
// data URL, or one that does not load). Its size is at most the picture's, which
// the mask editor gives every mask, and its PNG has that size.
async function projectMask(record, picture) {
  if (!record || typeof record !== 'object') return null;
  const width = record.width;
  const height = record.height;
  const dataUrl = record.dataUrl;
  if (!Number.isInteger(width) || width <= 0 || !Number.isInteger(height) || height <= 0) return null;
  if (typeof dataUrl !== 'string' || !dataUrl.startsWith(MASK_DATA_URL_PREFIX)) return null;
  if (width > picture.naturalWidth || height > picture.naturalHeight) {
    throw damagedProject('masque de ' + width + ' × ' + height + ' pour une image de ' +
      picture.naturalWidth + ' × ' + picture.naturalHeight);
  }
  const image = new Image();
  image.src = dataUrl;
  try {
    await pictureLoaded(image, 'the mask');
  } catch (err) {
    return null;
  }
  if (image.naturalWidth !== width || image.naturalHeight !== height) {
    throw damagedProject('masque de ' + width + ' × ' + height + ' dont l\'image mesure ' +
      image.naturalWidth + ' × ' + image.naturalHeight);
  }
  return { width: width, height: height, image: image };
}

function projectPicturePath(stored) {
  if (typeof stored !== 'string' || stored === '') return null;
  let url = null;
  try {
    url = new URL(stored);
  } catch (err) {
    return stored;
  }
  if (url.protocol !== LOCAL_FILE_PROTOCOL) return stored;
  try {
    return decodeURIComponent(url.pathname);
  } catch (err) {
    return url.pathname;
  }
}

// Into the new picture's mask canvas, as its first snapshot.
function restoreDitherMask(stored) {
  const mask = state.mask;
  if (!mask.canvas || !mask.ctx) return;
  resetEditorHistory(mask);
  mask.canvas.width = stored.width;
  mask.canvas.height = stored.height;
  mask.width = stored.width;
  mask.height = stored.height;
  mask.ctx.drawImage(stored.image, 0, 0);
  saveMaskState();
}

// The grid takes the stored shape, spread over the mask's size without rounding.
function restorePaletteGroups(stored) {
  const groups = state.paletteGroups;
  resetEditorHistory(groups);
  groups.gridWidth = stored.gridWidth;
  groups.gridHeight = stored.gridHeight;
  groups.assignments = stored.assignments;
  if (!groups.canvas || stored.gridWidth === 0 || stored.gridHeight === 0) return;
  groups.virtualTileWidth = state.mask.width / stored.gridWidth;
  groups.virtualTileHeight = state.mask.height / stored.gridHeight;
  groups.canvas.width = state.mask.width;
  groups.canvas.height = state.mask.height;
  renderPaletteGroupsOverlay();
  savePaletteGroupsState();
}

// ---------------------------------------------------------------------------
// Exports
// ---------------------------------------------------------------------------

const EXPORT_ASM_FILTERS = [
  { name: 'Assembly', extensions: ['asm', 'inc', 's'] },
  { name: 'Text', extensions: ['txt'] },
];
const EXPORT_BIN_FILTERS = [{ name: 'Export name', extensions: ['bin'] }];
const EXPORT_HTML_FILTERS = [{ name: 'HTML Report', extensions: ['html'] }];

// The exports' base address: the field as hexadecimal, with or without "$" or
// "0x", and 0 kept; see getVramBaseAddress for the tooltip's other rule.
function getVramAddress() {
  const field = $('vram-address');
  if (!field) return DEFAULT_VRAM_BASE;
  const text = field.value.trim().toUpperCase().replace(/^(\$|0X)/, '');
  const digits = /^[0-9A-F]+/.exec(text);
  return digits ? parseInt(digits[0], 16) : DEFAULT_VRAM_BASE;
}

// Refuses, with the warning, while there is no conversion to export.
function hasExportableResult() {
  if (state.outputImageBase64 && state.palettes && state.palettes.length > 0) {
    clearStatus();
    return true;
  }
  refuseAction('Aucune image convertie à exporter');
  return false;
}

// The last result as the conversion returned it, with the tile palette map as it is now.
function exportedResult() {
  const binary = atob(state.outputImageBase64);
  const imageData = new Array(binary.length);
  for (let i = 0; i < binary.length; i++) imageData[i] = binary.charCodeAt(i);
  return {
    imageData: imageData,
    palettes: state.palettes,
    tilePaletteMap: state.tilePaletteMap,
    emptyTiles: state.emptyTiles,
    vramBaseAddress: getVramAddress(),
  };
}

function batPlacement() {
  const batSize = $('bat-size');
  const parts = (batSize ? batSize.value : '32x32').split('x');
  const offset = function (id) {
    const field = $(id);
    const n = field ? parseDecimalInt(field.value) : NaN;
    return Number.isNaN(n) ? 0 : n;
  };
  return {
    batWidth: parseDecimalInt(parts[0]),
    batHeight: parseDecimalInt(parts[1]),
    offsetX: offset('offset-x'),
    offsetY: offset('offset-y'),
  };
}

function isChecked(id) {
  const box = $(id);
  return Boolean(box && box.checked);
}

// The folder that the native side writes an export into: beside the chosen file,
// named after it without its last extension (the twin of core/export/export_folder.*).
function exportFolderOf(path) {
  const text = String(path);
  const cut = text.lastIndexOf('/') + 1;
  const name = text.slice(cut);
  const dot = name.lastIndexOf('.');
  return text.slice(0, cut) + (dot > 0 ? name.slice(0, dot) : name);
}

function tileCountLine(reply) {
  return reply.unique_tile_count + ' tuiles uniques (' + reply.tile_count + ' total)';
}

async function exportPlainText() {
  if (!hasExportableResult()) return;
  try {
    const placement = batPlacement();
    const args = Object.assign(exportedResult(), placement);
    const reply = await shell.invoke('export_plain_text', args);
    if (!reply || typeof reply.plain_text !== 'string') throw new Error('unexpected export_plain_text reply');
    const path = await shell.dialog.save({ defaultPath: 'export.asm', filters: EXPORT_ASM_FILTERS });
    if (!path) return;
    await shell.fs.writeTextFile(path, reply.plain_text);
    console.log('Exporté: ' + tileCountLine(reply));
    showStatus('ok', 'Exporté dans ' + path + ': ' + tileCountLine(reply));
  } catch (err) {
    reportFailure("Erreur d'export:", err);
  }
}

async function exportBinaries() {
  if (!hasExportableResult()) return;
  try {
    const result = exportedResult();
    const placement = batPlacement();
    const args = {
      imageData: result.imageData,
      palettes: result.palettes,
      tilePaletteMap: result.tilePaletteMap,
      emptyTiles: result.emptyTiles,
      vramBaseAddress: result.vramBaseAddress,
      batBigEndian: isChecked('bat-big-endian'),
      palBigEndian: isChecked('pal-big-endian'),
      tilesBigEndian: isChecked('tiles-big-endian'),
      batWidth: placement.batWidth,
      batHeight: placement.batHeight,
      offsetX: placement.offsetX,
      offsetY: placement.offsetY,
    };
    const reply = await shell.invoke('export_binaries', args);
    if (!reply || !Array.isArray(reply.bat) || !Array.isArray(reply.tiles) || !Array.isArray(reply.palettes)) {
      throw new Error('unexpected export_binaries reply');
    }
    const path = await shell.dialog.save({ defaultPath: 'export', filters: EXPORT_BIN_FILTERS });
    if (!path) return;
    await shell.invoke('save_binaries_to_disk', {
      basePath: path,
      batData: reply.bat,
      tilesData: reply.tiles,
      palData: reply.palettes,
    });
    console.log('Binaires exportés dans le répertoire');
    console.log(tileCountLine(reply));
    showStatus('ok', 'Binaires exportés dans le répertoire ' + exportFolderOf(path) + ': ' + tileCountLine(reply));
  } catch (err) {
    reportFailure("Erreur d'export binaire:", err);
  }
}

// Setting values as the report shows them, each with its default when its control is missing or empty.
function reportSettings() {
  const text = function (id, fallback) {
    const control = $(id);
    return control && control.value !== '' ? String(control.value) : fallback;
  };
  const yesNo = function (id) { return isChecked(id) ? 'Oui' : 'Non'; };
  return {
    resize: text('resize-method', 'lanczos'),
    palettes: text('palette-count', '16'),
    dithering: text('dither-mode', 'none'),
    transparency: yesNo('transparency'),
    keepRatio: yesNo('keep-ratio'),
    width: text('output-width-tiles', '32'),
    height: text('output-height-tiles', '32'),
  };
}

async function exportHtmlReport() {
  if (!hasExportableResult()) return;
  try {
    const settings = reportSettings();
    const path = await shell.dialog.save({ defaultPath: 'rapport', filters: EXPORT_HTML_FILTERS });
    if (!path) return;
    const result = exportedResult();
    await shell.invoke('save_html_report', {
      basePath: path,
      imageData: result.imageData,
      palettes: result.palettes,
      tilePaletteMap: result.tilePaletteMap,
      tileCount: state.tileStats.total,
      uniqueTileCount: state.tileStats.unique,
      vramBaseAddress: result.vramBaseAddress,
      settings: settings,
    });
    console.log('Rapport HTML exporté avec succès');
    showStatus('ok', 'Rapport HTML exporté avec succès dans ' + exportFolderOf(path));
  } catch (err) {
    reportFailure("Erreur d'export HTML:", err);
  }
}

// ---------------------------------------------------------------------------
// Keyboard shortcuts
// ---------------------------------------------------------------------------

function isTypingInField() {
  const focused = document.activeElement;
  return Boolean(focused) && ['INPUT', 'TEXTAREA', 'SELECT'].includes(focused.tagName);
}

// Ctrl/Cmd+S saves, Ctrl/Cmd+Shift+O loads; a field keeps its own keys.
function handleProjectShortcut(event) {
  if (isTypingInField() || !(event.ctrlKey || event.metaKey)) return false;
  const key = event.key;
  if (key === 's' || key === 'S') {
    event.preventDefault();
    saveProject();
    return true;
  }
  if (event.shiftKey && (key === 'o' || key === 'O')) {
    event.preventDefault();
    loadProject();
    return true;
  }
  return false;
}

// Each step returns true when it took the key, which ends the dispatch. The
// tile pixel editor's keys come before those of the source-view editors.
function onShortcutKeyDown(event) {
  if (handleProjectShortcut(event)) return;
  if (handleTileEditorKey(event)) return;
  if (handleMaskKey(event)) return;
  if (handleMaskPolygonEscape(event)) return;
  if (handlePaletteGroupsKey(event)) return;
}

// ---------------------------------------------------------------------------
// Wiring and start-up
// ---------------------------------------------------------------------------

function bindActions() {
  $('open-image').addEventListener('click', openImage);
  $('load-project').addEventListener('click', loadProject);
  $('save-project').addEventListener('click', saveProject);
  $('run-conversion').addEventListener('click', runConversion);
  $('save-binaries').addEventListener('click', exportBinaries);
  $('save-text').addEventListener('click', exportPlainText);
  $('save-html-report').addEventListener('click', exportHtmlReport);
  document.addEventListener('keydown', onShortcutKeyDown);

  $('zoom-input').addEventListener('input', function () { applyZoom('input'); });
  $('zoom-output').addEventListener('input', function () { applyZoom('output'); });
  setupDrag('input');
  setupDrag('output');
  setupCrtPattern();

  $('color0-mode').addEventListener('change', updateColor0Preview);
  $('dither-seed').addEventListener('change', onSeedFieldChange);
  $('randomize-seed').addEventListener('click', randomizeSeed);

  $('bat-size').addEventListener('change', updateSizeConstraints);
  const widthSlider = $('output-width-tiles');
  const heightSlider = $('output-height-tiles');
  widthSlider.addEventListener('input', function () { onSizeSliderInput(widthSlider, 'output-width-value'); });
  heightSlider.addEventListener('input', function () { onSizeSliderInput(heightSlider, 'output-height-value'); });
  $('offset-x').addEventListener('input', updateSizeConstraints);
  $('offset-y').addEventListener('input', updateSizeConstraints);

  const about = $('about-modal');
  $('about-btn').addEventListener('click', openAbout);
  $('about-close').addEventListener('click', closeAbout);
  about.addEventListener('click', function (event) {
    if (event.target === about) closeAbout();
  });

  $('crt-mode').addEventListener('change', function () { applyCrtMode($('crt-mode').value); });
  $('background-color').addEventListener('input', onBackgroundColorInput);
  $('color0-preview').addEventListener('click', openColor0Picker);
  $('status-line').addEventListener('click', clearStatus);
  setupTileEditor();
  setupMaskToolbar();

  showSeed();
  updateSizeConstraints();
}

function startPage() {
  loadSettings();
  bindActions();
  updateColor0Preview();
  initCurveEditor();
  applyCrtMode($('crt-mode').value);
  redrawCurve();
  setupViewerResize();
  setupViewerSplitter();
  setupPaletteGroupsEventListeners();
  setupSettingsAutoSave();
  $('endian-reset').addEventListener('click', resetByteOrder);
}

document.addEventListener('DOMContentLoaded', startPage);
