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
wait_port() { for _ in $(seq 1 200); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

port=$(free_port)
nport=$(free_port)
mkdir -p "$work/site/static" "$work/site/data"
head -c 4096 /dev/zero | tr '\0' 'a' > "$work/site/static/bench.css"
echo "db" > "$work/site/data/x.db"
printf '{"server":{"host":"127.0.0.1","port":%s}}' "$port" > "$work/site/config.json"
(cd "$work/site" && exec "$OLDPWD/$bin") 2>"$work/server.log" &
srv_pid=$!
wait_port "$port" || { cat "$work/server.log"; exit 1; }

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
    root $work/site;
    location /static/ { }
  }
}
NGX
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
wait_port "$nport"

run() { # name url -> "rps p99"
  local out rps p99
  out=$(wrk -t2 -c$CONNS -d${DURATION}s --latency "$2")
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-28s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}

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
bash scripts/mariadb-test.sh stop

echo >&2
"$build_dir/markdown_bench" >&2
if [ -x "$build_dir/template_bench" ]; then
  echo >&2
  "$build_dir/template_bench" >&2
fi
