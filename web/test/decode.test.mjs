// kivor-wasm in Node: every decode vector gives exactly the samples of the
// PNM beside it (the native decoder's output), damaged files give the
// library's statuses, and toImageData scales and expands as documented.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { KivorError, decode, info, toImageData } from '../dist/kivor.js';
import { firstDifference, readPnm } from './pnm.mjs';
import { checkEveryVector, load, names } from './vectors.mjs';

async function statusOf(promise) {
  try {
    await promise;
    return 0;
  } catch (e) {
    if (!(e instanceof KivorError)) throw e;  // a trap or a bug of the glue
    return e.status;
  }
}

test('every decode vector decodes to the samples of its PNM', (t) => checkEveryVector(t, decode, info));

test('damaged files fail with the library status and words', async () => {
  const good = load('l2c3d12.kivor');
  const flip = (offset, value) => {
    const b = Uint8Array.from(good);
    b[offset < 0 ? b.length + offset : offset] = value ?? (b[offset < 0 ? b.length + offset : offset] ^ 0xff);
    return b;
  };
  const cases = [
    ['empty', new Uint8Array(0), 2, 'not a KIVOR file'],
    ['31 bytes', good.subarray(0, 31), 2, 'not a KIVOR file'],
    ['header only', good.subarray(0, 32), 4, 'corrupt data'],
    ['cut in the first record', good.subarray(0, 100), 4, 'corrupt data'],
    ['last byte missing', good.subarray(0, good.length - 1), 4, 'corrupt data'],
    ['magic flipped', flip(0), 2, 'not a KIVOR file'],
    ['format version 2', flip(5, 2), 3, 'unsupported format version'],
    ['9 channels', flip(14, 9), 4, 'corrupt data'],
    ['trailer checksum flipped', flip(-3), 5, 'checksum mismatch'],
  ];
  for (const [what, bytes, status, text] of cases) {
    await assert.rejects(decode(bytes), (e) => {
      assert.ok(e instanceof KivorError, what);
      assert.equal(e.status, status, what);
      assert.equal(e.text, text, what);
      assert.equal(e.message, text, what);
      return true;
    });
  }
});

test('a checksum mismatch still hands over the whole decoded image', async () => {
  const good = load('l1c4d12.kivor');
  const want = readPnm(load('l1c4d12.pnm'));
  const bad = Uint8Array.from(good);
  bad[bad.length - 1] ^= 1;
  await assert.rejects(decode(bad), (e) => {
    assert.equal(e.status, 5);
    assert.equal(firstDifference(e.image.data, want.data), -1);
    return true;
  });
});

test('info reads the header alone and shows a header out of range as read', async () => {
  const good = load('l3c4d16.kivor');
  const h = await info(good.subarray(0, 32));
  assert.deepEqual(h, {
    width: 140, height: 60, channels: 4, bitDepth: 16, maxval: 65535, level: 3,
    bytesPerSample: 2, stripHeight: h.stripHeight, formatVersion: 3,
  });
  assert.ok(h.stripHeight === 128 || h.stripHeight === 256);
  const bad = Uint8Array.from(good.subarray(0, 32));
  bad[14] = 7;
  await assert.rejects(info(bad), (e) => e.status === 4 && e.info.channels === 7 && e.info.width === 140);
  await assert.rejects(info(new Uint8Array(10)), (e) => e.status === 2);
});

test('limits: too many pixels is refused before anything is decoded', async () => {
  const bytes = load('l0c1d8.kivor');  // 150 x 70
  assert.equal(await statusOf(decode(bytes, { maxPixels: 150 * 70 - 1 })), 6);
  assert.equal(await statusOf(decode(bytes, { maxPixels: 150 * 70 })), 0);
  assert.equal(await statusOf(decode(bytes, { maxMemory: 1 })), 6);
  await assert.rejects(decode(bytes, { maxPixels: -1 }), TypeError);
  await assert.rejects(decode('not bytes'), TypeError);
});

test('random byte flips never trap: each decode ends in ok, corrupt or checksum mismatch', async () => {
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return seed % n;
  };
  const seen = new Set();
  for (const name of names) {
    const good = load(name);
    for (let k = 0; k < 8; ++k) {
      const b = Uint8Array.from(good);
      const at = 32 + rand(b.length - 32);
      b[at] ^= 1 + rand(255);
      const status = await statusOf(decode(b));
      assert.ok([0, 4, 5].includes(status), `${name} byte ${at}: status ${status}`);
      seen.add(status);
    }
  }
  assert.ok(seen.has(4) && seen.has(5), `statuses seen: ${[...seen]}`);
});

test('the input may be an ArrayBuffer, a typed array view at an offset or a DataView', async () => {
  const bytes = load('l0c4d8.kivor');
  const want = readPnm(load('l0c4d8.pnm'));
  const padded = new Uint8Array(bytes.length + 7);
  padded.set(bytes, 3);
  for (const input of [bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length),
    padded.subarray(3, 3 + bytes.length), new DataView(padded.buffer, 3, bytes.length)]) {
    const image = await decode(input);
    assert.equal(firstDifference(image.data, want.data), -1);
  }
  assert.equal(padded[3], bytes[0], 'the caller\'s bytes are left alone');
});

test('toImageData expands to RGBA and scales by 255 / maxval, rounded', () => {
  const rows = [
    // channels, maxval, samples, expected RGBA
    [1, 255, [0, 7, 255], [0, 0, 0, 255, 7, 7, 7, 255, 255, 255, 255, 255]],
    [2, 255, [10, 20, 30, 40], [10, 10, 10, 20, 30, 30, 30, 40]],
    [3, 255, [1, 2, 3], [1, 2, 3, 255]],
    [4, 255, [1, 2, 3, 4], [1, 2, 3, 4]],
    // 4095: 8 -> 0.498 rounds down, 9 -> 0.560 rounds up, 2047 -> 127.47
    [1, 4095, [8, 9, 2047, 4095], [0, 0, 0, 255, 1, 1, 1, 255, 127, 127, 127, 255, 255, 255, 255, 255]],
    // 65535 / 255 = 257: 33024 -> 128.498, 33025 -> 128.502
    [2, 65535, [33024, 65535, 33025, 0], [128, 128, 128, 255, 129, 129, 129, 0]],
    [4, 65535, [0, 257, 514, 65535], [0, 1, 2, 255]],
    // an 8-bit image with maxval 223 is stretched too; samples above maxval show as 255
    [3, 223, [223, 0, 112, 224, 254, 255], [255, 0, 128, 255, 255, 255, 255, 255]],
    [1, 1000, [1001, 65535], [255, 255, 255, 255, 255, 255, 255, 255]],
  ];
  for (const [channels, maxval, samples, rgba] of rows) {
    const data = maxval > 255 ? Uint16Array.from(samples) : Uint8Array.from(samples);
    const width = samples.length / channels;
    const out = toImageData({ width, height: 1, channels, maxval, data });
    assert.equal(out.width, width);
    assert.equal(out.height, 1);
    assert.deepEqual([...out.data], rgba, `channels ${channels} maxval ${maxval}`);
  }
});
