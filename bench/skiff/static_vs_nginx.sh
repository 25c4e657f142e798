#!/usr/bin/env bash
# Compares static_server_bench with nginx (one worker: the fair peer for our one
# thread) on the same folder over loopback with wrk, and prints a table.
#
#   bench/skiff/static_vs_nginx.sh [build-dir]     (default: build-static)
#   DURATION=5s ROUNDS=3 CONNECTIONS=16 OUR_PORT=18480 NGINX_PORT=18481 bench/skiff/static_vs_nginx.sh
#
# Each case runs ROUNDS times, the two servers taking turns, and the median
# counts. With two or more cores the servers run on the last one and wrk on the
# first, so that both servers meet the same conditions.
#
# Needs nginx (Debian nginx-light) and wrk; installs them with apt-get when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-static}
[[ $build = /* ]] || build=$root/$build
server_bin=$build/bench/skiff/static_server_bench
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-16}
our_port=${OUR_PORT:-18480}
nginx_port=${NGINX_PORT:-18481}

if [[ ! -x $server_bin ]]; then
  echo "build it first: cmake --build $build --target static_server_bench" >&2
  exit 1
fi
if ! command -v nginx >/dev/null || ! command -v wrk >/dev/null; then
  apt-get install -y --no-install-recommends nginx-light wrk >/dev/null
fi

work=$(mktemp -d /tmp/static-bench-XXXXXX)
our_pid=""
nginx_pid=""
cleanup() {
  [[ -n $our_pid ]] && kill "$our_pid" 2>/dev/null && wait "$our_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The folder: text that compresses like real text, and a binary that does not.
public=$work/public
mkdir -p "$public" "$work/nginx"
python3 - "$public" <<'PY'
import os, random, sys
d = sys.argv[1]
random.seed(7)
words = "the of and to in is was for on that with as by at from this are be or an have".split()
def text(n):
    out = []
    size = 0
    while size < n:
        w = random.choice(words) + (" " if random.random() < 0.9 else "\n")
        out.append(w)
        size += len(w)
    return "".join(out)[:n]
open(os.path.join(d, "1k.txt"), "w").write(text(1024))
open(os.path.join(d, "100k.txt"), "w").write(text(100 * 1024))
open(os.path.join(d, "10m.bin"), "wb").write(os.urandom(10 * 1024 * 1024))
PY
# nginx's worker drops root for an unprivileged user: let it read the folder.
chmod -R a+rX "$work"

cat > "$work/nginx/nginx.conf" <<CONF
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
  sendfile on;
  keepalive_requests 10000000;
  # Same work as ours: zlib's default level, the same threshold and types.
  gzip on;
  gzip_comp_level 6;
  gzip_min_length 861;
  gzip_types text/plain;
  gzip_vary on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $public;
  }
}
CONF

server_cpu=() client_cpu=()
cores=$(nproc)
if ((cores >= 2)) && command -v taskset >/dev/null; then
  server_cpu=(taskset -c $((cores - 1)))
  client_cpu=(taskset -c 0)
fi
"${server_cpu[@]}" "$server_bin" "$public" "$our_port" >"$work/ours.log" 2>&1 &
our_pid=$!
"${server_cpu[@]}" nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

wait_for() {
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$1/1k.txt" && return 0
    sleep 0.1
  done
  echo "no answer on port $1" >&2
  exit 1
}
wait_for "$our_port"
wait_for "$nginx_port"

# Both must serve the same bytes before their speed means anything.
for file in 1k.txt 100k.txt 10m.bin; do
  for port in "$our_port" "$nginx_port"; do
    curl -fs "http://127.0.0.1:$port/$file" | cmp -s - "$public/$file" ||
      { echo "port $port serves $file wrongly" >&2; exit 1; }
  done
  curl -fs --compressed "http://127.0.0.1:$our_port/$file" | cmp -s - "$public/$file" ||
    { echo "gzip answer for $file is wrong" >&2; exit 1; }
done

# wrk's Requests/sec and Transfer/sec (converted to MB/s) for one run.
measure() {
  local port=$1 path=$2 encoding=$3 length=$4
  local args=(-t1 -c"$connections" -d"$length")
  [[ -n $encoding ]] && args+=(-H "Accept-Encoding: $encoding")
  "${client_cpu[@]}" wrk "${args[@]}" "http://127.0.0.1:$port$path" | awk '
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+/, "", v)
      f = (unit == "GB") ? 1024 : (unit == "MB") ? 1 : (unit == "KB") ? 1 / 1024 : 1 / 1048576
      mbs = v * f
    }
    END { printf "%.0f %.1f\n", rps, mbs }'
}

# The run with the median requests/sec out of several ("rps mbs" lines).
median() { sort -n | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }

printf "%-22s %12s %12s %7s %11s %11s\n" "case (wrk -t1 -c$connections)" "ours req/s" "nginx req/s" "ratio" "ours MB/s" "nginx MB/s"
cases=("/1k.txt|" "/100k.txt|" "/100k.txt|gzip" "/10m.bin|")
for entry in "${cases[@]}"; do
  path=${entry%%|*}
  encoding=${entry#*|}
  measure "$our_port" "$path" "$encoding" 1s >/dev/null
  measure "$nginx_port" "$path" "$encoding" 1s >/dev/null
  ours_runs="" nginx_runs=""
  for _ in $(seq 1 "$rounds"); do
    ours_runs+="$(measure "$our_port" "$path" "$encoding" "$duration")"$'\n'
    nginx_runs+="$(measure "$nginx_port" "$path" "$encoding" "$duration")"$'\n'
  done
  read -r ours_rps ours_mbs < <(printf "%s" "$ours_runs" | median)
  read -r nginx_rps nginx_mbs < <(printf "%s" "$nginx_runs" | median)
  ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { r = (b > 0) ? 100 * a / b : 0; printf "%.0f%%", r }')
  label="$path${encoding:+ ($encoding)}"
  printf "%-22s %12s %12s %7s %11s %11s\n" "$label" "$ours_rps" "$nginx_rps" "$ratio" "$ours_mbs" "$nginx_mbs"
done
