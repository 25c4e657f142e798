#!/usr/bin/env bash
# This server side by side with the spawn floor, the Go peer webhook and nginx
# with one worker, measured in one run and printed as one table with the ratios
# and, per row, whether its goal is met. Run by hand, never by the tests:
#
#   bench/compare/compare.sh [BUILD_DIR]           (default: build, a Release build)
#   DURATION=5s REPS=2 bench/compare/compare.sh build
#
# Who runs:
# - this server: BUILD_DIR/strategy-server with SKIFF_ENV=production, standard
#   output to /dev/null, STRATEGIES_DIR holding trivial.c built with
#   `gcc -O2 -static`; its public folder is ./public under its working folder.
#   Before measuring, one start with standard output to a file checks the echo.
# - the floor (floor.c): posix_spawn of the same program with its output on a
#   pipe, read to end of file, waitpid; at 1 and at 2 in flight (threads).
# - webhook (Debian): a hook running the same program with the JSON body and
#   the query as its two arguments. Left to itself webhook answers once the
#   command has started; "include-command-output-in-response" makes it wait
#   for the command and answer with its output, as our endpoint answers once
#   the run has ended. The script makes sure before measuring: a hook and a
#   strategy that sleep 0.3 s must each take at least that long to answer.
# - nginx-light: one worker, access log off, sendfile on, the same public
#   folder, gzip at the level and threshold this server uses (read from
#   src/skiff/helpers/file_sending.*); both are checked to serve the same bytes
#   and to answer gzip.
#
# Method: wrk -t1 on 127.0.0.1 with report.lua (POST body, p50/p99, errors),
# and for the unpinned rows wrk -t2 with server and wrk free to share the
# first two CPUs (a load test on a two-core machine; FREE_CPUS=all lets them
# use every CPU, FREE_CPUS=0-3 any list taskset takes).
# Every server is started afresh for every figure of every repetition; REPS
# repetitions (default 2) of DURATION (default 5s) each, shown side by side;
# ratios are taken between the means of the repetitions. With two or more
# cores every server and the floor run on the last core and wrk on the first
# (taskset), so all meet the same conditions (Go sizes GOMAXPROCS from that
# one core). Peak resident memory is VmHWM from /proc, read after each run.
# Installs wrk, webhook, nginx-light, gcc and curl with apt-get when missing.
# Everything it starts is bounded in time and stopped on exit.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib.sh
source "$here/../../scripts/lib.sh"

duration=${DURATION:-5s}
reps=${REPS:-2}
if [[ ! $duration =~ ^[1-9][0-9]*s?$ ]] || [[ ! $reps =~ ^[1-9][0-9]*$ ]]; then
  echo "DURATION is whole seconds (e.g. 5s) and REPS a positive count" >&2
  exit 2
fi
seconds=${duration%s}

