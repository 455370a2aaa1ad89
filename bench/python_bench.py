#!/usr/bin/env python3
"""Measures what the Python binding costs on top of the library, one thread.

Times, best of --repeat interleaved rounds, on one large image:
  cli c / cli t          the program encoding the image file / verifying the .kivor
  kivor.encode_file / kivor.decode_file(x, None)
                         the same work through the binding
  kivor.encode / kivor.decode
                         array in memory to bytes and back (also into a reused array)
  C kv_encode / kv_decode
                         the same memory calls from a small C program (when cc
                         is there), the binding's exact baseline; decoding into
                         new memory pays its first-touch page faults, as
                         kivor.decode's new array does
and prints the binding's overhead against its baseline (target: under 5 %).

The image is /tmp/kvcorpus/pnm/large-altai.ppm when present, else a generated
5120x2880 RGB photograph-like array.
Usage: python3 bench/python_bench.py [--image FILE.ppm] [--level N] [--repeat N] [--cpu N]
       (KIVOR_BUILD_DIR or --build: the build folder with kivor_avx2 and libkivor.a)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import kivor
from kivor.batch import read_pnm

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_IMAGE = Path("/tmp/kvcorpus/pnm/large-altai.ppm")

# kv_encode / kv_decode from memory, timed like the Python calls.
C_BASELINE = r"""
#include <kivor/kivor.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}
static void keep_best(double start, double* best) {
  const double t = now() - start;
  if (t < *best) *best = t;
}
int main(int argc, char** argv) {
  kv_image_desc d = {atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), 0, 0};
  const int level = atoi(argv[6]), repeat = atoi(argv[7]);
  const size_t raw = (size_t)d.width * d.height * d.channels * (d.bit_depth > 8 ? 2 : 1);
  unsigned char* pixels = malloc(raw);
  unsigned char* again = malloc(raw);
  FILE* f = fopen(argv[1], "rb");
  if (!pixels || !again || !f || fread(pixels, 1, raw, f) != raw) return 1;
  fclose(f);
  kv_options o;
  kv_default_options(&o);
  o.level = level;
  const size_t cap = (size_t)kv_max_encoded_size(&d);
  unsigned char* out = malloc(cap);
  size_t n = 0;
  double enc = 1e9, fresh = 1e9, reused = 1e9;
  for (int i = 0; i < repeat; ++i) {
    double t = now();
    if (!out || kv_encode(&d, pixels, &o, out, cap, &n) != KV_OK) return 1;
    keep_best(t, &enc);
    t = now();
    /* A new image's memory, as a caller decoding one more file has. */
    unsigned char* image = malloc(raw);
    if (!image || kv_decode(out, n, &o, image, 0) != KV_OK) return 1;
    keep_best(t, &fresh);
    free(image);
    t = now();
    if (kv_decode(out, n, &o, again, 0) != KV_OK) return 1;
    keep_best(t, &reused);
    if (i == 0) enc = fresh = reused = 1e9; /* the first round only warms up */
  }
  printf("%.6f %.6f %.6f\n", enc, fresh, reused);
  return 0;
}
"""


def timed(call):
    t = time.perf_counter()
    call()
    return time.perf_counter() - t


def generated_image():
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:2880, 0:5120].astype(np.float32)
    waves = np.stack([np.sin(x / 97 + c) * np.cos(y / 61 - c) for c in (0.0, 1.0, 2.0)], -1)
    return np.clip(128 + 100 * waves + rng.normal(0, 4, waves.shape), 0, 255).astype(np.uint8)


def c_baseline(build, work, pixels, maxval, level):
    """A callable giving the C program's seconds of encoding, decoding into
    new memory and decoding into memory used before, from the second of two
    rounds in one process (as warm as the Python calls); None without a C
    compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    source, program, raw = work / "baseline.c", work / "baseline", work / "pixels.raw"
    source.write_text(C_BASELINE)
    subprocess.run([cc, "-O2", str(source), "-I", str(ROOT / "include"),
                    str(build / "libkivor.a"), "-lspng", "-lxxhash", "-lstdc++", "-lm",
                    "-pthread", "-o", str(program)], check=True)
    raw.write_bytes(np.ascontiguousarray(pixels).tobytes())
    channels = pixels.shape[2] if pixels.ndim == 3 else 1
    depth = 8 if pixels.dtype == np.uint8 else maxval.bit_length()
    args = [str(program), str(raw), str(pixels.shape[1]), str(pixels.shape[0]), str(channels),
            str(depth), str(level), "2"]
    return lambda: tuple(float(v) for v in subprocess.run(
        args, check=True, capture_output=True, text=True).stdout.split())


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--image", type=Path)
    p.add_argument("--level", type=int, default=2)
    p.add_argument("--repeat", type=int, default=9, help="rounds (default 9)")
    p.add_argument("--build", type=Path,
                   default=Path(os.environ.get("KIVOR_BUILD_DIR", ROOT / "build")))
    p.add_argument("--cpu", type=int,
                   help="run every candidate on this one processor (default: any)")
    a = p.parse_args()
    if a.cpu is not None:
        os.sched_setaffinity(0, {a.cpu})  # inherited by the programs
    program = a.build / "kivor_avx2"
    level = f"-{a.level}"
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        image = a.image or (DEFAULT_IMAGE if DEFAULT_IMAGE.is_file() else None)
        if image is None:
            pixels, maxval = generated_image(), 255
            image = work / "generated.ppm"
            image.write_bytes(b"P6\n5120 2880\n255\n" + pixels.tobytes())
        else:
            pixels, maxval = read_pnm(image)
        coded, py_file = work / "cli.kivor", work / "py.kivor"
        run = lambda *args: subprocess.run([str(program), *args], check=True)  # noqa: E731
        run("c", str(image), str(coded), level, "-t", "1", "-q")
        data = kivor.encode(pixels, a.level, maxval=maxval)
        assert data == coded.read_bytes(), "binding and program disagree"
        baseline = c_baseline(a.build, work, pixels, maxval, a.level)
        out = np.empty_like(pixels)

        # Each row: what it runs, and the row its overhead is measured against.
        rows = {
            "cli c": (lambda: run("c", str(image), str(coded), level, "-t", "1", "-q"), None),
            "kivor.encode_file": (lambda: kivor.encode_file(image, py_file, a.level), "cli c"),
            "C kv_encode (memory)": (None, None),
            "kivor.encode (memory)": (lambda: kivor.encode(pixels, a.level, maxval=maxval),
                                      "C kv_encode (memory)" if baseline else "cli c"),
            "cli t": (lambda: run("t", str(coded), "-t", "1", "-q"), None),
            "kivor.decode_file(x, None)": (lambda: kivor.decode_file(coded, None), "cli t"),
            "C kv_decode (new memory)": (None, None),
            "kivor.decode (memory)": (lambda: kivor.decode(data),
                                      "C kv_decode (new memory)" if baseline else "cli t"),
            "C kv_decode (reused memory)": (None, None),
            "kivor.decode (memory, out=)": (lambda: kivor.decode(data, out=out),
                                            "C kv_decode (reused memory)" if baseline else "cli t"),
        }
        seconds = {name: float("inf") for name in rows}
        # Rounds interleave the candidates and each keeps its best round, so
        # load from other processes and clock changes hit all of them alike.
        for _ in range(a.repeat):
            for name, (call, _) in rows.items():
                if call:
                    seconds[name] = min(seconds[name], timed(call))
            if baseline:
                for name, t in zip(("C kv_encode (memory)", "C kv_decode (new memory)",
                                    "C kv_decode (reused memory)"), baseline()):
                    seconds[name] = min(seconds[name], t)

    raw = pixels.nbytes
    print(f"{image.name}: {pixels.shape[1]}x{pixels.shape[0]}x"
          f"{pixels.shape[2] if pixels.ndim == 3 else 1}, {raw / 1e6:.1f} MB raw, "
          f"{len(data) / 1e6:.1f} MB coded, level {a.level}, 1 thread, "
          f"best of {a.repeat} rounds")
    print(f"{'call':<30}{'seconds':>9}{'MB/s':>9}  overhead")
    for name, (_, against) in rows.items():
        if seconds[name] == float("inf"):
            continue
        extra = f"{100 * (seconds[name] / seconds[against] - 1):+.1f} % vs {against}" \
            if against else ""
        print(f"{name:<30}{seconds[name]:9.3f}{raw / seconds[name] / 1e6:9.1f}  {extra}")


if __name__ == "__main__":
    sys.exit(main())
