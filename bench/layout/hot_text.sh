#!/usr/bin/env bash
# Lists the functions of strategy-server that run while it starts and serves
# (POST runs plain and streamed, run records, static files plain and gzip,
# 404s, failing strategies), one mangled name a line, for cmake/hot-text.txt:
# the Release link places them side by side at the start of the program's
# code (see SKIFF_HOT_LAYOUT in CMakeLists.txt), so that serving keeps few
# code pages resident. Run it by hand after changes to the request path:
#
#   bench/layout/hot_text.sh [BUILD_DIR] > cmake/hot-text.txt
#
# The server runs under valgrind's callgrind (which counts what runs, whatever
# else the machine does), on 127.0.0.1, bounded in time.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$here/../../scripts/lib.sh"
ensure_packages valgrind curl gcc libc6-dev

build=$(cd "${1:-$ROOT/build}" && pwd) || exit 1
binary=$build/strategy-server
[[ -x $binary ]] || { echo "no server binary at $binary" >&2; exit 1; }
work=$(mktemp -d /tmp/hot-text.XXXXXX)
trap 'pkill -KILL -f "$work" 2>/dev/null || true; [[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT

mkdir -p "$work/strategies" "$work/run/public"
gcc -O2 -static -o "$work/strategies/trivial" "$ROOT/bench/compare/trivial.c"
printf '#!/bin/sh\necho one\necho two >&2\nexit 3\n' >"$work/strategies/fails"
chmod 755 "$work/strategies/fails"
head -c 1024 /dev/zero | tr '\0' 'a' >"$work/run/public/1k.txt"
seq 1 20000 >"$work/run/public/100k.txt"

# PROFILE NAME [ENV...]: one server under callgrind, the same requests to it.
profile() {
  local name=$1 port=$((20000 + RANDOM % 10000)) url
  shift
  url=http://127.0.0.1:$port
  (cd "$work/run" && exec env SKIFF_ENV=production STRATEGIES_DIR="$work/strategies" "$@" \
    timeout 300 valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/$name.out" \
    "$binary" -b 127.0.0.1 -p "$port" >"$work/$name.log" 2>&1) &
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "$url/" && break
    sleep 0.2
  done
  for _ in 1 2 3 4 5; do
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"n":1}' "$url/trivial?x=1"
    curl -s -o /dev/null -X POST -H 'Accept: text/event-stream' "$url/trivial"
    curl -s -o /dev/null -X POST "$url/fails"
    curl -s -o /dev/null "$url/1k.txt"
    curl -s -o /dev/null -H 'Accept-Encoding: gzip' "$url/100k.txt"
    curl -s -o /dev/null "$url/missing"
  done
  # Keep-alive: several requests on one connection, several connections at once.
  for _ in 1 2 3 4; do
    curl -s -o /dev/null -X POST "$url/trivial" "$url/trivial" "$url/1k.txt" &
  done
  wait_clients
  pkill -INT -f "callgrind-out-file=$work/$name.out" || true
  wait
}

wait_clients() { while pgrep -f "curl -s -o /dev/null -X POST http://127.0.0.1" >/dev/null; do sleep 0.1; done; }

profile plain
profile records STRATEGY_RUNS_DB="$work/runs.sqlite"

# The functions of the server binary itself (not of its libraries), from the
# callgrind files' "ob=" (object) and "fn=" (function) lines, whose names are
# given once and then referred to by number.
awk -v binary="$binary" '
  /^c?ob=\(/ {
    match($0, /\([0-9]+\)/); id = substr($0, RSTART, RLENGTH)
    rest = substr($0, RSTART + RLENGTH + 1)
    if (rest != "") objects[id] = rest
    if ($0 ~ /^ob=/) current = objects[id]
    next
  }
  /^c?fn=\(/ {
    match($0, /\([0-9]+\)/); id = substr($0, RSTART, RLENGTH)
    rest = substr($0, RSTART + RLENGTH + 1)
    if (rest != "") names[id] = rest
    if ($0 ~ /^fn=/ && current == binary) print names[id]
  }' "$work"/plain.out "$work"/records.out |
  grep -E '^_Z[A-Za-z0-9_.$]*$' |
  # A complete-object constructor or destructor (C1, D1) is an alias of the
  # base-object one (C2, D2), whose section holds the code: name both.
  sed -E 'p; s/(C|D)1([EIB])/\12\2/' | sort -u
