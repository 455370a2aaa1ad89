// The viewer page: a picked or dropped .kivor file is decoded in the module's
// worker and drawn 1:1 into the canvas, which is shown fitted to the window
// or at one image pixel per screen pixel. Every failure is shown as text.
import { KivorError, decode, info, ready, toImageData } from './dist/kivor.js';

const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const stage = $('stage');
const message = $('message');
const CHANNELS = { 1: 'gray', 2: 'gray + alpha', 3: 'RGB', 4: 'RGBA' };
let shown = null;  // { width, height } of the image on the canvas
let generation = 0;  // a newer file wins over a decode still running

function say(text, isError = false) {
  message.textContent = text;
  message.className = isError ? 'error' : '';
}

function setState(state) {
  document.body.dataset.state = state;
}

function showFacts(name, h, bytes, ms) {
  $('f-name').textContent = name;
  $('f-size').textContent = h ? `${h.width} × ${h.height}` : '–';
  $('f-channels').textContent = h ? `${h.channels} (${CHANNELS[h.channels] ?? '?'})` : '–';
  $('f-depth').textContent = h ? `${h.bitDepth}-bit, maxval ${h.maxval}` : '–';
  $('f-level').textContent = h ? String(h.level) : '–';
  $('f-bytes').textContent = `${bytes.toLocaleString('en')} bytes`;
  $('f-time').textContent = ms === null ? '–' : `${ms.toFixed(1)} ms`;
  $('facts').hidden = false;
}

function zoomMode() {
  return document.querySelector('input[name=zoom]:checked').value;
}

function layout() {
  if (!shown) return;
  const fit = zoomMode() === 'fit';
  stage.classList.toggle('fit', fit);
  let scale;
  if (fit) {
    const r = stage.getBoundingClientRect();
    const style = getComputedStyle(stage);
    const w = r.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const h = window.innerHeight - r.top - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    scale = Math.max(Math.min(w / shown.width, h / shown.height), 1e-3);
  } else {
    scale = 1 / (window.devicePixelRatio || 1);
  }
  canvas.style.width = `${shown.width * scale}px`;
  canvas.style.height = `${shown.height * scale}px`;
  canvas.classList.toggle('pixelated', scale * (window.devicePixelRatio || 1) > 1);
}

function draw(image) {
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext('2d').putImageData(toImageData(image), 0, 0);
  canvas.hidden = false;
  shown = { width: image.width, height: image.height };
  layout();
}

function clearCanvas() {
  canvas.hidden = true;
  canvas.width = 0;
  canvas.height = 0;
  shown = null;
}

async function open(file) {
  const mine = ++generation;
  setState('decoding');
  say(`Decoding ${file.name}…`);
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    if (mine !== generation) return;
    clearCanvas();
    say(`Cannot read ${file.name}: ${e.message}`, true);
    setState('error');
    return;
  }
  let header = null;
  try {
    header = await info(bytes);
  } catch {
    // decode() below gives the same status with its words.
  }
  const t0 = performance.now();
  try {
    const image = await decode(bytes);
    const ms = performance.now() - t0;
    if (mine !== generation) return;
    showFacts(file.name, header, bytes.length, ms);  // first: the fit depends on the room left
    draw(image);
    say(`${file.name}: decoded in ${ms.toFixed(1)} ms.`);
    setState('ready');
  } catch (e) {
    if (mine !== generation) return;
    const ms = performance.now() - t0;
    showFacts(file.name, header, bytes.length, e.image ? ms : null);
    if (e instanceof KivorError && e.image) {
      // Every sample was decoded but they differ from the encoder's.
      draw(e.image);
      say(`${file.name}: ${e.text} (status ${e.status}): the image shown is damaged.`, true);
    } else if (e instanceof KivorError) {
      clearCanvas();
      say(`Cannot decode ${file.name}: ${e.text} (status ${e.status}).`, true);
    } else {
      clearCanvas();
      say(`Cannot decode ${file.name}: ${e.message}`, true);
    }
    setState('error');
  }
}

$('file').addEventListener('change', (e) => {
  const f = e.target.files[0];
  if (f) open(f);
});
for (const r of document.querySelectorAll('input[name=zoom]')) r.addEventListener('change', layout);
window.addEventListener('resize', layout);

// Dropping anywhere on the page opens the file instead of navigating to it.
let depth = 0;
document.addEventListener('dragenter', (e) => {
  e.preventDefault();
  if (++depth === 1) document.body.classList.add('dragging');
});
document.addEventListener('dragleave', () => {
  if (--depth <= 0) {
    depth = 0;
    document.body.classList.remove('dragging');
  }
});
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  depth = 0;
  document.body.classList.remove('dragging');
  const f = e.dataTransfer?.files?.[0];
  if (f) open(f);
});

window.addEventListener('unhandledrejection', (e) => {
  say(`Unexpected failure: ${e.reason?.message ?? e.reason}`, true);
  setState('error');
});

try {
  await ready();
  if (document.body.dataset.state === 'idle') say('Pick or drop a .kivor file.');
} catch (e) {
  say(`The decoder could not be loaded: ${e.message}`, true);
  setState('error');
}
