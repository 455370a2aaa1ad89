// Decode speed of the WebAssembly module against the native program on one
// thread (AVX2 kernels, and KIVOR_CPU=scalar): images of /tmp/kvcorpus/pnm
// encoded at -0, -2 and -5 by build/kivor_avx2, then decoded by each. Every
// wasm decode is first checked against the source image. Prints TSV: per
// level the raw megabytes and MB/s of native AVX2, native scalar, wasm in
// Node and (with --browser) wasm in headless Chromium, and wasm / native scalar.
// --scalar measures kivor-nosimd.wasm (no WebAssembly SIMD) instead of kivor.wasm.
// Usage: node bench/web_bench.mjs [--browser] [--scalar] [--dist web/dist] [--reps 3]
//        [--levels 0,2,5] [--max-mb 8] [--match REGEX] [--verbose]
// Not a test: it prints figures and fails only when a decode is wrong.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const browser = args.includes('--browser');
const wasmFile = args.includes('--scalar') ? 'kivor-nosimd.wasm' : 'kivor.wasm';
const verbose = args.includes('--verbose');
const dist = resolve(root, opt('--dist', 'web/dist'));
const reps = Number(opt('--reps', '3'));
const levels = opt('--levels', '0,2,5').split(',').map(Number);
const maxBytes = Number(opt('--max-mb', '8')) * 1e6;
const match = new RegExp(opt('--match', '.'));
const corpus = process.env.KV_CORPUS || '/tmp/kvcorpus/pnm';
const program = process.env.KV_PROGRAM || join(root, 'build', 'kivor_avx2');
const work = process.env.KV_BENCH_WORK || '/tmp/kvcorpus-web';

if (!existsSync(corpus)) {
  console.log(`skip: no corpus at ${corpus}`);
  process.exit(0);
}
for (const [what, path] of [['the native program (ninja -C build)', program],
  ['the web package (tools/build_web.sh)', join(dist, wasmFile)]]) {
  if (!existsSync(path)) {
    console.error(`build ${what} first: ${path} is missing`);
    process.exit(1);
  }
}

const { readPnm } = await import(pathToFileURL(join(root, 'web', 'test', 'pnm.mjs')));
const kivor = await import(pathToFileURL(join(dist, 'kivor.js')));
kivor.setWasmSource(pathToFileURL(join(dist, wasmFile)));

const sources = readdirSync(corpus).filter((f) => /\.(pgm|ppm|pam|pnm)$/i.test(f)).sort()
  .filter((f) => match.test(f)).map((f) => join(corpus, f)).filter((f) => statSync(f).size <= maxBytes);
mkdirSync(work, { recursive: true });

// Encodes once per file and level; later runs reuse the files.
function encoded(src, level) {
  const out = join(work, `${basename(src)}.L${level}.kivor`);
  if (!existsSync(out) || statSync(out).mtimeMs < statSync(src).mtimeMs) {
    execFileSync(program, ['encode', '-q', '-f', `-${level}`, '-t', '1', '-o', out, src]);
  }
  return out;
}

// Seconds per file of `kivor_avx2 test -t 1`, the best of reps runs.
function nativeSeconds(files, env) {
  const best = new Map();
  for (let r = 0; r < reps; ++r) {
    const out = execFileSync(program, ['test', '-t', '1', '--json', ...files],
      { env: { ...process.env, ...env }, maxBuffer: 1 << 26 }).toString();
    for (const line of out.trim().split('\n')) {
      const j = JSON.parse(line);
      if (j.type !== 'file') continue;
      if (j.status !== 'ok') throw new Error(`native decode failed: ${j.name}`);
      best.set(j.name, Math.min(best.get(j.name) ?? Infinity, j.seconds));
    }
  }
  return files.map((f) => best.get(f));
}

function sameSamples(image, pnm) {
  if (image.data.length !== pnm.data.length) return false;
  for (let i = 0; i < pnm.data.length; ++i) if (image.data[i] !== pnm.data[i]) return false;
  return true;
}

