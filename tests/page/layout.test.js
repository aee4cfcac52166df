// What the page shows whole: the settings band's labels and lists, and the hover
// frame of the output view at every zoom.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { useSession, openPage, openPicture, setSlider, convert, writePicture, photoPixel } = require('./helpers');

const pictures = {};
const session = useSession((s) => {
  pictures.photo = writePicture(s.server.tmpDir, 'photo.png', 96, 72, photoPixel(96, 72));
});

// Each text of the settings band that does not show whole: a list's option wider
// than the list's room for text, a field's value wider than its box, a label
// running out of its own box or out of its group.
function clippedSettings(page) {
  return page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d');
    const textWidth = (el, text) => {
      ctx.font = getComputedStyle(el).font;
      return ctx.measureText(text).width;
    };
    const room = (el) => {
      const s = getComputedStyle(el);
      return el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    };
    const cut = [];
    for (const list of document.querySelectorAll('.settings select')) {
      for (const option of list.options) {
        if (textWidth(list, option.text) > room(list)) cut.push(list.id + ': ' + option.text);
      }
    }
    for (const field of document.querySelectorAll('.settings input[type="number"]')) {
      if (field.id !== 'dither-seed' && textWidth(field, field.value) > room(field)) cut.push(field.id + ': ' + field.value);
    }
    for (const label of document.querySelectorAll('.settings .field__label, .settings .check, .settings__group-title, .settings .btn')) {
      const text = label.textContent.trim();
      const group = label.closest('.settings__group').getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(label);
      const b = range.getBoundingClientRect();
      if (label.scrollWidth > label.clientWidth || b.left < group.left - 0.5 || b.right > group.right + 0.5) cut.push(text);
    }
    return cut;
  });
}

test('no label, list or field of the settings band is cut off', async () => {
  for (const viewport of [{ width: 1400, height: 920 }, { width: 1200, height: 920 }, { width: 900, height: 600 }]) {
    const page = await openPage(session, { viewport });
    const size = viewport.width + ' x ' + viewport.height;
    assert.deepEqual(await clippedSettings(page), [], size);
    // The widest values the number fields and the size labels take.
    await page.selectOption('#bat-size', '128x64');
    await setSlider(page, '#output-width-tiles', 128);
    await setSlider(page, '#output-height-tiles', 64);
    await page.fill('#palette-count', '16');
    assert.deepEqual(await clippedSettings(page), [], size + ', largest output');
    await page.context().close();
  }
});

test('the hover frame marks one tile with a thin border at every zoom', async () => {
  const page = await openPage(session, { viewport: { width: 1400, height: 2400 } });
  await openPicture(page, session.server, pictures.photo);
  await setSlider(page, '#output-width-tiles', 12);
  await setSlider(page, '#output-height-tiles', 9);
  assert.equal((await convert(page, session.server)).outcome.ok, true);
  for (let zoom = 1; zoom <= 8; zoom++) {
    await setSlider(page, '#zoom-output', zoom);
    // The tile at the centre of the view, which every zoom keeps in sight.
    const view = await page.locator('#output-canvas').boundingBox();
    await page.mouse.move(view.x + view.width / 2, view.y + view.height / 2);
    const seen = await page.evaluate(() => {
      const frame = document.querySelector('#tile-highlight');
      const picture = document.querySelector('#output-image-canvas').getBoundingClientRect();
      const b = frame.getBoundingClientRect();
      const onScreen = b.width / frame.offsetWidth;
      return {
        shown: getComputedStyle(frame).display !== 'none',
        tile: 8 * picture.width / 96,
        size: [b.width, b.height],
        border: parseFloat(getComputedStyle(frame).borderLeftWidth) * onScreen,
      };
    });
    assert.equal(seen.shown, true, 'zoom ' + zoom);
    for (const side of seen.size) assert.ok(Math.abs(side - seen.tile) < 0.5, `zoom ${zoom}: ${JSON.stringify(seen)}`);
    assert.ok(seen.border <= 2.01, `zoom ${zoom}: a border of ${seen.border} screen pixels`);
  }
  assert.deepEqual(page.log.pageErrors, []);
  await page.context().close();
});
