#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/build.sh) and runs each one on its seed corpus
# for a while; exits non-zero when any target finds a crash, a leak, a hang or
# a broken property.
#   fuzz/run.sh [seconds] [target...]    default: 20 seconds, every target
#   FUZZ_JOBS=2 fuzz/run.sh ...          two targets at a time
# Targets are named without the fuzz_ prefix (request, radix, ...; the list is
# fuzz/CMakeLists.txt). Per target, fuzz/out/<target>/ receives the inputs
# found on the way (corpus/), any failing input (crash-*, leak-*, timeout-*)
# and the log (log). The seed corpus in fuzz/corpus/ is only read.
set -euo pipefail
FUZZ="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SECONDS_EACH="${1:-20}"
shift || true
TARGETS=("$@")
BUILD="${FUZZ_BUILD_DIR:-$FUZZ/../build-asan}"

if ((${#TARGETS[@]})); then
  "$FUZZ/build.sh" "${TARGETS[@]/#/fuzz_}"
else
  "$FUZZ/build.sh"
  for binary in "$BUILD"/fuzz/fuzz_*; do
    TARGETS+=("${binary##*/fuzz_}")
  done
fi

# FUZZ_JOBS targets at a time (default 1); each says how it ended in $out/status.
fuzz_one() {
  local target=$1 out="$FUZZ/out/$1" options
  mkdir -p "$out/corpus"
  options=(-max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=2048 -max_len=8192
    -print_final_stats=1 -artifact_prefix="$out/")
  [ -f "$FUZZ/dict/$target.dict" ] && options+=(-dict="$FUZZ/dict/$target.dict")
  # The first folder collects new inputs; the seed folder is only read.
  if nice -n 10 "$BUILD/fuzz/fuzz_$target" "${options[@]}" "$out/corpus" "$FUZZ/corpus/$target" \
      >"$out/log" 2>&1; then
    echo ok >"$out/status"
  else
    echo failed >"$out/status"
  fi
}

for target in "${TARGETS[@]}"; do
  rm -f "$FUZZ/out/$target/status"
  echo "fuzz_$target: ${SECONDS_EACH}s" >&2
  fuzz_one "$target" &
  while (($(jobs -rp | wc -l) >= ${FUZZ_JOBS:-1})); do wait -n || true; done
done
wait

failed=()
for target in "${TARGETS[@]}"; do
  out="$FUZZ/out/$target"
  if [[ $(cat "$out/status" 2>/dev/null) = ok ]]; then
    echo "fuzz_$target:" >&2
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$out/log" >&2 || true
  else
    echo "fuzz_$target FAILED; the end of $out/log:" >&2
    tail -n 60 "$out/log" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "Fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
