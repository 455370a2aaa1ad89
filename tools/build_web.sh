#!/usr/bin/env bash
# Builds the browser package into web/dist: the library's decoder compiled to
# WebAssembly from the same sources as the native library (one thread), and
# the ES module, worker and type declarations around it. Two modules:
# kivor.wasm with the WebAssembly SIMD twins of the decoder's column kernels
# (web/src/*_simd128.cpp, the only files compiled with -msimd128:
# autovectorising the scalar sources measured no faster), and
# kivor-nosimd.wasm with the scalar kernels alone, which the loader takes
# where an engine has no SIMD. Objects are kept in web/.build; a run with
# nothing changed compiles nothing.
# Usage: tools/build_web.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# tools/deps.sh keeps every package list.
command -v emcc >/dev/null 2>&1 || bash tools/deps.sh --emscripten
command -v ninja >/dev/null 2>&1 || { echo "ninja is missing: run tools/deps.sh" >&2; exit 1; }
xxhash_header=/usr/include/xxhash.h
[[ -r $xxhash_header ]] || { echo "$xxhash_header is missing: run tools/deps.sh" >&2; exit 1; }
# Debian's emcc runs its JavaScript tools with the machine's node, which
# finds Debian's acorn only through NODE_PATH when that node is not Debian's.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs
# emscripten's library cache must be writable, which Debian's is only for root.
if [[ ! -w /usr/share/emscripten/cache ]]; then
  export EM_CACHE=${EM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kivor-emscripten}
fi

dist=web/dist
obj=web/.build
mkdir -p "$obj/include" "$dist"
# xxhash's header carries its implementation; the system copy is the one the
# native build links against.
ln -sf "$xxhash_header" "$obj/include/xxhash.h"

# The decoder and what api.cpp links: no image files (imageio, file_helpers),
# no AVX2 twins, nothing of the command line. The linker keeps only what the
# exported calls reach, so the encoder costs no bytes.
mapfile -t sources < <(
  ls src/platform/{clock,cpu,memory,threads}.cpp src/format/*.cpp src/bitstream/*.cpp \
     src/analysis/*.cpp src/encoder/*.cpp \
     src/codec/{api,dec_pipeline,enc_pipeline,kernel_setup,workers}.cpp web/src/xxhash_impl.c |
  grep -v '_avx2\.cpp$')

# -ffp-contract=off and no fast-math as in the native build: the same
# floating-point results, so the same decisions.
common="-O3 -DNDEBUG -ffp-contract=off -fno-fast-math -I$obj/include"
cxxflags="-std=c++20 $common -fno-exceptions -fno-rtti -Wall -Wextra -Wno-unused-parameter"
cxxflags+=" -Isrc -Iinclude -Iweb/src"
# Standalone wasm: web/src/core.js instantiates it the same way in Node, a
# page and a worker. Up to 4 GiB of memory; a failed allocation becomes
# KV_ERROR_OUT_OF_MEMORY, never an abort.
ldflags="-O3 --no-entry -sSTANDALONE_WASM -sALLOW_MEMORY_GROWTH -sMAXIMUM_MEMORY=4GB"
ldflags+=" -sABORTING_MALLOC=0"

objs=()
{
  echo "builddir = $obj"
  echo "exports = _kvw_decode,_kvw_read_info,_kv_status_text,_kv_version,_malloc,_free"
  echo "defines ="
  echo "rule cxx"
  echo "  command = em++ $cxxflags \$defines -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = em++ \$in"
  echo "rule cxx_simd"
  echo "  command = em++ $cxxflags -msimd128 -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = em++ -msimd128 \$in"
  echo "rule cc"
  echo "  command = emcc -std=c99 $common -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = emcc \$in"
  echo "rule link"
  echo "  command = emcc $ldflags -sEXPORTED_FUNCTIONS=\$exports \$in -o \$out"
  echo "  description = link \$out"
  echo "rule copy"
  echo "  command = cp \$in \$out"
  for s in "${sources[@]}"; do
    o=$obj/${s//\//_}.o
    objs+=("$o")
    case $s in *.c) echo "build $o: cc $s" ;; *) echo "build $o: cxx $s" ;; esac
  done
  simd=$obj/dec_kernels_simd128.o
  echo "build $simd: cxx_simd web/src/dec_kernels_simd128.cpp"
  echo "build $obj/kivor_web_simd.o: cxx web/src/kivor_web.cpp"
  echo "  defines = -DKV_WEB_SIMD128=1"
  echo "build $obj/kivor_web_scalar.o: cxx web/src/kivor_web.cpp"
  echo "  defines = -DKV_WEB_SIMD128=0"
  echo "build $dist/kivor.wasm: link ${objs[*]} $simd $obj/kivor_web_simd.o"
  echo "build $dist/kivor-nosimd.wasm: link ${objs[*]} $obj/kivor_web_scalar.o"
  # The SIMD kernels' agreement test (web/test/kernels.test.mjs runs it).
  echo "build $obj/kernels_test.o: cxx web/test/kernels_simd128_test.cpp"
  echo "build $obj/kernels_test.wasm: link ${objs[*]} $simd $obj/kernels_test.o"
  echo "  exports = _kvw_test_kernels,_kvw_test_report,_malloc,_free"
  for f in kivor.js core.js worker.js kivor.d.ts; do echo "build $dist/$f: copy web/src/$f"; done
} > "$obj/build.ninja.new"
cmp -s "$obj/build.ninja.new" "$obj/build.ninja" || mv "$obj/build.ninja.new" "$obj/build.ninja"
rm -f "$obj/build.ninja.new"

start=$(date +%s)
ninja -f "$obj/build.ninja" -j "$(nproc 2>/dev/null || echo 2)"
echo "web package in $dist: kivor.wasm $(stat -c %s "$dist/kivor.wasm") bytes," \
     "kivor-nosimd.wasm $(stat -c %s "$dist/kivor-nosimd.wasm") bytes ($(( $(date +%s) - start )) s)"
