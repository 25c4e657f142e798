#!/bin/sh
# Load figures for the whole program on loopback: wrk against POST of a trivial
# strategy and against a path with no route (the 404 page), with the server's
# peak resident memory (VmHWM) after each run.
#
#   bench/app/service_load.sh [build dir] [seconds] [connections]
#
# Needs wrk (Debian package "wrk"). The server runs on 127.0.0.1 with an
# assigned port and is stopped with SIGINT at the end.
set -eu

build_dir=${1:-$(dirname "$0")/../../build}
seconds=${2:-5}
connections=${3:-8}
server=$build_dir/strategy-server

if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is not installed (apt-get install wrk)" >&2
  exit 1
fi
if [ ! -x "$server" ]; then
  echo "no server binary at $server (build the target strategy-server)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/service-load.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    sleep 1
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/strategies"
printf '#!/bin/sh\nexit 0\n' >"$work/strategies/trivial"
chmod 755 "$work/strategies/trivial"
cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
wrk.body = '{"n":1}'
wrk.headers["Content-Type"] = "application/json"
EOF

# Standard output (parameter lines and request lines) goes to a file, as a
# deployment would redirect it.
STRATEGIES_DIR=$work/strategies "$server" -b 127.0.0.1 -p 0 >"$work/stdout" 2>"$work/stderr" &
pid=$!

port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/^.*is ready to lead at http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/stdout")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "server did not start:" >&2
  cat "$work/stderr" >&2
  exit 1
fi

memory() {
  grep -E '^(VmHWM|VmRSS)' "/proc/$pid/status" | tr -s ' \t' ' ' | paste -sd ' ' -
}

echo "server pid $pid on 127.0.0.1:$port, $connections connections, ${seconds}s per run"
echo "memory after start: $(memory)"

run() {
  title=$1
  shift
  echo
  echo "== $title"
  timeout $((seconds + 30)) wrk -t1 -c"$connections" -d"${seconds}s" --latency "$@"
  echo "memory: $(memory)"
}

run "POST /trivial?x=1 (strategy run per request)" -s "$work/post.lua" "http://127.0.0.1:$port/trivial?x=1"
run "GET /no/route (the 404 page)" "http://127.0.0.1:$port/no/route"

echo
echo "request lines logged: $(grep -c ' UTC ' "$work/stdout")," \
  "200: $(grep -c ' UTC 200 POST ' "$work/stdout"), 404: $(grep -c ' UTC 404 GET ' "$work/stdout")"
if [ -s "$work/stderr" ]; then
  echo "server standard error:"
  head -20 "$work/stderr"
fi

kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=
echo "server exit status after SIGINT: $status"
