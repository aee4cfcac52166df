// Tessaline II page: one state record and plain functions over it.
// The native side is reached only through the global `shell` object that the
// program installs before this script runs.
'use strict';

// ---------------------------------------------------------------------------
// Constants and state
// ---------------------------------------------------------------------------

const SETTINGS_KEY = 'tessaline-settings';
const SEED_MODULUS = 9007199254740991; // 2^53 - 1
const VRAM_CAPACITY = 65536;
const DEFAULT_VRAM_BASE = 0x4000;
const DEFAULT_PROGRESS_TEXT = 'Conversion en cours...';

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
    maxHistory: 50,
  },
  curvePoints: identityCurvePoints(),
  curveSelectedPoint: null,
  tileEditor: {
    isEditing: false,
    isDrawing: false,
    tool: 'brush',
    selectedColor: null,
    activePaletteIndex: null,
    lockedTiles: [],
    history: [],
    historyIndex: -1,
    maxHistory: 50,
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
    maxHistory: 50,
  },
  projectDirty: false,
  projectPath: null,
  isLoadingProject: false,
  seed: Date.now() % SEED_MODULUS,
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
}

function onSizeSliderInput(slider, labelId) {
  $(labelId).textContent = sizeLabel(parseDecimalInt(slider.value));
  updateSizeConstraints();
}

// ---------------------------------------------------------------------------
// Seed
// ---------------------------------------------------------------------------

