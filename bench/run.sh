#!/usr/bin/env bash
# Benchmarks: HTTP throughput and p99 latency of the server on loopback
# (a small static asset and a 403 answer), next to nginx serving the same file.
# Usage: bench/run.sh BUILD_DIR. Bounded: each wrk run lasts DURATION seconds.
set -euo pipefail
build_dir=${1:-build}
bin="$build_dir/tolvanic"
[ -x "$bin" ] || bin="$build_dir/quenlyx"
DURATION=${DURATION:-5}
CONNS=64
work=$(mktemp -d /tmp/tq-bench-XXXXXX)
source "$(dirname "$0")/lib.sh"
trap cleanup EXIT

port=$(free_port)
nport=$(free_port)
mkdir -p "$work/site/static" "$work/site/data"
head -c 4096 /dev/zero | tr '\0' 'a' > "$work/site/static/bench.css"
echo "db" > "$work/site/data/x.db"
printf '{"server":{"host":"127.0.0.1","port":%s}}' "$port" > "$work/site/config.json"
(cd "$work/site" && exec "$OLDPWD/$bin") 2>"$work/server.log" &
srv_pid=$!
wait_port "$port" || { cat "$work/server.log"; exit 1; }

start_nginx "$work/site" "$nport"

echo "HTTP benchmark: wrk, $CONNS connections, ${DURATION}s each, loopback" >&2
ours=$(run "static asset (ours)" "http://127.0.0.1:$port/static/bench.css")
run "403 answer (ours)" "http://127.0.0.1:$port/data/x.db" >/dev/null
theirs=$(run "static asset (nginx)" "http://127.0.0.1:$nport/static/bench.css")
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx (static asset): %.2f\n", a / b }' >&2

echo >&2
bash "$(dirname "$0")/site_bench.sh" "$build_dir"

echo >&2
env=$(bash scripts/mariadb-test.sh) && eval "$env"
"$build_dir/db_bench" >&2 || true
if [ -x "$build_dir/index_bench" ]; then
  echo >&2
  "$build_dir/index_bench" >&2 || true
fi
if [ -x "$build_dir/migrate_bench" ]; then
  echo >&2
  "$build_dir/migrate_bench" >&2 || true
fi
bash scripts/mariadb-test.sh stop

echo >&2
"$build_dir/markdown_bench" >&2
if [ -x "$build_dir/template_bench" ]; then
  echo >&2
  "$build_dir/template_bench" >&2
fi
if [ -x "$build_dir/ipgeo_bench" ]; then
  echo >&2
  "$build_dir/ipgeo_bench" >&2
fi
