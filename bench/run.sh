#!/usr/bin/env bash
# Benchmarks. HTTP: the server beside nginx on loopback, every request with
# the headers a browser sends ("Accept-Encoding: gzip, deflate, br"): a small
# static file and a 403 answer at 64 and 1,000 connections (requests per
# second, p99); a fresh request's latency while 2,000 idle keep-alive and
# 3,000 slow-header connections are held; the server's memory while 8
# clients each send a 512 MB body. Then the public site, the database, the
# search on MariaDB, the indexer, the Markdown renderer and the templates.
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
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

port=$(free_port)
nport=$(free_port)
mkdir -p "$work/site/static" "$work/site/data"
# A small style sheet (the first 4 KiB of the shipped one); nginx gets the
# same file and its gzip form beside it, as the server keeps its own.
head -c 4096 "$(dirname "$0")/../template/default/assets/site.css" > "$work/site/static/bench.css"
gzip -9 -k "$work/site/static/bench.css"
echo "db" > "$work/site/data/x.db"
printf '{"server":{"host":"127.0.0.1","port":%s}}' "$port" > "$work/site/config.json"
(cd "$work/site" && exec "$OLDPWD/$bin") 2>"$work/server.log" &
srv_pid=$!
wait_port "$port" || { cat "$work/server.log"; exit 1; }

start_nginx "$work/site" "$nport"

echo "HTTP benchmark: wrk -t4, Accept-Encoding: gzip, deflate, br; ${DURATION}s each, loopback; nginx ${NGINX_WORKERS:-4} workers" >&2
for conns in 64 1000; do
  ours=$(run "static file, $conns conns (ours)" "http://127.0.0.1:$port/static/bench.css" "$conns")
  theirs=$(run "static file, $conns conns (nginx)" "http://127.0.0.1:$nport/static/bench.css" "$conns")
  ratio "static file, $conns connections" "$ours" "$theirs"
  ours=$(run "403 answer, $conns conns (ours)" "http://127.0.0.1:$port/data/x.db" "$conns")
  theirs=$(run "403 answer, $conns conns (nginx)" "http://127.0.0.1:$nport/data/x.db" "$conns")
  ratio "403 answer, $conns connections" "$ours" "$theirs"
done

echo >&2
echo "Held connections (2,000 idle keep-alive, 3,000 sending their head a byte a second):" >&2
"$build_dir/http_load_bench" hold "$port" 2000 3000 /static/bench.css || true

echo >&2
echo "Memory while 8 clients each send a 512 MB body:" >&2
echo "- with Content-Length, to /api/search (refused before reading):" >&2
"$build_dir/http_load_bench" flood "$port" 8 512 /api/search "$srv_pid" length || true
echo "- chunked, to /api/admin/login (its 64 KiB cap):" >&2
"$build_dir/http_load_bench" flood "$port" 8 512 /api/admin/login "$srv_pid" chunked || true
echo "- chunked, to /api/search (the 64 MiB server-wide limit):" >&2
"$build_dir/http_load_bench" flood "$port" 8 512 /api/search "$srv_pid" chunked || true

echo >&2
export AIMS="$work/aims"
: >"$AIMS"
bash "$(dirname "$0")/site_bench.sh" "$build_dir"

echo >&2
env=$(bash scripts/mariadb-test.sh) && eval "$env"
"$build_dir/db_bench" >&2 || true
echo >&2
bash "$(dirname "$0")/mariadb_search_bench.sh" "$build_dir" || true
if [ -x "$build_dir/index_bench" ]; then
  echo >&2
  "$build_dir/index_bench" | tee -a "$AIMS" >&2 || true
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

echo >&2
echo "Aims, each beside its measure:" >&2
grep '^aim ' "$AIMS" >&2 || true
