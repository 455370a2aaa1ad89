// Types of kivor-wasm.

export interface KivorImage {
  width: number;
  height: number;
  channels: 1 | 2 | 3 | 4;
  bitDepth: number;
  maxval: number;
  level: number;
  /** Interleaved samples, row by row: Uint8Array for 8-bit, Uint16Array for 9- to 16-bit. */
  data: Uint8Array | Uint16Array;
}

export interface KivorInfo {
  width: number;
  height: number;
  channels: 1 | 2 | 3 | 4;
  bitDepth: number;
  maxval: number;
  level: number;
  bytesPerSample: 1 | 2;
  stripHeight: number;
  formatVersion: number;
}

export interface DecodeOptions {
  /** Refuse a header of more pixels (default 2^28). */
  maxPixels?: number;
  /** Refuse an image whose decoding needs more of the library's memory (default 2 GiB). */
  maxMemory?: number;
  /** Decode in a Web Worker (default: in pages yes, elsewhere no). */
  worker?: boolean;
}

export type KivorInput = ArrayBuffer | ArrayBufferView | Blob;

export class KivorError extends Error {
  /** The library's kv_status number. */
  status: number;
  /** kv_status_text(status). */
  text: string;
  /** After a checksum mismatch (status 5): the whole decoded, damaged image. */
  image?: KivorImage;
  /** After a header with a field out of range (status 4, info() only): the fields as read. */
  info?: KivorInfo;
}

export function decode(input: KivorInput, options?: DecodeOptions): Promise<KivorImage>;
export function info(input: KivorInput): Promise<KivorInfo>;
export function toImageData(image: KivorImage): ImageData;
export function version(): Promise<string>;
export function ready(): Promise<void>;
/** Whether the engine runs WebAssembly SIMD (kivor.wasm); else kivor-nosimd.wasm is loaded. */
export function hasSimd(): boolean;
export function terminate(): void;
export function setWasmSource(source: URL | string | ArrayBuffer | ArrayBufferView | WebAssembly.Module): void;
