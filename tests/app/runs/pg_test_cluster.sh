#!/usr/bin/env bash
# The PostgreSQL 15 cluster that the run store tests of one ctest run share,
# instead of one per test process (each test case runs in a process of its
# own): `start FILE` makes and starts it and writes its folder's path to FILE,
# `stop FILE` stops and removes it. The folder holds the data, the socket, the
# log, the password and the port. Where no cluster can be made (no
# postgresql-15, or root without a postgres user) it makes none and says why:
# the tests then try their own, and skip.
set -euo pipefail

bin=${PG_BIN:-/usr/lib/postgresql/15/bin}
action=${1:?start or stop}
file=${2:?the file that names the folder}

# The server refuses to run as root.
as_owner() {
  if ((EUID == 0)); then runuser -u postgres -- "$@"; else "$@"; fi
}

case $action in
  start)
    rm -f "$file"
    if [[ ! -x $bin/initdb || ! -x $bin/pg_ctl ]]; then
      echo "no shared cluster: no initdb and pg_ctl in $bin (postgresql-15)"
      exit 0
    fi
    if ((EUID == 0)) && ! id postgres >/dev/null 2>&1; then
      echo "no shared cluster: running as root, and no user postgres"
      exit 0
    fi
    dir=$(mktemp -d /tmp/pg-tests-XXXXXX)
    if ((EUID == 0)); then chown postgres: "$dir"; fi
    # The password the tests connect with over TCP (they use the socket to make databases).
    echo "test-secret-4711" >"$dir/password"
    chmod 644 "$dir/password"
    as_owner "$bin/initdb" -D "$dir/data" -U postgres --pwfile="$dir/password" --auth-local=trust \
      --auth-host=scram-sha-256 --no-sync -E UTF8 >>"$dir/log" 2>&1 ||
      { cat "$dir/log"; rm -rf "$dir"; exit 1; }
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -o "-p $port -k $dir \
      -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c synchronous_commit=off \
      -c max_connections=200" start >>"$dir/log" 2>&1 ||
      { cat "$dir/log" "$dir/server.log"; rm -rf "$dir"; exit 1; }
    echo "$port" >"$dir/port"
    echo "$dir" >"$file"
    echo "shared cluster in $dir on port $port"
    ;;
  stop)
    [[ -f $file ]] || exit 0
    dir=$(<"$file")
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir" "$file"
    ;;
  *)
    echo "usage: $0 start|stop FILE" >&2
    exit 2
    ;;
esac
