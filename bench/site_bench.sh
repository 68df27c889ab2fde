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
cleanup() {
  [ -n "${srv_pid:-}" ] && kill "$srv_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n1)
    (echo >/dev/tcp/127.0.0.1/"$p") 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() { for _ in $(seq 1 400); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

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
cat > "$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$nport;
    root $work/static;
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
wait_port "$nport"

run() { # name url -> "rps"
  local out rps p99
  out=$(wrk -t2 -c$CONNS -d${DURATION}s --latency "$2")
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}

echo "Public site: $docs documents in 20 sections; wrk, $CONNS connections, ${DURATION}s each, loopback" >&2
echo "document page: $doc ($(wc -c <"$work/static/doc.html") bytes)" >&2
ours=$(run "document page (ours)" "$base$doc")
run "home page (ours)" "$base/" >/dev/null
run "search API, ~100 hits (ours)" "$base/api/search?q=topic42" >/dev/null
run "raw Markdown (ours)" "$base$doc?format=md" >/dev/null
theirs=$(run "document page, static (nginx)" "http://127.0.0.1:$nport/doc.html")
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio ours/nginx (document page): %.2f\n", a / b }' >&2
echo "server peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$srv_pid/status")" >&2
