#!/usr/bin/env bash
# Public-site benchmark: a generated tree of 10,000 documents in 20 sections
# (one of 500 files), served by the real server on loopback. wrk measures
# requests per second and p99 latency (every request with "Accept-Encoding:
# gzip, deflate, br") for a document page of the 500-file section at 64 and
# 1,000 connections, the home page, the search API (a common, a rare and a
# middling word) and a raw Markdown answer, and nginx serving the saved HTML
# of the same document and home pages as static files (with their gzip forms
# beside them); the search statements run in a loop on the same database
# file (search_loop_bench); then the ratios, the server's peak memory
# (VmHWM), each aim beside its measure, and the compression levels measured
# on the page. Every page is checked for its content before it is measured.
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
curl -fsS -o "$work/static/home.html" "$base/"
gzip -9 -k "$work/static/doc.html" "$work/static/home.html"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_nginx "$work/static" "$nport"

# Every measured answer is first checked for the page's own content.
common=alpha rare=doc250 middle=topic42
check() { answers_with "$1" "$2" || { echo "site bench: $1 does not answer with \"$2\"" >&2; exit 1; }; }
check "$base$doc" "Filed under topic56."
check "$base/" 'id="sidebarNavList"'
check "http://127.0.0.1:$nport/doc.html" "Filed under topic56."
check "$base/api/search?q=$common" '"total":10000'
check "$base/api/search?q=$rare" '"total":1'
check "$base/api/search?q=$middle" '"total":103'

echo "Public site: $docs documents in 20 sections; wrk -t4, Accept-Encoding: gzip, deflate, br; ${DURATION}s each, loopback" >&2
echo "document page: $doc ($(wc -c <"$work/static/doc.html") bytes), home page ($(wc -c <"$work/static/home.html") bytes)" >&2
for conns in 64 1000; do
  ours=$(run "document page, $conns conns (ours)" "$base$doc" "$conns")
  p99=$(last_p99)
  theirs=$(run "document page, static, $conns conns (nginx)" "http://127.0.0.1:$nport/doc.html" "$conns")
  ratio "document page, $conns connections" "$ours" "$theirs"
  if [ "$conns" = 64 ]; then
    doc_ratio=$(quotient "$ours" "$theirs")
    doc_p99=$p99
  fi
done
ours=$(run "home page (ours)" "$base/")
theirs=$(run "home page, static (nginx)" "http://127.0.0.1:$nport/home.html")
ratio "home page, $CONNS connections" "$ours" "$theirs"
home_ratio=$(quotient "$ours" "$theirs")

# The search API beside the same statements in a loop on the same file.
declare -A search_rate search_p99
for w in "$common" "$rare" "$middle"; do
  search_rate[$w]=$(run "search API, \"$w\" (ours)" "$base/api/search?q=$w")
  search_p99[$w]=$(last_p99)
done
loop=$("$build_dir/search_loop_bench" "$work/site/data/tolvanic.db" "$DURATION" "$common" "$rare" "$middle")
echo "the same statements in a loop, $(nproc) threads: $(tr '\n' ' ' <<<"$loop")(searches/s)" >&2
run "raw Markdown (ours)" "$base$doc?format=md" >/dev/null
peak=$(awk '/VmHWM/ {print $2}' "/proc/$srv_pid/status")
echo "server peak memory: $peak kB" >&2

echo >&2
aim "document page, 500-file section, ours/nginx" "$doc_ratio" ">=" 0.25
aim "document page, p99 at 64 connections" "$doc_p99" "<" 5 " ms"
aim "home page, ours/nginx" "$home_ratio" ">=" 0.25
for w in "$common" "$rare"; do
  kind=common; [ "$w" = "$rare" ] && kind=rare
  aim "search API, $kind word \"$w\", p99 at 64 connections" "${search_p99[$w]}" "<" 10 " ms"
  ref=$(awk -v w="$w" '$1 == w {print $2}' <<<"$loop")
  aim "search API, $kind word \"$w\", ours/statements in a loop" "$(quotient "${search_rate[$w]}" "$ref")" ">=" 0.5
done
aim "server peak RSS during the site run" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "<" 50 " MB"
echo >&2
"$build_dir/compress_bench" "$work/static/doc.html" "$src/template/default/assets/site.css" "$src/template/default/assets/admin.js" >&2