function seedFromText(text) {
  const match = /^\s*[+-]?(\d+)/.exec(String(text));
  if (!match) return 0;
  return Number(BigInt(match[1]) % BigInt(SEED_MODULUS));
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

function markSelectedSwatches(colour) {
  const upper = String(colour).toUpperCase();
  document.querySelectorAll('.palette-swatch').forEach(function (swatch) {
    const shown = swatch.style.backgroundColor;
    swatch.classList.toggle('is-selected', shown === colour || rgbToHex(shown) === upper);
  });
}

function onBackgroundColorInput() {
  state.fixedColor0 = $('background-color').value.toUpperCase();
  const preview = $('color0-preview');
  if (preview) preview.style.backgroundColor = state.fixedColor0;
  markSelectedSwatches(state.fixedColor0);
}

function selectColor0(colour) {
  const upper = String(colour).toUpperCase();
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
  const colour = background ? background.value : '#000000';
  preview.style.backgroundColor = colour;
  preview.title = 'Couleur 0 auto: ' + colour;
  state.fixedColor0 = colour.toUpperCase();
}

let colour0Picker = null;

// A temporary colour control opened from the swatch; removed once the choice is committed.
function openColor0Picker() {
  if (colour0Picker) colour0Picker.remove();
  const picker = document.createElement('input');
  picker.type = 'color';
  picker.className = 'color0-picker';
  picker.value = state.fixedColor0.toLowerCase();
  picker.addEventListener('input', function () { selectColor0(picker.value); });
  picker.addEventListener('change', function () {
    picker.remove();
    if (colour0Picker === picker) colour0Picker = null;
  });
  colour0Picker = picker;
  document.body.appendChild(picker);
  picker.click();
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
// Stored settings
// ---------------------------------------------------------------------------

const AUTO_SAVED_CONTROLS = [
  'resize-method', 'palette-count', 'color0-mode', 'dither-mode', 'background-color',
  'transparency', 'keep-ratio', 'dither-mask', 'vram-address', 'zoom-input', 'zoom-output',
  'crt-mode', 'output-width-tiles', 'output-height-tiles', 'bat-big-endian', 'pal-big-endian',
  'tiles-big-endian',
];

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

function saveSettings() {
  markProjectDirty();
  const value = function (id) { return $(id).value; };
  const checked = function (id) { return $(id).checked; };
  const record = {
    resizeMethod: value('resize-method'),
    paletteCount: value('palette-count'),
    color0Mode: value('color0-mode'),
    ditherMode: value('dither-mode'),
    backgroundColor: value('background-color'),
    transparency: checked('transparency'),
    keepRatio: checked('keep-ratio'),
    ditherMask: checked('dither-mask'),
    vramAddress: value('vram-address'),
    zoomInput: value('zoom-input'),
    zoomOutput: value('zoom-output'),
    crtMode: value('crt-mode'),
    outputWidthTiles: value('output-width-tiles'),
    outputHeightTiles: value('output-height-tiles'),
    batSize: value('bat-size'),
    offsetX: value('offset-x'),
    offsetY: value('offset-y'),
    viewerHeight: readViewerHeight(),
    viewerSplit: readViewerSplit(),
    curvePoints: state.curvePoints,
    fixedColor0: state.fixedColor0,
    batBigEndian: checked('bat-big-endian'),
    palBigEndian: checked('pal-big-endian'),
    tilesBigEndian: checked('tiles-big-endian'),
  };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(record));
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

// Restored before the BAT size, in this order: stored key, control, kind.
const RESTORED_FIRST = [
  ['resizeMethod', 'resize-method', 'text'],
  ['paletteCount', 'palette-count', 'text'],
  ['color0Mode', 'color0-mode', 'text'],
  ['ditherMode', 'dither-mode', 'text'],
  ['backgroundColor', 'background-color', 'text'],
  ['transparency', 'transparency', 'boolean'],
  ['keepRatio', 'keep-ratio', 'boolean'],
  ['ditherMask', 'dither-mask', 'boolean'],
  ['vramAddress', 'vram-address', 'text'],
  ['zoomInput', 'zoom-input', 'text'],
  ['zoomOutput', 'zoom-output', 'text'],
  ['crtMode', 'crt-mode', 'text'],
];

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

  RESTORED_FIRST.forEach(function (entry) {
    if (entry[2] === 'boolean') restoreBoolean(entry[1], stored[entry[0]]);
    else restoreText(entry[1], stored[entry[0]]);
  });

  restoreText('bat-size', stored.batSize);
  updateSizeConstraints();

  restoreText('output-width-tiles', stored.outputWidthTiles);
  restoreText('output-height-tiles', stored.outputHeightTiles);
  $('output-width-value').textContent = sizeLabel(parseDecimalInt($('output-width-tiles').value));
  $('output-height-value').textContent = sizeLabel(parseDecimalInt($('output-height-tiles').value));

  if (stored.offsetX !== undefined) restoreText('offset-x', stored.offsetX);
  if (stored.offsetY !== undefined) restoreText('offset-y', stored.offsetY);
  updateSizeConstraints();

  if (typeof stored.viewerHeight === 'number' && stored.viewerHeight > 0) {
    applyViewerHeight(stored.viewerHeight);
  }
  if (typeof stored.viewerSplit === 'number' && stored.viewerSplit > 0 && stored.viewerSplit < 100) {
    applyViewerSplit(stored.viewerSplit);
  }

  if (isValidCurve(stored.curvePoints)) {
    state.curvePoints = stored.curvePoints.map(function (p) { return { x: p.x, y: p.y }; });
  } else if (Array.isArray(stored.curvePoints)) {
    console.warn('Courbe enregistrée ignorée: neuf points croissants attendus.');
  }
  if (isColorText(stored.fixedColor0)) state.fixedColor0 = stored.fixedColor0.toUpperCase();

  restoreBoolean('bat-big-endian', stored.batBigEndian);
  restoreBoolean('pal-big-endian', stored.palBigEndian);
  restoreBoolean('tiles-big-endian', stored.tilesBigEndian);
}

function setupSettingsAutoSave() {
  AUTO_SAVED_CONTROLS.forEach(function (id) {
    const control = $(id);
    if (!control) return;
    control.addEventListener('input', saveSettings);
    control.addEventListener('change', saveSettings);
  });
  const curve = $('curve-canvas');
  if (curve) curve.addEventListener('mouseup', saveSettings);
  window.addEventListener('beforeunload', saveSettings);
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

  window.addEventListener('mouseup', function () {
    if (!pan.isDragging) return;
    pan.isDragging = false;
    element.classList.remove('is-dragging');
  });

  window.addEventListener('mousemove', function (event) {
    if (!pan.isDragging) return;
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
// CRT simulation
// ---------------------------------------------------------------------------

const CRT_CLASSES = ['crt-scanlines', 'crt-aperture', 'crt-shadowmask', 'crt-composite'];
const CRT_BLUR_RADIUS = 4 / 100 * 3;

function outputWrapper() {
  const output = $('output-canvas');
  return output ? output.closest('.viewer__canvas-wrapper') : null;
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

// Shared frame of the two layout drags: page-wide cursor, no selection, save at the end.
function startLayoutDrag(cursor, onMove, onEnd) {
  document.body.style.cursor = cursor;
  document.body.style.userSelect = 'none';
  const move = function (event) { onMove(event); };
  const up = function () {
    window.removeEventListener('mousemove', move);
    window.removeEventListener('mouseup', up);
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
    onEnd();
    saveSettings();
  };
  window.addEventListener('mousemove', move);
  window.addEventListener('mouseup', up);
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
// Tone curve
// ---------------------------------------------------------------------------

const CURVE_PICK_RADIUS = 12;
let curveDragging = false;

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
    curveDragging = true;
    canvas.style.cursor = 'grabbing';
  });

  canvas.addEventListener('mousemove', function (event) {
    const at = curveCanvasPoint(canvas, event);
    const cx = clamp(at.x, 0, 255);
    const cy = clamp(at.y, 0, 255);
    const index = state.curveSelectedPoint;
    if (curveDragging && index !== null) {
      const points = state.curvePoints;
      const point = points[index];
      point.y = 255 - cy;
      if (index > 0 && index < points.length - 1) {
        point.x = clamp(cx, points[index - 1].x + 1, points[index + 1].x - 1);
      }
      drawCurve(ctx);
    }
    updateCurveInfo(cx, 255 - cy);
    if (!curveDragging) canvas.style.cursor = findClosestPoint(cx, cy) >= 0 ? 'grab' : 'crosshair';
  });

  window.addEventListener('mouseup', function () {
    if (!curveDragging) return;
    curveDragging = false;
    state.curveSelectedPoint = null;
    canvas.style.cursor = 'crosshair';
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
// Source picture
// ---------------------------------------------------------------------------

function element(tag, className, id) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (id) node.id = id;
  return node;
}

async function openImage() {
  let path;
  try {
    path = await shell.invoke('open_image', {});
  } catch (err) {
    console.error('open_image:', err);
    return;
  }
  if (!path) return;
  markProjectDirty();
  state.inputImage = path;
  $('input-meta').textContent = path;

  const view = $('input-canvas');
  const stage = element('div', 'viewer__stage');
  const wrapper = element('div', 'viewer__image-wrapper');
  const picture = element('img', 'viewer__image', 'source-image');
  picture.alt = 'source';
  picture.draggable = false;
  wrapper.append(picture, element('canvas', 'mask-canvas', 'mask-canvas'));
  stage.appendChild(wrapper);
  view.replaceChildren(stage, element('div', 'brush-cursor', 'brush-cursor'));
  picture.src = shell.localFileUrl(path);
  applyZoom('input');
}

// ---------------------------------------------------------------------------
// Editors' contributions to a conversion
// ---------------------------------------------------------------------------

// One value per mask pixel: 0 dithers (red below 128), 255 does not; null without a mask.
function getMaskData() {
  const mask = state.mask;
  if (!mask.ctx || !mask.width || !mask.height) return null;
  const pixels = mask.ctx.getImageData(0, 0, mask.width, mask.height).data;
  const values = new Array(mask.width * mask.height);
  for (let i = 0; i < values.length; i++) values[i] = pixels[i * 4] < 128 ? 0 : 255;
  return values;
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
    console.warn('Aucune image source sélectionnée.');
    return;
  }
  if (state.isConverting) return;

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
    const maskData = $('dither-mask').checked ? getMaskData() : null;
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
    // The state keeps the last result, so the view shows it again.
    output.replaceChildren.apply(output, previousView);
    reportConversionFailure(err);
  } finally {
    if (unlisten) unlisten();
    setTimeout(function () { showProgress(false); }, 500);
  }
}

function reportConversionFailure(err) {
  console.error('Conversion error:', errorText(err));
  updateProgress(0, 'Erreur de conversion');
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
  png.onerror = function () { reportConversionFailure('the preview PNG could not be decoded'); };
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
  palettes.forEach(function (colours, index) {
    const hasOwnColour = colours.some(function (c) {
      const upper = String(c).toUpperCase();
      return upper !== fixed && upper !== '#000000';
    });
    if (tilesPerPalette[index] > 0 && hasOwnColour) used++;

    const card = element('div', 'palette-card');
    card.dataset.paletteIndex = String(index);
    const title = element('div', 'palette-card__title');
    title.textContent = 'Palette ' + index + ' (' + tilesPerPalette[index] + ' tuiles)';
    const row = element('div', 'palette-card__colors');
    colours.forEach(function (colour) {
      const swatch = element('div', 'palette-swatch');
      const levels = hexToRGB333(colour);
      swatch.style.backgroundColor = colour;
      swatch.title = 'R:' + levels.r + ' G:' + levels.g + ' B:' + levels.b + ' (' + colour + ')';
      if (String(colour).toUpperCase() === fixed) swatch.classList.add('is-selected');
      swatch.addEventListener('click', function () { selectColor0(colour); });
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
  (state.palettes[paletteIndex] || []).slice(0, 8).forEach(function (colour) {
    const swatch = element('span', 'palette-tooltip__swatch');
    swatch.style.backgroundColor = colour;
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

let tileHoverBound = false;

// The output view outlives conversions, so its hover is bound once.
function setupTileHover() {
  if (tileHoverBound) return;
  const view = $('output-canvas');
  if (!view) return;
  tileHoverBound = true;
  view.addEventListener('mousemove', onTileHover);
  view.addEventListener('mouseleave', function () {
    hideTileHover(true);
    state.hoveredTile = null;
    state.hoveredTileIndex = null;
  });
}

// ---------------------------------------------------------------------------
// Wiring and start-up
// ---------------------------------------------------------------------------

function bindActions() {
  $('open-image').addEventListener('click', openImage);
  $('run-conversion').addEventListener('click', runConversion);

  $('zoom-input').addEventListener('input', function () { applyZoom('input'); });
  $('zoom-output').addEventListener('input', function () { applyZoom('output'); });
  setupDrag('input');
  setupDrag('output');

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
  setupSettingsAutoSave();
  $('endian-reset').addEventListener('click', resetByteOrder);
}

document.addEventListener('DOMContentLoaded', startPage);