# A relative build folder is looked for here, then in the checkout.
build=${1:-build}
if [[ $build != /* ]]; then
  if [[ -d $build ]]; then build=$PWD/$build; else build=$ROOT/$build; fi
fi
binary=$build/strategy-server
if [[ ! -x $binary ]]; then
  echo "no server binary at $build/strategy-server; build it with:" >&2
  echo "  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKIFF_BUILD_TESTS=OFF" \
    "&& cmake --build build --target strategy-server" >&2
  exit 1
fi

ensure_packages wrk webhook nginx-light gcc libc6-dev curl procps

body='{"n":1}'
work=$(mktemp -d /tmp/bench-compare.XXXXXX)
chmod 755 "$work"  # nginx's worker drops root and must read the folder
pids=()

# Stops the server still running and its children, then drops the temp dir.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    pkill -KILL -P "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

server_cpu=() client_cpu=() pinning="no pinning (one core)"
cores=$(nproc)
if ((cores >= 2)); then
  server_cpu=(taskset -c $((cores - 1)))
  client_cpu=(taskset -c 0)
  pinning="servers and floor on CPU $((cores - 1)), wrk on CPU 0"
fi
# The unpinned rows: everything may run on these CPUs, nothing is pinned within.
free_cpus=${FREE_CPUS:-0,1}
free_cpu=(taskset -c "$free_cpus") free_note="the first two CPUs"
if [[ $free_cpus = all ]] || ((cores <= 2)); then
  free_cpu=() free_note="every CPU ($cores)"
elif [[ $free_cpus != 0,1 ]]; then
  free_note="CPUs $free_cpus"
fi

# --- set-up ---------------------------------------------------------------

# The strategy (and a slow one for the wait check), the floor, the files.
prepare() {
  mkdir -p "$work/strategies" "$work/run/public" "$work/nginx"
  gcc -O2 -static -o "$work/strategies/trivial" "$here/trivial.c"
  gcc -O2 -pthread -o "$work/floor" "$here/floor.c"
  printf '#!/bin/sh\nexec sleep 0.3\n' >"$work/strategies/slow"
  chmod 755 "$work/strategies/slow"
  text 1024 >"$work/run/public/1k.txt"
  text $((100 * 1024)) >"$work/run/public/100k.txt"
  chmod -R a+rX "$work"

  cat >"$work/hooks.json" <<EOF
[
  {"id": "trivial", "execute-command": "$work/strategies/trivial",
   "include-command-output-in-response": true,
   "pass-arguments-to-command": [{"source": "entire-payload"}, {"source": "entire-query"}]},
  {"id": "slow", "execute-command": "$work/strategies/slow",
   "include-command-output-in-response": true}
]
EOF
  gzip_settings
}

# TEXT BYTES: words and line breaks, compressing like real text.
text() {
  awk -v n="$1" 'BEGIN {
    srand(7); k = split("the of and to in is was for on that with as by at from this are be or an have", w, " ")
    while (size < n) {
      s = w[int(rand() * k) + 1] (rand() < 0.9 ? " " : "\n")
      if (size + length(s) > n) s = substr(s, 1, n - size)
      printf "%s", s; size += length(s)
    }
  }'
}

# The zlib level and threshold of this server's static files, for nginx alike.
gzip_settings() {
  local source=$ROOT/src/skiff/helpers/file_sending
  local expr threshold
  expr=$(sed -n 's/.*deflateInit2([^,]*, *\([A-Za-z_0-9-]*\) *,.*/\1/p' "$source.cpp" | head -1)
  threshold=$(sed -n 's/.*kCompressionThreshold = \([0-9]*\);.*/\1/p' "$source.hpp" | head -1)
  case $expr in
    Z_DEFAULT_COMPRESSION) gzip_level=6 gzip_note="zlib Z_DEFAULT_COMPRESSION = 6" ;;
    [0-9]) gzip_level=$expr gzip_note="zlib level $expr" ;;
    *) gzip_level=6 gzip_note="level not found in file_sending.cpp, assumed 6" ;;
  esac
  gzip_min=$((${threshold:-860} + 1))
}

# NGINX_CONF PORT: one worker on the same folder, gzip like ours.
nginx_conf() {
  cat <<EOF
worker_processes 1;
daemon off;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  sendfile on;
  keepalive_requests 100000000;
  gzip on;
  gzip_comp_level $gzip_level;
  gzip_min_length $gzip_min;
  gzip_types text/plain;
  gzip_vary on;
  server {
    listen 127.0.0.1:$1;
    root $work/run/public;
  }
}
EOF
}

# --- servers --------------------------------------------------------------

# A port nobody listens on now (servers are started on a fresh one each time),
# below the kernel's range of client ports: wrk's closed connections linger
# there in TIME_WAIT and could keep a server from binding.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

