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
# p99 P99" to standard error and the requests per second to standard output;
# the p99 in milliseconds goes into $work/p99.
run() { # name url [conns]
  local out rps p99 errors cpu="" t0 t1 n
  t0=$(server_ticks)
  out=$(wrk -t4 -c"${3:-$CONNS}" -d"${DURATION}"s --latency -H 'Accept-Encoding: gzip, deflate, br' "$2")
  t1=$(server_ticks)
  rps=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errors=$(awk '/Socket errors|Non-2xx/ {sub(/^ +/, ""); printf " (%s)", $0}' <<<"$out")
  # The server's own CPU time per request (a measure that other work on the
  # machine disturbs less than the rate); left out for nginx's runs.
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  if [ -n "$t0" ] && [ -n "$t1" ] && [ "$t1" -gt "$t0" ] && [ "${n:-0}" -gt 0 ]; then
    cpu=$(awk -v d=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN { v = d * 1e6 / hz / n; if (v >= 1) printf "   server CPU %.0f us/request", v }')
  fi
  printf '%-44s %12s req/s   p99 %-9s%s%s\n' "$1" "$rps" "$p99" "$errors" "$cpu" >&2
  awk -v t="$p99" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000; print v }' >"$work/p99"
  echo "$rps"
}

# User and system clock ticks the server has used so far ("" without one).
server_ticks() {
  [ -n "${srv_pid:-}" ] && [ -r "/proc/$srv_pid/stat" ] || return 0
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$srv_pid/stat"
}

# True when URL, fetched as a browser does (compressed), holds TEXT: a run
# counts only for an answer that is the page.
answers_with() { # url text
  curl -fsS --compressed -H 'Accept-Encoding: gzip, deflate, br' "$1" | grep -F -- "$2" >/dev/null
}

# The p99 of the last run, in milliseconds.
last_p99() { cat "$work/p99"; }

# Prints one aim beside its measure: "aim  WHAT: VALUE (aim OP LIMIT): met"
# (or "NOT met") to standard error, and appends it to $AIMS when set.
aim() { # what value op(>=|<) limit [unit]
  local line
  line=$(awk -v w="$1" -v v="$2" -v op="$3" -v l="$4" -v u="${5:-}" 'BEGIN {
    ok = (op == ">=") ? (v + 0 >= l + 0) : (v + 0 < l + 0);
    printf "aim  %-58s %10.2f%s  (aim %s %s%s)  %s\n", w ":", v, u, op, l, u, ok ? "met" : "NOT met" }')
  echo "$line" >&2
  if [ -n "${AIMS:-}" ]; then echo "$line" >>"$AIMS"; fi
}

# "ratio ours/nginx (WHAT): R" to standard error.
ratio() { # what ours theirs
  awk -v w="$1" -v a="$2" -v b="$3" 'BEGIN { printf "ratio ours/nginx (%s): %.2f\n", w, (b > 0 ? a / b : 0) }' >&2
}

# ours / theirs, two decimals, to standard output.
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", (b > 0 ? a / b : 0) }'; }
