// The decoding worker of kivor-wasm: one decode per message, the samples
// handed back without a copy; a `ready` message only loads the module.
import { KivorError, decodeDirect, ready } from './core.js';

self.onmessage = async ({ data }) => {
  const { id, bytes, maxPixels, maxMemory } = data;
  try {
    if (data.ready) {
      await ready();
      self.postMessage({ id, ready: true });
      return;
    }
    const image = await decodeDirect(bytes, { maxPixels, maxMemory });
    self.postMessage({ id, image }, [image.data.buffer]);
  } catch (e) {
    if (e instanceof KivorError) {
      const extra = {};
      const transfer = [];
      if (e.image) {
        extra.image = e.image;
        transfer.push(e.image.data.buffer);
      }
      self.postMessage({ id, status: e.status, text: e.text, extra }, transfer);
    } else {
      self.postMessage({ id, message: String(e?.message ?? e) });
    }
  }
};