# WAIT_LISTENING PID PORT: until the port takes connections, at most 10 s. No
# request before the measurement, so that none counts in its peak memory.
wait_listening() {
  local pid=$1 port=$2
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server $pid did not answer on port $port" >&2
  tail -n 5 "$work"/*.err >&2 || true
  exit 1
}

# START_SERVER KIND [STDOUT]: sets server_pid and server_port. KIND "records"
# is this server with run records on, in a fresh SQLite file.
start_server() {
  local kind=$1 out=${2:-/dev/null} records=()
  server_port=$(free_port)
  case $kind in
    ours | records)
      if [[ $kind = records ]]; then
        rm -f "$work/runs.sqlite"*
        records=(STRATEGY_RUNS_DB="$work/runs.sqlite")
      fi
      (cd "$work/run" && exec env SKIFF_ENV=production STRATEGIES_DIR="$work/strategies" \
        "${records[@]}" "${server_cpu[@]}" "$binary" -b 127.0.0.1 -p "$server_port" \
        >"$out" 2>>"$work/ours.err") &
      ;;
    webhook)
      "${server_cpu[@]}" webhook -hooks "$work/hooks.json" -ip 127.0.0.1 -port "$server_port" \
        >>"$work/webhook.err" 2>&1 &
      ;;
    nginx)
      nginx_conf "$server_port" >"$work/nginx/nginx.conf"
      "${server_cpu[@]}" nginx -e "$work/nginx/error.log" -p "$work/nginx" \
        -c "$work/nginx/nginx.conf" 2>>"$work/nginx.err" &
      ;;
  esac
  server_pid=$!
  pids=("$server_pid")
  wait_listening "$server_pid" "$server_port"
}

# STOP_SERVER PID: the usual stop signal, then KILL after 5 s.
stop_server() {
  local pid=$1 children child
  children=$(pgrep -P "$pid" || true)
  kill -INT "$pid" 2>/dev/null || true  # nginx and webhook also stop on SIGINT
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for child in $children; do kill -KILL "$child" 2>/dev/null || true; done
  wait "$pid" 2>/dev/null || true
  pids=()
}

# PEAK_MIB PID...: the sum of their VmHWM in MiB.
peak_mib() {
  local pid total=0 kb
  for pid in "$@"; do
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    total=$((total + kb))
  done
  awk -v kb="$total" 'BEGIN { printf "%.1f\n", kb / 1024 }'
}

# --- checks before measuring ----------------------------------------------

# ANSWERS_AFTER SECONDS CURL-ARGS...: a POST takes that long at least, then 200.
answers_after() {
  local least=$1 result
  shift
  result=$(curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}' -X POST "$@")
  awk -v r="$result" -v least="$least" 'BEGIN { split(r, f, " "); exit !(f[1] == 200 && f[2] >= least) }'
}

# SAME_FILES PORT: plain and gzip answers hold the public files' bytes.
same_files() {
  local port=$1 file
  for file in 1k.txt 100k.txt; do
    curl -fs --max-time 10 "http://127.0.0.1:$port/$file" | cmp -s - "$work/run/public/$file" ||
      fail "port $port serves $file wrongly"
  done
  curl -fs --max-time 10 -D "$work/headers" -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$port/100k.txt" -o "$work/100k.txt.gz" || fail "gzip GET failed on $port"
  grep -qi '^content-encoding: gzip' "$work/headers" || fail "port $port does not compress 100k.txt"
  gzip -dc "$work/100k.txt.gz" | cmp -s - "$work/run/public/100k.txt" ||
    fail "port $port compresses 100k.txt wrongly"
}

fail() {
  echo "check failed: $*" >&2
  exit 1
}

check_servers() {
  local url
  start_server ours "$work/echo.out"
  url="http://127.0.0.1:$server_port"
  [[ $(curl -s -o /dev/null --max-time 10 -w '%{http_code}' -X POST -d "$body" \
    -H 'Content-Type: application/json' "$url/trivial?x=1") = 200 ]] || fail "POST /trivial is not 200"
  for _ in $(seq 1 50); do
    grep -qx ok "$work/echo.out" && break
    sleep 0.1
  done
  grep -qx ok "$work/echo.out" || fail "this server did not echo the strategy's line"
  answers_after 0.3 "$url/slow" || fail "this server answered before its strategy ended"
  same_files "$server_port"
  stop_server "$server_pid"

  start_server webhook
  url="http://127.0.0.1:$server_port/hooks"
  [[ $(curl -s --max-time 10 -X POST -d "$body" -H 'Content-Type: application/json' \
    "$url/trivial?x=1") = ok ]] || fail "webhook's trivial hook did not answer its output"
  answers_after 0.3 "$url/slow" || fail "webhook answered before its command ended"
  stop_server "$server_pid"

  start_server nginx
  same_files "$server_port"
  stop_server "$server_pid"
}

# --- measurements ---------------------------------------------------------

declare -A results=()
warnings=()

# RECORD KEY VALUE: one more repetition's figure.
record() { results[$1]="${results[$1]:-}${results[$1]:+ }$2"; }

# RUN_WRK POST_BODY CONNECTIONS URL [WRK ARGS...]: sets wrk_rps, wrk_p50 and
# wrk_p99 (ms); an empty body makes GET requests. Errors go to the warnings.
run_wrk() {
  local post_body=$1 conns=$2 url=$3 line errors statuses
  shift 3
  line=$(timeout $((seconds + 30)) "${client_cpu[@]}" env WRK_BODY="$post_body" \
    wrk -t"$wrk_threads" -c"$conns" -d"${seconds}s" --timeout 10s -s "$here/report.lua" "$@" "$url" |
    sed -n 's/^RESULT //p') || true
  [[ -n $line ]] || fail "wrk gave no figures for $url"
  read -r wrk_rps wrk_p50 wrk_p99 errors statuses <<<"$line"
  ((errors + statuses == 0)) ||
    warnings+=("$url at $conns: $errors socket errors, $statuses answers above 399")
}

wrk_threads=1

# UNPINNED COMMAND...: runs it with servers and wrk free to share the free
# CPUs (wrk -t2), as a user's load test on the same machine runs.
unpinned() {
  local saved_server=("${server_cpu[@]}") saved_client=("${client_cpu[@]}")
  server_cpu=("${free_cpu[@]}") client_cpu=("${free_cpu[@]}") wrk_threads=2
  "$@"
  server_cpu=("${saved_server[@]}") client_cpu=("${saved_client[@]}") wrk_threads=1
}

# SERVER_LATENCIES LOG: "p50 p99" in ms of the POSTs in this server's access log.
server_latencies() {
  awk '$5 == "POST" {
      t = $7
      if (t ~ /ms$/) v = t + 0; else if (t ~ /µs$/) v = (t + 0) / 1000; else if (t ~ /s$/) v = (t + 0) * 1000; else next
      print v
    }' "$1" | sort -n | awk '{ v[NR] = $1 } END {
      if (NR == 0) { print "0 0"; exit }
      p50 = v[int((NR - 1) * 0.50) + 1]; p99 = v[int((NR - 1) * 0.99) + 1]; print p50, p99 }'
}

# MEASURE_POST_UNPINNED KIND: at 64 in flight, wrk -t2, nothing pinned; for
# this server also its own times from its access log.
measure_post_unpinned() {
  local kind=$1 path=/trivial
  [[ $kind = webhook ]] && path=/hooks/trivial
  start_server "$kind" "$work/access.log"
  run_wrk "$body" 64 "http://127.0.0.1:$server_port$path?x=1"
  [[ $kind = webhook ]] || record "mem_post_$kind" "$(peak_mib "$server_pid")"
  stop_server "$server_pid"
  record "free_post_$kind" "$wrk_rps"
  record "free_p50_$kind" "$wrk_p50"
  record "free_p99_$kind" "$wrk_p99"
  [[ $kind = webhook ]] || record_own_latencies "free_$kind"
  rm -f "$work/access.log"
}

# RECORD_OWN_LATENCIES KEY: own_p50_KEY and own_p99_KEY from this server's access log.
record_own_latencies() {
  local p50 p99
  read -r p50 p99 <<<"$(server_latencies "$work/access.log")"
  record "own_p50_$1" "$p50"
  record "own_p99_$1" "$p99"
}

# MEASURE_GET_UNPINNED KIND CONNECTIONS: GET of 1 KiB, req/s and p99.
measure_get_unpinned() {
  start_server "$1"
  run_wrk "" "$2" "http://127.0.0.1:$server_port/1k.txt"
  stop_server "$server_pid"
  record "free_get_$1_$2" "$wrk_rps"
  record "free_get_p99_$1_$2" "$wrk_p99"
}

# MEASURE_FLOOR IN_FLIGHT
measure_floor() {
  local rate
  rate=$(timeout $((seconds + 30)) "${server_cpu[@]}" "$work/floor" \
    "$work/strategies/trivial" "$seconds" "$1") || fail "the floor failed"
  record "floor_$1" "$rate"
}

# MEASURE_POST KIND IN_FLIGHT: req/s, latency at 64 (the client's, and for
# this server its own from its access log), peak memory.
measure_post() {
  local kind=$1 conns=$2 path=/trivial out=/dev/null
  [[ $kind = webhook ]] && path=/hooks/trivial
  [[ $kind != webhook ]] && ((conns == 64)) && out=$work/access.log
  start_server "$kind" "$out"
  run_wrk "$body" "$conns" "http://127.0.0.1:$server_port$path?x=1"
  record "mem_post_$kind" "$(peak_mib "$server_pid")"
  stop_server "$server_pid"
  record "post_${kind}_$conns" "$wrk_rps"
  if ((conns == 64)); then
    record "p50_$kind" "$wrk_p50"
    record "p99_$kind" "$wrk_p99"
    if [[ $kind != webhook ]]; then
      record_own_latencies "$kind"
      rm -f "$work/access.log"
    fi
  fi
}

# MEASURE_GET KIND FILE CONNECTIONS [gzip]: req/s; with gzip at 64, peak memory.
measure_get() {
  local kind=$1 file=$2 conns=$3 encoding=${4:-} args=() pids_now worker
  [[ -n $encoding ]] && args=(-H "Accept-Encoding: $encoding")
  start_server "$kind"
  run_wrk "" "$conns" "http://127.0.0.1:$server_port/$file" "${args[@]}"
  if [[ -n $encoding ]] && ((conns == 64)); then
    pids_now=("$server_pid")
    if [[ $kind = nginx ]]; then
      worker=$(pgrep -P "$server_pid" | head -1)
      pids_now+=("$worker")
      record mem_gzip_nginx_worker "$(peak_mib "$worker")"
      record mem_gzip_nginx_master "$(peak_mib "$server_pid")"
    fi
    record "mem_gzip_$kind" "$(peak_mib "${pids_now[@]}")"
  else
    record "get_${file}${encoding:+_$encoding}_${kind}_$conns" "$wrk_rps"
  fi
  stop_server "$server_pid"
}

repetition() {
  measure_floor 1
  measure_floor 2
  for conns in 1 8 64; do
    measure_post ours "$conns"
    measure_post webhook "$conns"
  done
  measure_post records 1
  measure_post records 64
  unpinned measure_post_unpinned ours
  unpinned measure_post_unpinned records
  unpinned measure_post_unpinned webhook
  for conns in 8 64; do
    unpinned measure_get_unpinned ours "$conns"
    unpinned measure_get_unpinned nginx "$conns"
  done
  for conns in 1 8 64; do
    measure_get ours 1k.txt "$conns"
    measure_get nginx 1k.txt "$conns"
  done
  measure_get ours 100k.txt 8 gzip
  measure_get nginx 100k.txt 8 gzip
  measure_get ours 100k.txt 64 gzip
  measure_get nginx 100k.txt 64 gzip
}

# --- the table ------------------------------------------------------------

# Figures of KEY: "626 / 619"; req/s from 10000 on as "32.7k".
shown() {
  [[ -n ${results[$1]:-} ]] || { echo "-"; return; }
  awk -v list="${results[$1]}" 'BEGIN {
    n = split(list, v, " ")
    for (i = 1; i <= n; ++i)
      out = out (i > 1 ? " / " : "") (v[i] >= 10000 ? sprintf("%.1fk", v[i] / 1000) : sprintf("%.0f", v[i]))
    print out
  }'
}

# Lowest to highest of KEY (memory): "8.5-9.7".
span() {
  awk -v list="${results[$1]}" 'BEGIN {
    n = split(list, v, " "); lo = hi = v[1]
    for (i = 2; i <= n; ++i) { if (v[i] < lo) lo = v[i]; if (v[i] > hi) hi = v[i] }
    print (lo == hi) ? lo : lo "-" hi
  }'
}

# p50 / p99 per repetition of KIND: "93 / 301, 109 / 381"; PREFIX "own" or
# "free" takes own_p50_KIND... for KIND "own_ours".
latencies() {
  local p50=p50_$1 p99=p99_$1
  if [[ -n ${2:-} ]]; then p50=$2_p50_${1#"$2"_} p99=$2_p99_${1#"$2"_}; fi
  awk -v a="${results[$p50]:-}" -v b="${results[$p99]:-}" 'BEGIN {
    n = split(a, p, " "); split(b, q, " ")
    for (i = 1; i <= n; ++i) out = out (i > 1 ? ", " : "") sprintf("%.0f / %.0f", p[i], q[i])
    print out
  }'
}

mean() { awk -v list="${results[$1]}" 'BEGIN { n = split(list, v, " "); for (i = 1; i <= n; ++i) s += v[i]; print s / n }'; }
highest() { awk -v list="${results[$1]}" 'BEGIN { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; ++i) if (v[i] > m) m = v[i]; print m }'; }

goals_met=0
goals_total=0
pieces=()

# GOAL LABEL VALUE OP LIMIT UNIT: adds "LABEL 0.77x (goal >= 0.9x): met" to the row's line.
# The value is judged as shown, to two decimals.
goal() {
  local label=$1 op=$3 limit=$4 unit=$5 verdict="NOT MET" value
  value=$(awk -v v="$2" 'BEGIN { printf "%.2f", v }')
  if awk -v v="$value" -v l="$limit" -v op="$op" 'BEGIN { exit !(op == ">=" ? v >= l : v <= l) }'; then
    verdict=met
    goals_met=$((goals_met + 1))
  fi
  goals_total=$((goals_total + 1))
  pieces+=("$label $value$unit (goal $op $limit$unit): $verdict")
}

# NOTE TEXT: adds a figure without a goal to the row's line.
note() { pieces+=("$1"); }

# Prints the row's goal line and starts the next.
goal_line() {
  local line="" piece
  for piece in "${pieces[@]}"; do line+="${line:+; }$piece"; done
  printf '    %s\n' "$line"
  pieces=()
}

# PER_REQUEST_US KEY: the mean time of one request at 1 in flight, in µs.
per_request_us() { awk -v r="$(mean "$1")" 'BEGIN { printf "%.0f", (r > 0) ? 1e6 / r : 0 }'; }

# The rate of a run that costs the floor's spawn plus one HTTP exchange with
# nginx: what a server could reach at 1 in flight if answering cost nothing
# beyond that exchange (the floor itself speaks no HTTP).
floor_with_exchange() {
  awk -v f="$(mean floor_1)" -v h="$(mean get_1k.txt_nginx_1)" 'BEGIN { printf "%.0f", 1 / (1 / f + 1 / h) }'
}

# RATIO KEY_A KEY_B: mean(A) / mean(B).
ratio() { awk -v a="$(mean "$1")" -v b="$(mean "$2")" 'BEGIN { print (b > 0) ? a / b : 0 }'; }

row() { printf '%-44s %-17s %-24s %-24s %-24s %s\n' "$@"; }

print_table() {
  echo
  echo "strategy-server ($binary) against the floor, webhook $(webhook -version | awk '{ print $3 }')" \
    "and nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') (one worker)"
  echo "wrk -t1 on 127.0.0.1, $reps repetition(s) of ${seconds}s, every server restarted for each;" \
    "$pinning; ratios between means"
  echo "gzip: this server $gzip_note over $((gzip_min - 1)) bytes (src/skiff/helpers/file_sending);" \
    "nginx gzip_comp_level $gzip_level, gzip_min_length $gzip_min, gzip_types text/plain"
  echo
  row "figure" "in flight" "this server" "floor" "webhook" "nginx"
  row "POST of a trivial compiled strategy, req/s" 1 "$(shown post_ours_1)" "$(shown floor_1)" \
    "$(shown post_webhook_1)" -
  goal "vs floor" "$(ratio post_ours_1 floor_1)" ">=" 0.9 x
  goal "vs webhook" "$(ratio post_ours_1 post_webhook_1)" ">=" 1.1 x
  goal_line
  row "same" 8 "$(shown post_ours_8)" "$(shown floor_2) (2 in flight)" "$(shown post_webhook_8)" -
  goal "vs floor at 2" "$(ratio post_ours_8 floor_2)" ">=" 0.95 x
  goal "vs webhook" "$(ratio post_ours_8 post_webhook_8)" ">=" 1.1 x
  goal_line
  row "same" 64 "$(shown post_ours_64)" - "$(shown post_webhook_64)" -
  goal "vs webhook" "$(ratio post_ours_64 post_webhook_64)" ">=" 1.1 x
  goal_line
  row "same, p50 / p99 ms" 64 "$(latencies ours)" - "$(latencies webhook)" -
  goal "p99 / p50" "$(ratio p99_ours p50_ours)" "<=" 1.5 x
  note "webhook's p99 / p50 $(awk -v r="$(ratio p99_webhook p50_webhook)" 'BEGIN { printf "%.2fx", r }')"
  goal_line
  row "same, the server's own p50 / p99 ms" 64 "$(latencies own_ours own)" - - -
  goal "p99 / p50" "$(ratio own_p99_ours own_p50_ours)" "<=" 1.3 x
  goal_line
  row "same, run records on (SQLite), req/s" 1 "$(shown post_records_1)" - - -
  goal "vs records off" "$(ratio post_records_1 post_ours_1)" ">=" 0.95 x
  goal_line
  row "same" 64 "$(shown post_records_64)" - - -
  goal "vs records off" "$(ratio post_records_64 post_ours_64)" ">=" 0.95 x
  goal "own p99 / p50" "$(ratio own_p99_records own_p50_records)" "<=" 1.3 x
  goal_line
  echo
  echo "unpinned: servers and wrk free to share $free_note, wrk -t2 (a load test run on the same machine)"
  row "POST of a trivial compiled strategy, req/s" 64 "$(shown free_post_ours)" - \
    "$(shown free_post_webhook)" -
  goal "vs webhook" "$(ratio free_post_ours free_post_webhook)" ">=" 1.1 x
  goal_line
  row "same, p50 / p99 ms" 64 "$(latencies free_ours free)" - "$(latencies free_webhook free)" -
  goal "p99 / p50" "$(ratio free_p99_ours free_p50_ours)" "<=" 1.5 x
  note "the server's own: $(latencies own_free_ours own), p99 / p50 $(awk -v r="$(ratio own_p99_free_ours own_p50_free_ours)" 'BEGIN { printf "%.2fx", r }')"
  note "webhook's p99 / p50 $(awk -v r="$(ratio free_p99_webhook free_p50_webhook)" 'BEGIN { printf "%.2fx", r }')"
  goal_line
  row "same, run records on, req/s" 64 "$(shown free_post_records)" - - -
  goal "vs records off" "$(ratio free_post_records free_post_ours)" ">=" 0.95 x
  goal "p99 / p50" "$(ratio free_p99_records free_p50_records)" "<=" 1.5 x
  goal_line
  for conns in 8 64; do
    row "GET of a 1 KiB file, req/s" "$conns" "$(shown free_get_ours_$conns)" - - \
      "$(shown free_get_nginx_$conns)"
    goal "vs nginx" "$(ratio free_get_ours_$conns free_get_nginx_$conns)" ">=" 1.1 x
    goal "p99 vs nginx's" "$(ratio free_get_p99_ours_$conns free_get_p99_nginx_$conns)" "<=" 1.5 x
    goal_line
  done
  row "GET of a 1 KiB file, req/s" 1 "$(shown get_1k.txt_ours_1)" - - "$(shown get_1k.txt_nginx_1)"
  note "one HTTP exchange on loopback: $(per_request_us get_1k.txt_ours_1) us here, $(per_request_us get_1k.txt_nginx_1) us with nginx"
  note "floor plus nginx's exchange: $(floor_with_exchange) req/s, this server's POST at 1 is $(awk -v a="$(mean post_ours_1)" -v b="$(floor_with_exchange)" 'BEGIN { printf "%.2fx", a / b }') of it"
  goal_line
  row "same" 8 "$(shown get_1k.txt_ours_8)" - - "$(shown get_1k.txt_nginx_8)"
  goal "vs nginx" "$(ratio get_1k.txt_ours_8 get_1k.txt_nginx_8)" ">=" 1.1 x
  goal_line
  row "same" 64 "$(shown get_1k.txt_ours_64)" - - "$(shown get_1k.txt_nginx_64)"
  goal "vs nginx" "$(ratio get_1k.txt_ours_64 get_1k.txt_nginx_64)" ">=" 1.1 x
  goal_line
  row "GET of a 100 KiB text, gzip, req/s" 8 "$(shown get_100k.txt_gzip_ours_8)" - - \
    "$(shown get_100k.txt_gzip_nginx_8)"
  goal "vs nginx" "$(ratio get_100k.txt_gzip_ours_8 get_100k.txt_gzip_nginx_8)" ">=" 1.0 x
  goal_line
  row "peak resident memory, MiB" "POST runs" "$(span mem_post_ours)" - "$(span mem_post_webhook)" -
  goal "highest" "$(highest mem_post_ours)" "<=" 8 " MiB"
  goal_line
  row "same, run records on" "POST runs" "$(span mem_post_records)" - - -
  goal "highest" "$(highest mem_post_records)" "<=" 12 " MiB"
  goal_line
  row "same" "64 gzip downloads" "$(span mem_gzip_ours)" - - "$(span mem_gzip_nginx)"
  goal "highest" "$(highest mem_gzip_ours)" "<=" 12 " MiB"
  note "nginx is worker + master: worker $(span mem_gzip_nginx_worker), master $(span mem_gzip_nginx_master)"
  goal_line
  echo
  echo "goals met: $goals_met of $goals_total"
  if ((${#warnings[@]})); then
    echo "wrk saw errors (the figures above include them):"
    printf '  %s\n' "${warnings[@]}"
  fi
}

prepare
echo "checking the servers..." >&2
check_servers
for rep in $(seq 1 "$reps"); do
  echo "repetition $rep of $reps (about $((27 * seconds)) s)..." >&2
  repetition
done
print_table
