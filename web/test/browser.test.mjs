// The viewer page in headless Chromium (Debian's, driven by playwright-core):
// files picked or dropped are decoded in a worker and drawn 1:1 into the
// canvas with the expected RGBA pixels; damaged files show the library's words.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { readPnm } from './pnm.mjs';
import { serve } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
const vectors = join(here, '..', '..', 'tests', 'fixtures', 'vectors', 'decode');
const executablePath = process.env.KV_CHROMIUM || '/usr/bin/chromium';

let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  server = await serve(web, 150000);
  browser = await chromium.launch({ executablePath, headless: true, timeout: 60000 });
  page = await browser.newPage({ viewport: { width: 900, height: 700 }, deviceScaleFactor: 1 });
  page.setDefaultTimeout(30000);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  await page.goto(server.url);
  await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('Pick'));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens a file through the file input and waits until the page is done.
async function pick(file) {
  await page.evaluate(() => { document.body.dataset.state = 'waiting'; });
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => ['ready', 'error'].includes(document.body.dataset.state));
  return page.evaluate(() => document.body.dataset.state);
}

async function canvasPixels() {
  return page.evaluate(() => {
    const c = document.getElementById('canvas');
    const d = c.width > 0 ? c.getContext('2d').getImageData(0, 0, c.width, c.height).data : [];
    return { width: c.width, height: c.height, hidden: c.hidden, data: Array.from(d) };
  });
}

// What the canvas must hold: RGBA, gray repeated, samples scaled by
// 255 / maxval (samples above maxval, which the vectors hold, at 255).
function expectedRgba(pnm) {
  const { width, height, channels, maxval, data } = pnm;
  const out = new Uint8Array(width * height * 4);
  const s = (v) => Math.min(255, Math.round((v * 255) / maxval));
  for (let p = 0; p < width * height; ++p) {
    const v = Array.from(data.subarray(p * channels, (p + 1) * channels), s);
    const rgba = channels === 1 ? [v[0], v[0], v[0], 255] : channels === 2 ? [v[0], v[0], v[0], v[1]]
      : channels === 3 ? [...v, 255] : v;
    out.set(rgba, 4 * p);
  }
  return out;
}

// A canvas keeps colours premultiplied by alpha: opaque pixels come back
// exactly, translucent ones within the rounding of that step, and fully
// transparent ones carry no colour.
function compareRgba(got, want, what) {
  let worst = 0;
  for (let i = 0; i < want.length; i += 4) {
    const a = want[i + 3];
    assert.equal(got[i + 3], a, `${what}: alpha of pixel ${i / 4}`);
    if (a === 0) continue;
    const tolerance = a === 255 ? 0 : Math.ceil(255 / a);
    for (let k = 0; k < 3; ++k) {
      const d = Math.abs(got[i + k] - want[i + k]);
      worst = Math.max(worst, d);
      assert.ok(d <= tolerance, `${what}: pixel ${i / 4} channel ${k}: ${got[i + k]} != ${want[i + k]}`);
    }
  }
  return worst;
}

const shown = [
  ['l1c3d8.kivor', 'RGB, 8-bit with maxval 223'],
  ['l0c4d8.kivor', 'RGBA, 8-bit'],
  ['l0c3d16.kivor', 'RGB, 16-bit'],
  ['l1c1d12.kivor', 'gray, 12-bit'],
];

test('picked files are drawn 1:1 with the expected pixels and header', async (t) => {
  for (const [name, what] of shown) {
    await t.test(`${name} (${what})`, async () => {
      assert.equal(await pick(join(vectors, name)), 'ready');
      const pnm = readPnm(readFileSync(join(vectors, name.replace(/\.kivor$/, '.pnm'))));
      const got = await canvasPixels();
      assert.equal(got.hidden, false);
      assert.equal(got.width, pnm.width);
      assert.equal(got.height, pnm.height);
      compareRgba(got.data, expectedRgba(pnm), name);
      const facts = await page.evaluate(() => ({
        name: document.getElementById('f-name').textContent,
        size: document.getElementById('f-size').textContent,
        depth: document.getElementById('f-depth').textContent,
        time: document.getElementById('f-time').textContent,
      }));
      assert.equal(facts.name, name);
      assert.equal(facts.size, `${pnm.width} × ${pnm.height}`);
      assert.match(facts.depth, new RegExp(`maxval ${pnm.maxval}$`));
      assert.match(facts.time, /^\d+\.\d ms$/);
    });
  }
  assert.ok(page.workers().length >= 1, 'decoding runs in a worker');
});

test('fit to window scales the canvas to the stage; 1:1 shows one pixel per pixel', async () => {
  assert.equal(await pick(join(vectors, 'l0c4d8.kivor')), 'ready');  // 200 x 60
  const box = () => page.evaluate(() => {
    const c = document.getElementById('canvas').getBoundingClientRect();
    const s = document.getElementById('stage').getBoundingClientRect();
    return { w: c.width, h: c.height, stage: s.width };
  });
  const fit = await box();
  assert.ok(fit.w > 200 && fit.w <= fit.stage, `fitted width ${fit.w}`);
  assert.ok(Math.abs(fit.w / fit.h - 200 / 60) < 0.02, 'aspect kept');
  await page.check('input[name=zoom][value="1"]');
  assert.deepEqual(await box().then(({ w, h }) => [w, h]), [200, 60]);
  await page.check('input[name=zoom][value=fit]');
});

test('damaged files show the library\'s error instead of an image', async () => {
  const good = readFileSync(join(vectors, 'l2c3d12.kivor'));
  const cut = { name: 'cut.kivor', mimeType: 'application/octet-stream', buffer: good.subarray(0, 200) };
  assert.equal(await pick(cut), 'error');
  const text = () => page.evaluate(() => document.getElementById('message').textContent);
  assert.equal(await text(), 'Cannot decode cut.kivor: corrupt data (status 4).');
  assert.equal((await canvasPixels()).hidden, true);
  assert.equal(await page.evaluate(() => document.getElementById('f-name').textContent), 'cut.kivor');

  // A file dropped on the page, not a KIVOR file at all.
  await page.evaluate(() => {
    document.body.dataset.state = 'waiting';
    const dt = new DataTransfer();
    dt.items.add(new File([new TextEncoder().encode('P6\n1 1\n255\nabc')], 'photo.ppm'));
    document.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.body.dataset.state === 'error');
  assert.equal(await text(), 'Cannot decode photo.ppm: not a KIVOR file (status 2).');

  // Every sample decoded, but the checksums disagree: shown, and said so.
  const bad = Buffer.from(good);
  bad[bad.length - 2] ^= 0x40;
  assert.equal(await pick({ name: 'bad.kivor', mimeType: 'application/octet-stream', buffer: bad }),
    'error');
  assert.match(await text(), /^bad\.kivor: checksum mismatch \(status 5\): the image shown is damaged\.$/);
  assert.equal((await canvasPixels()).hidden, false);
  assert.deepEqual(pageErrors, []);
});
