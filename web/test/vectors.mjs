// The decode vectors (tests/fixtures/vectors/decode) and the check that a
// decoder gives exactly the samples of the PNM beside each one.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { firstDifference, readPnm } from './pnm.mjs';

export const vectors = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures',
  'vectors', 'decode');
export const names = readdirSync(vectors).filter((f) => f.endsWith('.kivor')).sort();
export const load = (name) => readFileSync(join(vectors, name));

// One subtest per vector: header, sample type and every sample.
export async function checkEveryVector(t, decode, info) {
  assert.ok(names.length >= 30, `only ${names.length} vectors`);
  for (const name of names) {
    await t.test(name, async () => {
      const bytes = load(name);
      const want = readPnm(load(name.replace(/\.kivor$/, '.pnm')));
      const image = await decode(bytes);
      assert.equal(image.width, want.width);
      assert.equal(image.height, want.height);
      assert.equal(image.channels, want.channels);
      assert.equal(image.maxval, want.maxval);
      assert.equal(image.data instanceof Uint16Array, image.bitDepth > 8);
      const d = firstDifference(image.data, want.data);
      assert.equal(d, -1, `first differing sample ${d}: ${image.data[d]} != ${want.data[d]}`);
      const h = await info(bytes);
      assert.deepEqual([h.width, h.height, h.channels, h.bitDepth, h.maxval, h.level],
        [image.width, image.height, image.channels, image.bitDepth, image.maxval, image.level]);
    });
  }
}
