// The WebAssembly decoder on the calling thread: loads kivor.wasm (or, on an
// engine without WebAssembly SIMD, kivor-nosimd.wasm) once from beside this
// file, by fetch in a browser and from the file system in Node, and runs
// kv_read_info and kv_decode over copies of the caller's bytes.

/** A failed decode or header read: the library's status and its words. */
export class KivorError extends Error {
  constructor(status, text, extra = {}) {
    super(text);
    this.name = 'KivorError';
    this.status = status;
    this.text = text;
    Object.assign(this, extra);
  }
}

export const KV_ERROR_INVALID_ARGUMENT = 1;
export const KV_ERROR_CHECKSUM_MISMATCH = 5;
export const KV_ERROR_OUT_OF_MEMORY = 7;

const isNode = typeof process === 'object' && typeof process.versions?.node === 'string' &&
  typeof window === 'undefined';

let loading = null;
let wasmSource = null;

// A module whose one function returns a v128 constant: valid only where the
// engine has WebAssembly SIMD.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
  10, 22, 1, 20, 0, 253, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11]);

/** Whether this engine runs WebAssembly SIMD, and so kivor.wasm. */
export function hasSimd() {
  return WebAssembly.validate(SIMD_PROBE);
}

/**
 * Where the .wasm comes from when it does not lie beside this module (or to
 * pick one of the two): a URL, its bytes, or a compiled WebAssembly.Module.
 * Call before the first decode.
 */
export function setWasmSource(source) {
  if (loading) throw new Error('kivor-wasm: the module is already loaded');
  wasmSource = source;
}

