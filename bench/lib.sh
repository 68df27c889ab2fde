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

# Starts nginx on PORT serving ROOT (two workers, no access log) and waits for it.
start_nginx() { # root port
  cat > "$work/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$2;
    root $1;
  }
}
NGX
  nginx -c "$work/nginx.conf" -p "$work" -g 'daemon on;'
  wait_port "$2"
}

# One wrk run: prints "NAME  RPS req/s  p99 P99" to standard error and the
# requests per second to standard output.
run() { # name url
  local out rps p99
  out=$(wrk -t2 -c"$CONNS" -d"${DURATION}"s --latency "$2")
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}
