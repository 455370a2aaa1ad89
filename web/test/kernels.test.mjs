// The WebAssembly SIMD column kernels against their scalar definitions,
// through the agreement harness tools/build_web.sh links from
// kernels_simd128_test.cpp with the library's own objects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const wasm = fileURLToPath(new URL('../.build/kernels_test.wasm', import.meta.url));

async function harness() {
  const module = await WebAssembly.compile(readFileSync(wasm));
  const imports = {};
  for (const imp of WebAssembly.Module.imports(module)) {
    imports[imp.module] ??= {};
    imports[imp.module][imp.name] = () => 0;
  }
  const { exports } = await WebAssembly.instantiate(module, imports);
  exports._initialize?.();
  return exports;
}

test('SIMD predict, context and reconstruct lanes equal the scalar kernels', async () => {
  const x = await harness();
  for (const seed of [1, 2, 3, 4]) {
    const failures = x.kvw_test_kernels(seed, 20000);
    const heap = new Uint8Array(x.memory.buffer);
    const at = x.kvw_test_report();
    const report = new TextDecoder().decode(heap.subarray(at, heap.indexOf(0, at)));
    assert.equal(failures, 0, `seed ${seed}:\n${report}`);
  }
});