async function nodeSeconds(files, pnms) {
  await kivor.ready();
  const seconds = [];
  for (let i = 0; i < files.length; ++i) {
    const bytes = readFileSync(files[i]);
    const image = await kivor.decode(bytes);  // also warms the module up
    if (!sameSamples(image, pnms[i])) throw new Error(`wasm decode differs: ${files[i]}`);
    let best = Infinity;
    for (let r = 0; r < reps; ++r) {
      const t0 = performance.now();
      await kivor.decode(bytes);
      best = Math.min(best, (performance.now() - t0) / 1e3);
    }
    seconds.push(best);
  }
  return seconds;
}

// The same module in a page of Debian's Chromium, decoding on the page's
// thread (worker: false), so the figure is the decoder's, not the transfer's.
async function browserSeconds(files) {
  const { chromium } = await import(pathToFileURL(join(root, 'web', 'node_modules', 'playwright-core', 'index.mjs')));
  const { serve } = await import(pathToFileURL(join(root, 'web', 'test', 'server.mjs')));
  const server = await serve(join(root, 'web'), 600000, { '/dist/': dist, '/corpus/': work });
  const b = await chromium.launch({ executablePath: process.env.KV_CHROMIUM || '/usr/bin/chromium' });
  try {
    const page = await b.newPage();
    // An empty page of the server's origin, so that nothing loads the module first.
    const blank = `${server.url}bench.html`;
    await page.route(blank, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html>' }));
    await page.goto(blank);
    return await page.evaluate(async ({ names, reps, wasmFile }) => {
      const k = await import('/dist/kivor.js');
      k.setWasmSource(`/dist/${wasmFile}`);
      await k.ready();
      const out = [];
      for (const name of names) {
        const bytes = new Uint8Array(await (await fetch(`/corpus/${name}`)).arrayBuffer());
        await k.decode(bytes, { worker: false });
        let best = Infinity;
        for (let r = 0; r < reps; ++r) {
          const t0 = performance.now();
          await k.decode(bytes, { worker: false });
          best = Math.min(best, (performance.now() - t0) / 1e3);
        }
        out.push(best);
      }
      return out;
    }, { names: files.map((f) => basename(f)), reps, wasmFile });
  } finally {
    await b.close();
    await server.close();
  }
}

const mbps = (bytes, s) => (bytes / s / 1e6).toFixed(1);
const raw = (p) => p.width * p.height * p.channels * (p.maxval > 255 ? 2 : 1);
console.log(`# ${sources.length} images of ${corpus} up to ${maxBytes / 1e6} MB, best of ${reps}, ` +
  `one thread; wasm: ${join(dist, wasmFile)}`);
console.log(['level', 'raw_MB', 'native_avx2', 'native_scalar', 'wasm_node',
  ...(browser ? ['wasm_chromium'] : []), 'node/scalar', ...(browser ? ['chromium/scalar'] : [])].join('\t'));
const pnms = sources.map((f) => readPnm(readFileSync(f)));
const total = pnms.reduce((a, p) => a + raw(p), 0);
for (const level of levels) {
  const files = sources.map((s) => encoded(s, level));
  const avx2 = nativeSeconds(files, {});
  const scalar = nativeSeconds(files, { KIVOR_CPU: 'scalar' });
  const node = await nodeSeconds(files, pnms);
  const chrome = browser ? await browserSeconds(files) : null;
  const sum = (a) => a.reduce((x, y) => x + y, 0);
  if (verbose) {
    for (let i = 0; i < files.length; ++i) {
      console.log(['  ' + basename(files[i]), (raw(pnms[i]) / 1e6).toFixed(2), mbps(raw(pnms[i]), avx2[i]),
        mbps(raw(pnms[i]), scalar[i]), mbps(raw(pnms[i]), node[i]),
        ...(chrome ? [mbps(raw(pnms[i]), chrome[i])] : [])].join('\t'));
    }
  }
  const row = [level, (total / 1e6).toFixed(1), mbps(total, sum(avx2)), mbps(total, sum(scalar)),
    mbps(total, sum(node))];
  if (chrome) row.push(mbps(total, sum(chrome)));
  row.push(`${(100 * sum(scalar) / sum(node)).toFixed(0)}%`);
  if (chrome) row.push(`${(100 * sum(scalar) / sum(chrome)).toFixed(0)}%`);
  console.log(row.join('\t'));
}
