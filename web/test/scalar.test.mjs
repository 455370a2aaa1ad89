// The module without SIMD, which engines without WebAssembly SIMD load:
// the same samples as the native decoder on every decode vector.
import { test } from 'node:test';

import { decode, info, setWasmSource } from '../dist/kivor.js';
import { checkEveryVector } from './vectors.mjs';

setWasmSource(new URL('../dist/kivor-nosimd.wasm', import.meta.url));

test('the scalar module decodes every decode vector to the samples of its PNM',
  (t) => checkEveryVector(t, decode, info));
