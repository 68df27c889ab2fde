# Shared pieces of the HTTP benchmarks; sourced with $work (a temporary
# folder), $CONNS and $DURATION set. The server's pid goes into $srv_pid.

# Stops the server and nginx and removes $work; installed as the EXIT trap.
cleanup() {
  [ -n "${srv_pid:-}" ] && kill "$srv_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}

# A loopback port nothing answers on.
free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-60000 -n1)
    (echo >/dev/tcp/127.0.0.1/"$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Waits up to 20 s for PORT to accept connections.
wait_port() { for _ in $(seq 1 400); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

# Starts nginx on PORT serving ROOT and waits for it: NGINX_WORKERS workers
# (default 4, as many as the server's I/O threads on 8 cores), no access
# log, gzip on like the server (level 3 per request, files with a ".gz"
# beside them sent as they are), "/data/" answered 403.
start_nginx() { # root port
  chmod 755 "$work"
  cat > "$work/nginx.conf" <<NGX
worker_processes ${NGINX_WORKERS:-4};
worker_rlimit_nofile 16384;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 8192; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  gzip on;
  gzip_static on;
  gzip_vary on;
  gzip_comp_level 3;
  gzip_min_length 256;
  gzip_types text/css application/javascript text/plain application/json image/svg+xml text/xml;
  server {
    listen 127.0.0.1:$2;
    root $1;
    location /data/ { return 403; }
  }
}
NGX
  nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
  wait_port "$2"
}

# One wrk run with the headers a browser sends ("Accept-Encoding: gzip,
# deflate, br"), CONNS connections (default $CONNS): prints "NAME  RPS req/s
# p99 P99" to standard error and the requests per second to standard output.
run() { # name url [conns]
  local out rps p99 errors
  out=$(wrk -t4 -c"${3:-$CONNS}" -d"${DURATION}"s --latency -H 'Accept-Encoding: gzip, deflate, br' "$2")
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors|Non-2xx/ {sub(/^ +/, ""); printf " (%s)", $0}' <<<"$out")
  printf '%-44s %12s req/s   p99 %-9s%s\n' "$1" "$rps" "$p99" "$errors" >&2
  echo "$rps"
}

# "ratio ours/nginx (WHAT): R" to standard error.
ratio() { # what ours theirs
  awk -v w="$1" -v a="$2" -v b="$3" 'BEGIN { printf "ratio ours/nginx (%s): %.2f\n", w, a / b }' >&2
}
