#!/usr/bin/env bash
# Public-site benchmark: a generated tree of 10,000 documents in 20 sections
# (one of 500 files), served by the real server on loopback. wrk measures
# requests per second and p99 latency (every request with "Accept-Encoding:
# gzip, deflate, br") for a document page of the 500-file section at 64 and
# 1,000 connections, the home page, the search API and a raw Markdown answer,
# and nginx serving the saved HTML of the same document page as a static
# file (with its gzip form beside it); then the ratio ours / nginx, the
# server's peak memory (VmHWM) and the compression levels measured on the
# page.
# Usage: bench/site_bench.sh BUILD_DIR. Bounded: each wrk run lasts DURATION seconds.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
bin="$build_dir/tolvanic"
[ -x "$bin" ] || bin="$build_dir/quenlyx"
DURATION=${DURATION:-5}
CONNS=64
work=$(mktemp -d /tmp/tq-site-bench-XXXXXX)
source "$(dirname "$0")/lib.sh"
trap cleanup EXIT

port=$(free_port)
nport=$(free_port)
bash "$src/scripts/site-fixture.sh" "$work/site" "$port"
docs=$(node "$src/bench/gen_docs.js" "$work/site/docbase" 10000 20 500)
"$build_dir/site_indexer" "$work/site" 2>/dev/null
# Let the files' change times settle, so that every cache may keep what it reads.
sleep 2.5
(cd "$work/site" && exec "$bin") 2>"$work/server.log" &
srv_pid=$!
wait_port "$port" || { cat "$work/server.log"; exit 1; }

doc="/big/part05/doc250.md"
base="http://127.0.0.1:$port"
mkdir -p "$work/static"
curl -fsS -o "$work/static/doc.html" "$base$doc"
gzip -9 -k "$work/static/doc.html"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_nginx "$work/static" "$nport"

echo "Public site: $docs documents in 20 sections; wrk -t4, Accept-Encoding: gzip, deflate, br; ${DURATION}s each, loopback" >&2
echo "document page: $doc ($(wc -c <"$work/static/doc.html") bytes)" >&2
for conns in 64 1000; do
  ours=$(run "document page, $conns conns (ours)" "$base$doc" "$conns")
  theirs=$(run "document page, static, $conns conns (nginx)" "http://127.0.0.1:$nport/doc.html" "$conns")
  ratio "document page, $conns connections" "$ours" "$theirs"
done
run "home page (ours)" "$base/" >/dev/null
run "search API, ~100 hits (ours)" "$base/api/search?q=topic42" >/dev/null
run "raw Markdown (ours)" "$base$doc?format=md" >/dev/null
echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$srv_pid/status")" >&2
echo >&2
"$build_dir/compress_bench" "$work/static/doc.html" "$src/template/default/assets/site.css" "$src/template/default/assets/admin.js" >&2
