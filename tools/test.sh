#!/usr/bin/env bash
# Builds everything from a clean clone and runs the whole test suite:
# unit and command-line tests, format vectors, fuzz replays, the end-to-end
# round trip, and a short sanitizer fuzz smoke run of every fuzz target.
# Usage: tools/test.sh [--no-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

fuzz=1
[[ "${1:-}" == "--no-fuzz" ]] && fuzz=0

if [[ $fuzz -eq 1 ]]; then bash tools/deps.sh --fuzz --python; else bash tools/deps.sh --python; fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=ON -DKV_BENCH=ON \
  -DKV_SANITIZE=OFF -DKV_TSAN=OFF -DKV_FUZZ=OFF >/dev/null
ninja -C build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 600

bash tools/roundtrip.sh build/kivor_avx2
bash tools/test_python.sh build
bash tools/test_web.sh

if [[ $fuzz -eq 1 ]]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_FUZZ=ON \
    -DKV_TESTS=OFF -DKV_BENCH=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
  ninja -C build-fuzz -j "$jobs"
  seconds=${KV_FUZZ_SECONDS:-20}
  for src in fuzz/*_fuzz.cpp; do
    [[ -e "$src" ]] || continue
    name=$(basename "$src" .cpp)
    corpus="$root/fuzz/corpus/$name"
    work=$(mktemp -d)
    [[ -d "$corpus" ]] && cp -r "$corpus/." "$work/" 2>/dev/null || true
    echo "fuzz smoke: $name (${seconds}s)"
    ( cd "$work" && "$root/build-fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=4096 \
        -print_final_stats=0 "$work" >"$work/log" 2>&1 ) || {
      tail -n 60 "$work/log"; echo "fuzz target $name failed" >&2; exit 1; }
    rm -rf "$work"
  done
fi
echo "all tests passed"
