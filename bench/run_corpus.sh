#!/usr/bin/env bash
# Measures the release build over a folder of images: per file and level it
# encodes, decodes, checks the samples against the source, and prints TSV of
# file, level, threads, bytes in and out, ratio, encode and decode MB/s; then
# a summary per level with single- and multi-threaded figures, and the peak
# memory of encoding and decoding the largest image.
# Usage: bench/run_corpus.sh DIR [LEVELS] [THREADS]
# PNM inputs are compared byte for byte with the decoded PNM; PNG and BMP
# inputs are decoded to PNG/BMP and re-encoded, and the two files must match.
set -euo pipefail
dir=${1:?usage: bench/run_corpus.sh DIR [LEVELS] [THREADS]}
levels=${2:-"0 1 2 3 4 5"}
mt=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
prog=${KV_PROGRAM:-$root/build/kivor_avx2}
[[ -x "$prog" ]] || { echo "build the program first (ninja -C build kivor_avx2)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / s / 1e6; else print "inf" }'; }

mapfile -t files < <(find "$dir" -type f \( -iname '*.pgm' -o -iname '*.ppm' -o -iname '*.pam' \
                      -o -iname '*.pnm' -o -iname '*.png' -o -iname '*.bmp' \) | sort)
[[ ${#files[@]} -gt 0 ]] || { echo "no images in $dir" >&2; exit 1; }

# Raw size from the container header: width x height x channels x bytes per sample.
raw_size() {
  od -An -tu4 -j6 -N8 "$1" | {
    read -r w h
    read -r c d < <(od -An -tu1 -j14 -N2 "$1")
    echo $(( w * h * c * (d > 8 ? 2 : 1) ))
  }
}

printf 'file\tlevel\tthreads\tbytes_in\tbytes_out\tratio\tenc_MBps\tdec_MBps\n'
declare -A sum_raw sum_out enc_t dec_t
fail=0
for lv in $levels; do
  for t in 1 "$mt"; do
    key="$lv/$t"
    sum_raw[$key]=0; sum_out[$key]=0; enc_t[$key]=0; dec_t[$key]=0
    for f in "${files[@]}"; do
      ext=${f##*.}; ext=${ext,,}
      k="$work/x.kivor"
      t0=$(now); "$prog" encode -q -f -"$lv" -t "$t" -o "$k" "$f" || { echo "encode failed: $f" >&2; fail=1; continue; }
      t1=$(now)
      case $ext in png|bmp) out="$work/y.$ext" ;; *) out="$work/y.$ext" ;; esac
      "$prog" decode -q -f -t "$t" -o "$out" "$k" || { echo "decode failed: $f" >&2; fail=1; continue; }
      t2=$(now)
      case $ext in
        png|bmp)
          "$prog" encode -q -f -"$lv" -t "$t" -o "$work/z.kivor" "$out"
          cmp -s "$k" "$work/z.kivor" || { echo "round trip differs: $f" >&2; fail=1; } ;;
        *) cmp -s "$f" "$out" || { echo "round trip differs: $f" >&2; fail=1; } ;;
      esac
      raw=$(raw_size "$k"); outb=$(stat -c %s "$k")
      es=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
      ds=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
      printf '%s\t%s\t%s\t%s\t%s\t%.4f\t%s\t%s\n' "$(basename "$f")" "$lv" "$t" "$raw" "$outb" \
        "$(awk -v a="$outb" -v b="$raw" 'BEGIN { print a / b }')" "$(mbps "$raw" "$es")" "$(mbps "$raw" "$ds")"
      sum_raw[$key]=$(awk -v a="${sum_raw[$key]}" -v b="$raw" 'BEGIN { printf "%.0f", a + b }')
      sum_out[$key]=$(awk -v a="${sum_out[$key]}" -v b="$outb" 'BEGIN { printf "%.0f", a + b }')
      enc_t[$key]=$(awk -v a="${enc_t[$key]}" -v b="$es" 'BEGIN { print a + b }')
      dec_t[$key]=$(awk -v a="${dec_t[$key]}" -v b="$ds" 'BEGIN { print a + b }')
    done
  done
done

echo
printf 'level\tcompressed/raw\tenc_MBps_1t\tdec_MBps_1t\tenc_MBps_%st\tdec_MBps_%st\n' "$mt" "$mt"
for lv in $levels; do
  a="$lv/1"; b="$lv/$mt"
  printf '%s\t%.4f\t%s\t%s\t%s\t%s\n' "$lv" \
    "$(awk -v o="${sum_out[$a]}" -v r="${sum_raw[$a]}" 'BEGIN { print (r > 0) ? o / r : 0 }')" \
    "$(mbps "${sum_raw[$a]}" "${enc_t[$a]}")" "$(mbps "${sum_raw[$a]}" "${dec_t[$a]}")" \
    "$(mbps "${sum_raw[$b]}" "${enc_t[$b]}")" "$(mbps "${sum_raw[$b]}" "${dec_t[$b]}")"
done

# Peak memory (maximum resident set) of the largest image, multi-threaded.
big=$(ls -S "${files[@]}" | head -n 1)
lv=$(echo $levels | awk '{ print $NF }')
/usr/bin/time -f '%M' -o "$work/mem_enc" "$prog" encode -q -f -"$lv" -t "$mt" -o "$work/big.kivor" "$big"
/usr/bin/time -f '%M' -o "$work/mem_dec" "$prog" decode -q -f -t "$mt" -o "$work/big.out" "$work/big.kivor"
echo
echo "peak memory, $(basename "$big") at -$lv -t $mt: encode $(tail -n 1 "$work/mem_enc") KB, decode $(tail -n 1 "$work/mem_dec") KB"
exit $fail
