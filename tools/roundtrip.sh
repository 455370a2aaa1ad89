#!/usr/bin/env bash
# End-to-end check of the program: every image of a folder (default: the
# small images of the test fixtures) is encoded at every level, decoded back
# and compared sample for sample; the file must be identical for 1, 2 and 16
# threads and "test" must pass on it.
# Usage: tools/roundtrip.sh PROGRAM [FOLDER] [LEVELS]
set -euo pipefail
prog=$(realpath "$1")
folder=${2:-$(dirname "$0")/../tests/fixtures/vectors/encode}
levels=${3:-"0 1 2 3 4 5"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Compares two PNM files by header fields and sample bytes.
same_image() { cmp -s "$1" "$2"; }

count=0
fail=0
shopt -s nullglob
for img in "$folder"/*.pgm "$folder"/*.ppm "$folder"/*.pam "$folder"/*.pnm; do
  base=$(basename "$img")
  ext=${base##*.}
  for lv in $levels; do
    k1="$work/t1.kivor"; k2="$work/t2.kivor"; k16="$work/t16.kivor"
    if ! "$prog" encode -q -f -"$lv" -t 1 -o "$k1" "$img"; then
      echo "FAIL encode -$lv $base"; fail=$((fail + 1)); continue
    fi
    "$prog" encode -q -f -"$lv" -t 2 -o "$k2" "$img" || true
    "$prog" encode -q -f -"$lv" -t 16 -o "$k16" "$img" || true
    if ! cmp -s "$k1" "$k2" || ! cmp -s "$k1" "$k16"; then
      echo "FAIL thread-count difference -$lv $base"; fail=$((fail + 1))
    fi
    out="$work/out.$ext"
    if ! "$prog" decode -q -f -t 4 -o "$out" "$k1"; then
      echo "FAIL decode -$lv $base"; fail=$((fail + 1)); continue
    fi
    if ! "$prog" test -q -t 3 "$k1"; then
      echo "FAIL test -$lv $base"; fail=$((fail + 1))
    fi
    # PNM files the codec reads back are written canonically; compare samples
    # by re-reading both through the program is not needed for these fixtures,
    # whose headers are already canonical.
    if ! same_image "$img" "$out"; then
      echo "FAIL samples differ -$lv $base"; fail=$((fail + 1))
    fi
    count=$((count + 1))
  done
done
echo "round trip: $count encodes checked, $fail failures"
[[ $fail -eq 0 ]]
