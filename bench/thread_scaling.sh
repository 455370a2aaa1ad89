#!/usr/bin/env bash
# Whole-process thread scaling of the release build on one image: for each
# level it times encode (image -> .kivor), decode (.kivor -> PNM) and test at
# each thread count, every run into a fresh output, and prints TSV of level,
# command, threads, median / fastest / slowest seconds and the speed-up of the
# median over one thread. Outputs are checked to be the same at every count.
# Usage: bench/thread_scaling.sh IMAGE [LEVELS] [THREADS] [RUNS]
# The work folder (KV_WORK, default a new folder in /dev/shm) should be in
# memory, so that disk speed does not hide the coder's. On a shared machine
# take the spread seriously: other load slows many threads more than one.
set -euo pipefail
image=${1:?usage: bench/thread_scaling.sh IMAGE [LEVELS] [THREADS] [RUNS]}
levels=${2:-"0 1 2 3 4 5"}
counts=${3:-"1 4 8 15"}
runs=${4:-9}
root=$(cd "$(dirname "$0")/.." && pwd)
prog=${KV_PROGRAM:-$root/build/kivor_avx2}
[[ -x "$prog" ]] || { echo "build the program first (ninja -C build kivor_avx2)" >&2; exit 1; }
work=${KV_WORK:-$(mktemp -d /dev/shm/kv_scaling.XXXXXX)}
trap 'rm -rf "$work"' EXIT
ext=ppm
case $(head -c 2 "$image") in P5) ext=pgm ;; P7) ext=pam ;; esac
[[ -n ${EPOCHREALTIME:-} ]] || { echo "needs bash 5" >&2; exit 1; }

# Median, fastest and slowest of `runs` timed runs of "$@", each after
# removing the output named by $out.
time_runs() {
  local times=() t0 t1
  for ((i = 0; i < runs; ++i)); do
    rm -f "$out"
    t0=${EPOCHREALTIME/./}; "$@"; t1=${EPOCHREALTIME/./}
    times+=($(( t1 - t0 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ t[NR] = $1 / 1e6 }
    END { printf "%.4f\t%.4f\t%.4f\n", t[int((NR + 1) / 2)], t[1], t[NR] }'
}

printf 'level\tcommand\tthreads\tmedian_s\tfastest_s\tslowest_s\tspeedup\n'
for lv in $levels; do
  ref="$work/ref.kivor"
  "$prog" encode -q -f -"$lv" -t 1 -o "$ref" "$image"
  for cmd in encode decode test; do
    base=""
    for t in $counts; do
      case $cmd in
        encode) out="$work/e$t.kivor"
                r=$(time_runs "$prog" encode -q -f -"$lv" -t "$t" -o "$out" "$image")
                cmp -s "$ref" "$out" || { echo "encode at $t threads differs" >&2; exit 1; } ;;
        decode) out="$work/d$t.$ext"
                r=$(time_runs "$prog" decode -q -f -t "$t" -o "$out" "$ref")
                cmp -s "$work/d${counts%% *}.$ext" "$out" ||
                  { echo "decode at $t threads differs" >&2; exit 1; } ;;
        test)   out="$work/none"
                r=$(time_runs "$prog" test -q -t "$t" "$ref") ;;
      esac
      median=${r%%$'\t'*}
      [[ -n $base ]] || base=$median
      printf '%s\t%s\t%s\t%s\t%s\n' "$lv" "$cmd" "$t" "$r" \
        "$(awk -v b="$base" -v m="$median" 'BEGIN { printf "%.2f", b / m }')"
    done
  done
done