async function compile() {
  const source = wasmSource ??
    new URL(hasSimd() ? './kivor.wasm' : './kivor-nosimd.wasm', import.meta.url);
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return WebAssembly.compile(source);
  const url = source instanceof URL ? source : new URL(String(source), import.meta.url);
  if (isNode && url.protocol === 'file:') {
    const { readFile } = await import('node:fs/promises');
    return WebAssembly.compile(await readFile(url));
  }
  const response = await fetch(url);
  if (!response.ok) throw new Error(`kivor-wasm: cannot load ${url} (HTTP ${response.status})`);
  // Streaming compilation needs the application/wasm type, which not every
  // server sends; the bytes always work.
  if (WebAssembly.compileStreaming &&
      (response.headers.get('content-type') || '').startsWith('application/wasm')) {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
}

async function instantiate() {
  const module = await compile();
  let memory = null;
  // The standalone module asks for the environment (KIVOR_CPU) through two
  // WASI calls: it gets an empty one. Any other import fails cleanly (ENOSYS).
  const wasi = {
    environ_sizes_get(countPtr, sizePtr) {
      const view = new DataView(memory.buffer);
      view.setUint32(countPtr, 0, true);
      view.setUint32(sizePtr, 0, true);
      return 0;
    },
    environ_get() { return 0; },
    proc_exit(code) { throw new Error(`kivor-wasm: exit(${code})`); },
  };
  const env = { emscripten_notify_memory_growth() {} };
  const imports = {};
  for (const imp of WebAssembly.Module.imports(module)) {
    const table = imp.module === 'wasi_snapshot_preview1' ? wasi : imp.module === 'env' ? env : {};
    imports[imp.module] ??= {};
    imports[imp.module][imp.name] = table[imp.name] ?? (() => 52);
  }
  const instance = await WebAssembly.instantiate(module, imports);
  const x = instance.exports;
  memory = x.memory;
  x._initialize?.();
  return x;
}

function exportsReady() {
  loading ??= instantiate().catch((e) => { loading = null; throw e; });
  return loading;
}

/** Loads and compiles the decoder now rather than at the first call. */
export async function ready() {
  await exportsReady();
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new TypeError('kivor-wasm: expected an ArrayBuffer, a typed array or a DataView');
}

export async function bytesFrom(input) {
  if (typeof Blob !== 'undefined' && input instanceof Blob) return new Uint8Array(await input.arrayBuffer());
  return bytesOf(input);
}

function cString(x, ptr) {
  const heap = new Uint8Array(x.memory.buffer);
  let end = ptr;
  while (heap[end] !== 0) ++end;
  return new TextDecoder().decode(heap.subarray(ptr, end));
}

function statusError(x, status, extra) {
  return new KivorError(status, cString(x, x.kv_status_text(status)), extra);
}

// Runs fn(inPtr, size, scratchPtr) over a copy of the bytes in the module's
// memory; both buffers are freed afterwards, whatever happens.
function withInput(x, bytes, fn) {
  const n = bytes.length;
  const inPtr = x.malloc(Math.max(n, 1)) >>> 0;
  const scratch = x.malloc(64) >>> 0;
  try {
    if (inPtr === 0 || scratch === 0) throw statusError(x, KV_ERROR_OUT_OF_MEMORY);
    new Uint8Array(x.memory.buffer, inPtr, n).set(bytes);
    return fn(inPtr, n, scratch);
  } finally {
    if (inPtr) x.free(inPtr);
    if (scratch) x.free(scratch);
  }
}

function headerOf(x, scratch) {
  const f = new Uint32Array(x.memory.buffer, scratch, 9);
  return {
    width: f[0], height: f[1], channels: f[2], bitDepth: f[3], maxval: f[4], level: f[5],
    bytesPerSample: f[6], stripHeight: f[7], formatVersion: f[8],
  };
}

/** The header of a .kivor file (its first 32 bytes are enough). */
export async function infoDirect(input) {
  const bytes = await bytesFrom(input);
  const x = await exportsReady();
  return withInput(x, bytes, (ptr, n, scratch) => {
    const status = x.kvw_read_info(ptr, n, scratch);
    if (status !== 0) {
      // A header with a field out of range is still shown as read.
      throw statusError(x, status, status === 4 ? { info: headerOf(x, scratch) } : {});
    }
    return headerOf(x, scratch);
  });
}

function limit(v, name) {
  if (v === undefined || v === null) return 0;
  if (typeof v === 'bigint') v = Number(v);
  if (typeof v !== 'number' || !(v >= 1)) throw new TypeError(`kivor-wasm: ${name} must be a positive number`);
  return v;
}

/**
 * Decodes a whole .kivor file on this thread. options.maxPixels and
 * options.maxMemory are the library's limits (defaults 2^28 pixels, 2 GiB).
 */
export async function decodeDirect(input, options = {}) {
  const bytes = await bytesFrom(input);
  const maxPixels = limit(options.maxPixels, 'maxPixels');
  const maxMemory = limit(options.maxMemory, 'maxMemory');
  const x = await exportsReady();
  return withInput(x, bytes, (ptr, n, scratch) => {
    let status = x.kvw_read_info(ptr, n, scratch);
    if (status !== 0) throw statusError(x, status);
    const h = headerOf(x, scratch);
    const out = scratch + 40;  // the pixels' address, past the header fields
    status = x.kvw_decode(ptr, n, maxPixels, maxMemory, out);
    const pixels = new Uint32Array(x.memory.buffer, out, 1)[0];
    let image = null;
    if (pixels !== 0) {
      const size = h.width * h.height * h.channels * h.bytesPerSample;
      // A copy: the module's memory cannot be handed to another thread.
      const copy = x.memory.buffer.slice(pixels, pixels + size);
      x.free(pixels);
      image = {
        width: h.width, height: h.height, channels: h.channels, bitDepth: h.bitDepth,
        maxval: h.maxval, level: h.level,
        data: h.bytesPerSample === 1 ? new Uint8Array(copy) : new Uint16Array(copy),
      };
    }
    if (status !== 0) {
      throw statusError(x, status, status === KV_ERROR_CHECKSUM_MISMATCH ? { image } : {});
    }
    return image;
  });
}

/** The library's version string. */
export async function versionDirect() {
  const x = await exportsReady();
  return cString(x, x.kv_version());
}
