// kivor-wasm: the KIVOR decoder for browsers and Node. In a page, decode()
// runs in a Web Worker, so a large image never freezes the page; in Node and
// inside workers it runs on the calling thread.
import { KivorError, bytesFrom, decodeDirect, hasSimd, infoDirect, ready as readyDirect,
  setWasmSource, versionDirect } from './core.js';

export { KivorError, hasSimd, setWasmSource };

const inPage = typeof window === 'object' && typeof document === 'object' &&
  typeof Worker === 'function';

let worker = null;
let nextId = 1;
const pending = new Map();

function failAll(error) {
  for (const { reject } of pending.values()) reject(error);
  pending.clear();
  worker?.terminate();
  worker = null;
}

function startWorker() {
  const w = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  w.onmessage = ({ data }) => {
    const job = pending.get(data.id);
    if (!job) return;
    pending.delete(data.id);
    if (data.image || data.ready) job.resolve(data.image);
    else if (data.status) job.reject(new KivorError(data.status, data.text, data.extra));
    else job.reject(new Error(data.message));
  };
  w.onerror = (e) => {
    e.preventDefault?.();
    failAll(new Error(`kivor-wasm: the decoding worker failed: ${e.message || 'cannot start it'}`));
  };
  return w;
}

function askWorker(message, transfer = []) {
  worker ??= startWorker();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    worker.postMessage({ id, ...message }, transfer);
  });
}

async function decodeInWorker(input, options) {
  const bytes = await bytesFrom(input);
  // The worker takes its own copy, so the caller's buffer stays usable (the
  // bytes of a Blob are already one).
  const copy = typeof Blob !== 'undefined' && input instanceof Blob ? bytes : bytes.slice();
  return askWorker({ bytes: copy, maxPixels: options.maxPixels, maxMemory: options.maxMemory },
    [copy.buffer]);
}

/**
 * Loads and compiles the decoder now rather than at the first call (in a
 * page also in the decoding worker, so that the first decode is not slowed).
 */
export async function ready() {
  await readyDirect();
  if (inPage) await askWorker({ ready: true });
}

/**
 * Decodes a .kivor file (ArrayBuffer, typed array, DataView or Blob) into
 * { width, height, channels, bitDepth, maxval, level, data }: data holds the
 * samples interleaved, row by row, Uint8Array for 8-bit images and
 * Uint16Array for 9- to 16-bit ones. Throws KivorError with the library's
 * status. options: maxPixels, maxMemory (the library's limits); worker
 * (true or false; by default a worker in pages, none elsewhere).
 */
export async function decode(input, options = {}) {
  const useWorker = options.worker ?? inPage;
  return useWorker ? decodeInWorker(input, options) : decodeDirect(input, options);
}

/**
 * The header: { width, height, channels, bitDepth, maxval, level,
 * bytesPerSample, stripHeight, formatVersion }. Throws KivorError.
 */
export async function info(input) {
  return infoDirect(input);
}

/** The library's version, "MAJOR.MINOR.PATCH". */
export async function version() {
  return versionDirect();
}

/** Ends the decoding worker; the next decode() starts a new one. */
export function terminate() {
  failAll(new Error('kivor-wasm: terminated'));
}

/**
 * RGBA pixels for a canvas: gray is repeated into R, G and B, a missing
 * alpha is opaque, and samples are scaled to 0..255 as v * 255 / maxval,
 * rounded, at most 255 (for display only: 9- to 16-bit samples lose their
 * low bits).
 * Returns an ImageData where the platform has one, else an object of the
 * same shape.
 */
export function toImageData(image) {
  const { width, height, channels, maxval, data } = image;
  const n = width * height;
  const out = new Uint8ClampedArray(n * 4);
  // One table of every sample value the array can hold (256 or 65536
  // entries) turns the scaling into a look-up: exact integer rounding, half
  // up, and samples above maxval (which files may hold) shown as 255.
  const lut = new Uint8Array(data instanceof Uint16Array ? 65536 : 256);
  for (let v = 0; v < lut.length; ++v) lut[v] = Math.min(255, Math.floor((v * 510 + maxval) / (2 * maxval)));
  if (channels === 4) {
    if (maxval === 255) out.set(data);
    else for (let i = 0; i < 4 * n; ++i) out[i] = lut[data[i]];
  } else if (channels === 3) {
    for (let p = 0, i = 0, o = 0; p < n; ++p, i += 3, o += 4) {
      out[o] = lut[data[i]];
      out[o + 1] = lut[data[i + 1]];
      out[o + 2] = lut[data[i + 2]];
      out[o + 3] = 255;
    }
  } else if (channels === 2) {
    for (let p = 0, i = 0, o = 0; p < n; ++p, i += 2, o += 4) {
      const g = lut[data[i]];
      out[o] = g;
      out[o + 1] = g;
      out[o + 2] = g;
      out[o + 3] = lut[data[i + 1]];
    }
  } else if (channels === 1) {
    for (let p = 0, o = 0; p < n; ++p, o += 4) {
      const g = lut[data[p]];
      out[o] = g;
      out[o + 1] = g;
      out[o + 2] = g;
      out[o + 3] = 255;
    }
  } else {
    throw new TypeError('kivor-wasm: channels must be 1 to 4');
  }
  if (typeof ImageData === 'function') return new ImageData(out, width, height);
  return { width, height, data: out, colorSpace: 'srgb' };
}
