#!/usr/bin/env bash
# Prepares an installed working folder for the server: config.json on
# 127.0.0.1:PORT, a SQLite database with the core tables and one admin, the
# install lock, and the templates, language packs and static assets of the
# source tree (linked, not copied). Documents are the caller's business.
# Usage: scripts/site-fixture.sh DIR PORT
set -euo pipefail
dir=$1
port=$2
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir/data" "$dir/cache" "$dir/docbase"
ln -sfn "$src/template" "$dir/template"
ln -sfn "$src/language" "$dir/language"
[ -d "$src/static" ] && ln -sfn "$src/static" "$dir/static"
printf '{"server":{"host":"127.0.0.1","port":%s},"database":{"type":"sqlite3","prefix":"tq_","sqlite3":{"database":"./data/tolvanic.db"}}}\n' \
  "$port" > "$dir/config.json"
rm -f "$dir/data/tolvanic.db"
sed 's/{{prefix}}/tq_/g' "$src/install/sqlite3.sql" | sqlite3 "$dir/data/tolvanic.db"
sqlite3 "$dir/data/tolvanic.db" "INSERT INTO tq_admins (username, password_hash) VALUES ('admin', 'x');"
echo "Tolvanic (tolvanic) installed!" > "$dir/cache/install.lock"
