#!/usr/bin/env bash
# scripts/mariadb-test.sh when another process takes its port between the
# script's look and the server's bind: the port is held by a socket that is
# bound but not listening (a connection to it is refused, a bind fails), so
# the script sees it free, mariadbd fails with "Address already in use", and
# the script must start the server on the next port and print that port.
# Exit status 77 (skipped) without mariadbd or perl.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v perl >/dev/null || { echo "skipped: perl is missing"; exit 77; }
[ -x /usr/sbin/mariadbd ] || command -v mariadbd >/dev/null || { echo "skipped: mariadbd is missing"; exit 77; }

dir=$(mktemp -d /tmp/tq-mariadb-port-XXXXXX)
holder=""
cleanup() {
  TQ_MARIADB_DIR=$dir bash "$root/scripts/mariadb-test.sh" stop 2>/dev/null || true
  [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# A port that nothing holds, with a free one after it.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
while :; do
  port=$(shuf -i 40000-59000 -n1)
  in_use "$port" || in_use $((port + 1)) || break
done

perl -MSocket -e '
  socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
  bind($s, sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "bind: $!";
  open(my $f, ">", $ARGV[1]) or die; close($f);
  sleep 120;' "$port" "$dir/held" &
holder=$!
for _ in $(seq 1 50); do [ -f "$dir/held" ] && break; sleep 0.1; done
[ -f "$dir/held" ] || { echo "FAILED: could not hold port $port"; exit 1; }
in_use "$port" && { echo "FAILED: the held port $port accepts connections"; exit 1; }

out=$(TQ_MARIADB_DIR=$dir TQ_MARIADB_PORT=$port bash "$root/scripts/mariadb-test.sh" 2>"$dir/progress") || {
  echo "FAILED: mariadb-test.sh did not start the server:"; cat "$dir/progress"; exit 1; }
eval "$out"
echo "ok: started on port $TQ_TEST_MYSQL_PORT with port $port held"
[ "$TQ_TEST_MYSQL_PORT" != "$port" ] || { echo "FAILED: it reports the held port"; exit 1; }
grep -q "port $port was taken" "$dir/progress" || {
  echo "FAILED: no retry in the progress lines:"; cat "$dir/progress"; exit 1; }
echo "ok: the bind failure was seen and the next port tried"
client=$(command -v mariadb || echo /usr/bin/mariadb)
answer=$("$client" --no-defaults -h 127.0.0.1 -P "$TQ_TEST_MYSQL_PORT" -u "$TQ_TEST_MYSQL_USER" \
  -p"$TQ_TEST_MYSQL_PASSWORD" -N -e 'SELECT 40 + 2')
[ "$answer" = 42 ] || { echo "FAILED: the server on the printed port answers '$answer'"; exit 1; }
echo "ok: the test account works on the printed port"
echo "mariadb port test: all passed"
