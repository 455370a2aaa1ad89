#!/usr/bin/env bash
# Builds the program and runs the main job on a real image: encode, verify,
# decode back, and show the header. Without an argument it takes a photograph
# from a Debian package (downloaded, not installed).
# Usage: tools/demo.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=OFF >/dev/null
ninja -C build kivor_avx2 >/dev/null

out=demo-out
mkdir -p "$out"
img=${1:-}
if [[ -z "$img" ]]; then
  img="$out/chelsea.png"
  if [[ ! -f "$img" ]]; then
    tmp=$(mktemp -d)
    chmod 755 "$tmp"  # apt downloads as its own user
    trap 'rm -rf "$tmp"' EXIT
    echo "downloading a sample photograph (Debian package python3-skimage)..."
    (cd "$tmp" && apt-get download -q python3-skimage >/dev/null)
    dpkg-deb -x "$tmp"/python3-skimage_*.deb "$tmp/x"
    cp "$(find "$tmp/x" -name chelsea.png | head -n 1)" "$img"
  fi
fi

name=$(basename "${img%.*}")
prog=build/kivor_avx2
"$prog" encode -f -5 -t auto -o "$out/$name.kivor" "$img"
"$prog" test -t auto "$out/$name.kivor"
"$prog" decode -f -t auto -o "$out/$name.decoded.png" "$out/$name.kivor"
"$prog" info "$out/$name.kivor"

# The decoded image must code to the very same file: no sample was lost.
"$prog" encode -q -f -5 -t auto -o "$out/$name.again.kivor" "$out/$name.decoded.png"
cmp "$out/$name.kivor" "$out/$name.again.kivor"
echo "input $(stat -c %s "$img") bytes, .kivor $(stat -c %s "$out/$name.kivor") bytes; decoded image identical"
