#!/usr/bin/env bash
# Acceptance run over an image corpus folder (pnm/, png/, bmp/ and
# MANIFEST.tsv as the corpus tooling writes them): every image at every level
# is encoded with 1, 2 and 16 threads (the files must be identical), verified
# with "test", decoded to PNM and compared sample for sample with the source;
# PNG and BMP outputs, where the image fits them, are re-encoded and must give
# the same samples again.
# Usage: tools/corpus_check.sh PROGRAM CORPUS_DIR [LEVELS]
set -uo pipefail
prog=$(realpath "$1")
dir=$(realpath "$2")
levels=${3:-"0 1 2 3 4 5"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail=0
checked=0
note() { echo "FAIL $*"; fail=$((fail + 1)); }

# Sample bytes of a PNM file: its last width*height*channels*bps bytes.
payload_sha() {  # file w h c bps
  tail -c $(( $2 * $3 * $4 * $5 )) "$1" | sha256sum | cut -d' ' -f1
}

check_one() {  # input ref_pnm w h c depth expect_sha
  local in=$1 ref=$2 w=$3 h=$4 c=$5 depth=$6 expect=$7
  local bps=$(( depth > 8 ? 2 : 1 ))
  local want
  if [[ -n "$ref" ]]; then want=$(payload_sha "$ref" "$w" "$h" "$c" "$bps"); fi
  for lv in $levels; do
    local k1=$work/a.kivor k2=$work/b.kivor k16=$work/c.kivor
    "$prog" encode -q -f -"$lv" -t 1 -o "$k1" "$in" || { note "encode -$lv $in"; continue; }
    "$prog" encode -q -f -"$lv" -t 2 -o "$k2" "$in" || note "encode -t 2 -$lv $in"
    "$prog" encode -q -f -"$lv" -t 16 -o "$k16" "$in" || note "encode -t 16 -$lv $in"
    cmp -s "$k1" "$k2" && cmp -s "$k1" "$k16" || note "thread counts differ -$lv $in"
    "$prog" test -q -t 4 "$k1" || note "test -$lv $in"
    "$prog" decode -q -f -t 4 -o "$work/d.pnm" "$k1" || { note "decode -$lv $in"; continue; }
    local got_bps=$bps
    # A PNG source of 9..15 bits arrives as 16 bits; the sample bytes are the same.
    if [[ -n "$ref" ]]; then
      [[ $(payload_sha "$work/d.pnm" "$w" "$h" "$c" "$got_bps") == "$want" ]] || note "samples -$lv $in"
    else
      [[ $(sha256sum < "$work/d.pnm" | cut -d' ' -f1) == "$expect" ]] || note "samples -$lv $in"
    fi
    local dsha
    dsha=$(payload_sha "$work/d.pnm" "$w" "$h" "$c" "$got_bps")
    # Other output formats that can hold the image: back through the codec.
    local fmts="png"
    [[ $depth -eq 8 && $c -ne 2 ]] && grep -q '^255$' <(sed -n '3p;4,6s/^MAXVAL //p' "$work/d.pnm" | head -n 2) && fmts="png bmp"
    for f in $fmts; do
      "$prog" decode -q -f -o "$work/e.$f" "$k1" || { note "decode to $f -$lv $in"; continue; }
      "$prog" encode -q -f -"$lv" -o "$work/e.kivor" "$work/e.$f" || { note "re-encode $f -$lv $in"; continue; }
      "$prog" decode -q -f -o "$work/e.pnm" "$work/e.kivor" || { note "re-decode $f -$lv $in"; continue; }
      [[ $(payload_sha "$work/e.pnm" "$w" "$h" "$c" "$got_bps") == "$dsha" ]] || note "samples via $f -$lv $in"
    done
    checked=$((checked + 1))
  done
}

while IFS=$'\t' read -r file cat w h c depth pkg sha maxval png rest; do
  [[ "$file" == "file" ]] && continue
  case "$file" in
    pnm/*)
      check_one "$dir/$file" "$dir/$file" "$w" "$h" "$c" "$depth" ""
      [[ "$png" != "-" ]] && check_one "$dir/$png" "$dir/$file" "$w" "$h" "$c" "$depth" "" ;;
    bmp/*)
      check_one "$dir/$file" "" "$w" "$h" "$c" "$depth" "$sha" ;;
  esac
done < "$dir/MANIFEST.tsv"

echo "corpus check: $checked image-levels checked, $fail failures"
[[ $fail -eq 0 ]]
