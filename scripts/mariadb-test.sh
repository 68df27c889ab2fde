#!/usr/bin/env bash
# A throw-away MariaDB server on loopback for the database tests.
#   scripts/mariadb-test.sh [start]  starts the server, or reuses the one already
#                                    running, and prints the export lines of
#                                    TQ_TEST_MYSQL_HOST/PORT/USER/PASSWORD
#   scripts/mariadb-test.sh env      prints those lines for a running server
#   scripts/mariadb-test.sh stop     stops the server that this script started
# Usage: eval "$(bash scripts/mariadb-test.sh)"
# Only the export lines go to standard output; progress goes to standard error.
# The data folder is $TQ_MARIADB_DIR (default build/mariadb-test in the repo);
# the port is the first free one from $TQ_MARIADB_PORT (default 33306) on, and
# the next one when another process takes it while the server starts. The
# server listens on 127.0.0.1 only; the test account has all privileges.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIR=${TQ_MARIADB_DIR:-$ROOT/build/mariadb-test}
DATA=$DIR/data
PIDFILE=$DIR/mariadbd.pid
PORTFILE=$DIR/port
LOG=$DIR/mariadbd.log
SOCK=$DIR/mariadbd.sock
if [ ${#SOCK} -gt 100 ]; then
  # Unix socket paths are limited to about 108 bytes.
  SOCK=/tmp/tq-mariadb-$(printf '%s' "$DIR" | cksum | cut -d' ' -f1).sock
fi
TEST_USER=tq_test
TEST_PASSWORD=tq_test_pw
OS_USER=$(id -un)

log() { echo "mariadb-test: $*" >&2; }

find_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    for d in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$d/$name" ]; then echo "$d/$name"; return 0; fi
    done
  done
  log "cannot find $1 (install mariadb-server: bash scripts/deps.sh)"
  return 1
}

# The pid of the server this script started, when it is still running.
server_pid() {
  [ -f "$PIDFILE" ] || return 1
  local pid
  pid=$(cat "$PIDFILE" 2>/dev/null || true)
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  kill -0 "$pid" 2>/dev/null || return 1
  local comm
  comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
  [[ "$comm" == mariadbd || "$comm" == mysqld ]] || return 1
  echo "$pid"
}

answers() {
  "$ADMIN" --no-defaults --socket="$SOCK" -u"$OS_USER" --connect-timeout=2 ping >/dev/null 2>&1
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

print_env() {
  local port
  port=$(cat "$PORTFILE")
  echo "export TQ_TEST_MYSQL_HOST=127.0.0.1"
  echo "export TQ_TEST_MYSQL_PORT=$port"
  echo "export TQ_TEST_MYSQL_USER=$TEST_USER"
  echo "export TQ_TEST_MYSQL_PASSWORD=$TEST_PASSWORD"
}

ensure_test_user() {
  "$CLIENT" --no-defaults --socket="$SOCK" -u"$OS_USER" -e "
    CREATE USER IF NOT EXISTS '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
    ALTER USER '$TEST_USER'@'127.0.0.1' IDENTIFIED BY '$TEST_PASSWORD';
    GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'127.0.0.1';
    FLUSH PRIVILEGES;"
}

start() {
  if server_pid >/dev/null && answers && [ -f "$PORTFILE" ]; then
    log "reusing the server on port $(cat "$PORTFILE")"
    print_env
    return 0
  fi
  if pid=$(server_pid); then
    log "server $pid does not answer; stopping it"
    stop
  fi
  rm -f "$PIDFILE" "$SOCK"
  mkdir -p "$DIR"

  # As root, the server runs as the unprivileged system account of the package.
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    if id mysql >/dev/null 2>&1; then
      chown -R mysql:mysql "$DIR"
      run_as=(--user=mysql)
    else
      run_as=(--user=root)
    fi
  fi
  if [ ! -d "$DATA/mysql" ]; then
    log "creating the data folder $DATA"
    rm -rf "$DATA"
    "$INSTALL_DB" --no-defaults --datadir="$DATA" "${run_as[@]}" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$OS_USER" \
      --skip-test-db >"$DIR/install.log" 2>&1 || {
      log "mariadb-install-db failed:"; tail -n 20 "$DIR/install.log" >&2; return 1; }
  fi

  # The first free port from TQ_MARIADB_PORT on. Another process may take it
  # between this look and the server's bind: then the next one.
  local port=${TQ_MARIADB_PORT:-33306} last attempt launched
  last=$((port + 1000))
  for attempt in $(seq 1 20); do
    while port_in_use "$port"; do
      port=$((port + 1))
      [ "$port" -le "$last" ] || { log "no free port up to $last"; return 1; }
    done
    launched=$(launch "$port")
    case $(wait_started "$launched") in
      up) break ;;
      taken)
        log "port $port was taken when mariadbd bound it; trying the next one"
        port=$((port + 1))
        [ "$attempt" -lt 20 ] || { log "gave up after 20 ports"; return 1; } ;;
      exited)
        log "mariadbd exited; last lines of $LOG:"; tail -n 20 "$LOG" >&2; return 1 ;;
      *)
        log "mariadbd did not answer within 60 seconds; see $LOG"; return 1 ;;
    esac
  done
  echo "$port" >"$PORTFILE"
  ensure_test_user
  print_env
}

# Starts mariadbd on PORT in the background; prints its pid. The log's size
# before the start goes to $LOG.offset, so that only this start's lines are read.
launch() { # port
  log "starting mariadbd on 127.0.0.1:$1"
  stat -c %s "$LOG" >"$LOG.offset" 2>/dev/null || echo 0 >"$LOG.offset"
  setsid "$SERVER" --no-defaults "${run_as[@]}" --datadir="$DATA" --socket="$SOCK" \
    --port="$1" --bind-address=127.0.0.1 --pid-file="$PIDFILE" --log-error="$LOG" \
    --skip-name-resolve --skip-log-bin --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_unicode_ci --innodb-buffer-pool-size=64M \
    --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --max-connections=500 \
    </dev/null >>"$LOG" 2>&1 &
  echo $!
}

# Waits for the server of pid PID: prints "up" once it answers, "taken" when it
# exited because its port was in use, "exited" when it exited otherwise, and
# "timeout" after 60 seconds.
wait_started() { # pid
  local i
  for i in $(seq 1 600); do
    if answers; then echo up; return; fi
    if ! kill -0 "$1" 2>/dev/null; then
      if tail -c +"$(( $(cat "$LOG.offset") + 1 ))" "$LOG" 2>/dev/null |
         grep -qE 'Address already in use|Bind on TCP/IP port'; then echo taken; else echo exited; fi
      return
    fi
    sleep 0.1
  done
  echo timeout
}

stop() {
  local pid
  if ! pid=$(server_pid); then
    log "no server running"
    rm -f "$PIDFILE"
    return 0
  fi
  log "stopping mariadbd $pid"
  kill -TERM "$pid"
  local i
  for i in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    log "mariadbd $pid did not stop within 60 seconds"; return 1
  fi
  rm -f "$PIDFILE" "$SOCK"
}

SERVER=$(find_bin mariadbd mysqld)
INSTALL_DB=$(find_bin mariadb-install-db mysql_install_db)
ADMIN=$(find_bin mariadb-admin mysqladmin)
CLIENT=$(find_bin mariadb mysql)

case "${1:-start}" in
  start) start ;;
  stop) stop ;;
  env)
    if server_pid >/dev/null && answers && [ -f "$PORTFILE" ]; then print_env; else
      log "no server running"; exit 1; fi ;;
  *) echo "usage: $0 [start|env|stop]" >&2; exit 2 ;;
esac
