#!/usr/bin/env bash
# Public-site benchmark: a generated tree of 10,000 documents in 20 sections
# (one of 500 files), served by the real server on loopback. wrk measures
# requests per second and p99 latency for a document page of the 500-file
# section, the home page, the search API and a raw Markdown answer, and nginx
# serving the saved HTML of the same document page as a static file; then
# the ratio ours / nginx and the server's peak memory (VmHWM).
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
start_nginx "$work/static" "$nport"

echo "Public site: $docs documents in 20 sections; wrk, $CONNS connections, ${DURATION}s each, loopback" >&2
echo "document page: $doc ($(wc -c <"$work/static/doc.html") bytes)" >&2
ours=$(run "document page (ours)" "$base$doc")
run "home page (ours)" "$base/" >/dev/null
run "search API, ~100 hits (ours)" "$base/api/search?q=topic42" >/dev/null
run "raw Markdown (ours)" "$base$doc?format=md" >/dev/null
theirs=$(run "document page, static (nginx)" "http://127.0.0.1:$nport/doc.html")
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx (document page): %.2f\n", a / b }' >&2
echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$srv_pid/status")" >&2
