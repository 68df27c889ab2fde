#!/usr/bin/env bash
# Search on MariaDB: the generated 10,000-document site of site_bench.sh
# indexed into a database of the test server (TQ_TEST_MYSQL_HOST, _PORT,
# _USER and _PASSWORD, as scripts/mariadb-test.sh prints them), served by
# the real server on loopback; wrk measures /api/search for a common word
# (every document) and a middling one (103 documents) at 64 connections,
# every request with "Accept-Encoding: gzip, deflate, br", after the answers
# are checked for their exact totals. Prints the rates, p99s and the aim.
# Usage: bench/mariadb_search_bench.sh BUILD_DIR. Each wrk run lasts DURATION seconds.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
bin="$build_dir/tolvanic"
[ -x "$bin" ] || bin="$build_dir/quenlyx"
DURATION=${DURATION:-5}
CONNS=64
if [ -z "${TQ_TEST_MYSQL_HOST:-}" ]; then
  echo "MariaDB search: skipped (no test server)" >&2
  exit 0
fi
work=$(mktemp -d /tmp/tq-mariadb-search-bench-XXXXXX)
source "$(dirname "$0")/lib.sh"
dbname=tq_search_bench
client() {
  local c
  c=$(command -v mariadb || command -v mysql)
  "$c" --protocol=TCP -h "$TQ_TEST_MYSQL_HOST" -P "$TQ_TEST_MYSQL_PORT" -u "$TQ_TEST_MYSQL_USER" \
    "-p$TQ_TEST_MYSQL_PASSWORD" "$@"
}
drop_db() { client -e "DROP DATABASE IF EXISTS $dbname" 2>/dev/null || true; }
trap 'cleanup; drop_db' EXIT

port=$(free_port)
bash "$src/scripts/site-fixture.sh" "$work/site" "$port"
drop_db
client -e "CREATE DATABASE $dbname CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
sed 's/{{prefix}}/tq_/g' "$src/install/mysql.sql" | client "$dbname"
client "$dbname" -e "INSERT INTO tq_admins (username, password_hash) VALUES ('admin', 'x')"
printf '{"server":{"host":"127.0.0.1","port":%s},"database":{"type":"mysql","prefix":"tq_","mysql":{"host":"%s","port":"%s","user":"%s","password":"%s","database":"%s","charset":"utf8mb4"}}}\n' \
  "$port" "$TQ_TEST_MYSQL_HOST" "$TQ_TEST_MYSQL_PORT" "$TQ_TEST_MYSQL_USER" "$TQ_TEST_MYSQL_PASSWORD" "$dbname" \
  >"$work/site/config.json"
docs=$(node "$src/bench/gen_docs.js" "$work/site/docbase" 10000 20 500)
"$build_dir/site_indexer" "$work/site" 2>/dev/null
(cd "$work/site" && exec "$bin") 2>"$work/server.log" &
srv_pid=$!
wait_port "$port" || { cat "$work/server.log"; exit 1; }

base="http://127.0.0.1:$port"
common=alpha middle=topic42
check() { answers_with "$1" "$2" || { echo "mariadb search bench: $1 does not answer with \"$2\"" >&2; exit 1; }; }
check "$base/api/search?q=$common" '"total":10000'
check "$base/api/search?q=$middle" '"total":103'

echo "Search on MariaDB: $docs documents in 20 sections; wrk -t4, Accept-Encoding: gzip, deflate, br; ${DURATION}s each, loopback" >&2
common_rps=$(run "search API on MariaDB, \"$common\" (ours)" "$base/api/search?q=$common")
common_p99=$(last_p99)
run "search API on MariaDB, \"$middle\" (ours)" "$base/api/search?q=$middle" >/dev/null
aim "search API on MariaDB, common word \"$common\", p99 at $CONNS connections" "$common_p99" "<" 10 " ms"
