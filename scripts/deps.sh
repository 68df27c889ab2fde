#!/usr/bin/env bash
# Installs what the project needs and only what is missing, so that a second
# run needs no network: the Debian packages, then the files from the npm
# registry. Runs unattended (no prompts) as root, or through sudo.
#   scripts/deps.sh run          what `make run` needs: the compiler, the
#                                libraries, the icon font
#   scripts/deps.sh [test]       that, and what the tests, benchmarks and
#                                fuzzing add (MariaDB, chromium and its driver,
#                                nginx, wrk, clang ...)
#   scripts/deps.sh --list [run|test]
#                                prints the Debian package names of the set, one
#                                a line, and installs nothing
# scripts/check-packages.sh checks against these lists that the build, the
# scripts and the tests use nothing else.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Building and running the server. ca-certificates: the server's outbound
# HTTPS (libcurl) and npm check certificates against it. npm: Debian's own
# package; a nodejs that carries npm itself provides it. libjemalloc-dev: the
# server's memory allocator.
RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config make
  nlohmann-json3-dev libfmt-dev libsqlite3-dev libmariadb-dev libjemalloc-dev
  libre2-dev libssl-dev libcrypt-dev libstb-dev fonts-dejavu-core
  libboost1.81-dev zlib1g-dev libbrotli-dev libcurl4-openssl-dev libzip-dev
  ca-certificates nodejs npm
)
# Not as root, every installation goes through sudo.
[ "$(id -u)" -ne 0 ] && RUN_PACKAGES+=(sudo)

# The tests (GoogleTest, MariaDB, chromium, the sqlite3 program of the site
# fixture), the fuzz targets (clang, libFuzzer) and the benchmarks (wrk, nginx,
# curl, md4c and cmark-gfm to compare with, linux-perf to profile them). GoogleTest's CMake package reads
# GMock's when it is there: libgmock-dev makes every machine read the same.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libcpp-httplib-dev clang libclang-rt-14-dev mariadb-server chromium sqlite3 curl
  wrk nginx-light linux-perf libmd4c-dev libmd4c-html0-dev libcmark-gfm-dev
  microsocks tinyproxy-bin
)

usage() { echo "usage: $0 [--list] [run|test]" >&2; exit 2; }

list=0
if [ "${1:-}" = "--list" ]; then list=1; shift; fi
set_name=${1:-test}
case "$set_name" in
  run) packages=("${RUN_PACKAGES[@]}") ;;
  test) packages=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) usage ;;
esac
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# The packages of the arguments that are neither installed nor provided by
# an installed package (a nodejs that carries its own npm provides "npm").
missing_of() {
  local present p
  present=$(dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Provides}\n' 2>/dev/null |
    awk -F'\t' '$1 ~ /^ii/ { print $2; n = split($3, v, ","); for (i = 1; i <= n; i++) {
      sub(/^ +/, "", v[i]); sub(/[ (:].*/, "", v[i]); if (v[i] != "") print v[i] } }')
  for p in "$@"; do
    [ "$p" = sudo ] && continue  # needed only to install the others
    grep -qxF "$p" <<<"$present" || echo "$p"
  done
}

install_missing() {
  local missing
  mapfile -t missing < <(missing_of "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps: these Debian packages are missing: ${missing[*]}" >&2
      echo "deps: installing them needs root: run make as root, or install sudo" \
           "(as root: apt-get install sudo; adduser $(id -un) sudo) and run it again" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "deps: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq </dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
}

# npm last: whether Debian's npm is needed depends on the nodejs installed.
others=()
for p in "${packages[@]}"; do [ "$p" = npm ] || others+=("$p"); done
install_missing "${others[@]}"
install_missing npm

# The version field of an npm package.json, or nothing.
npm_version() {
  node -e 'try { console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).version) } catch (e) {}' \
    "$1" 2>/dev/null || true
}

# The icon font of the page classes ("bx ..."), from the npm registry, into the
# static tree (git-ignored). Pinned version; the tarball's integrity is checked
# by npm against the registry's published hash.
# Its @font-face gets "font-display: swap", so text shows while the font loads.
BOXICONS_VERSION=2.1.4
BOXICONS_STAMP="$BOXICONS_VERSION font-display:swap"
dest="$ROOT/static/vendor/boxicons"
if [ ! -f "$dest/css/boxicons.min.css" ] || [ "$(cat "$dest/VERSION" 2>/dev/null)" != "$BOXICONS_STAMP" ]; then
  echo "deps: fetching boxicons@$BOXICONS_VERSION from the npm registry"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "boxicons@$BOXICONS_VERSION" >/dev/null)
  tar -xzf "$tmp"/boxicons-*.tgz -C "$tmp"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp -r "$tmp/package/css" "$tmp/package/fonts" "$dest/"
  for css in "$dest"/css/*.css; do
    sed -i 's/@font-face *{/&font-display:swap;/' "$css"
  done
  echo "$BOXICONS_STAMP" > "$dest/VERSION"
fi

[ "$set_name" = test ] || exit 0

# The browser driver of the browser tests, from the npm registry, into the
# git-ignored build/browser. Pinned to a release that runs on Debian 12's
# Node.js 18 and drives Debian's chromium; it never downloads a browser.
PLAYWRIGHT_VERSION=1.61.1
pw="$ROOT/build/browser"
if [ "$(npm_version "$pw/node_modules/playwright-core/package.json")" != "$PLAYWRIGHT_VERSION" ]; then
  echo "deps: installing playwright-core@$PLAYWRIGHT_VERSION from the npm registry"
  mkdir -p "$pw"
  [ -f "$pw/package.json" ] || echo '{"name":"tq-browser-tests","private":true}' > "$pw/package.json"
  (cd "$pw" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --silent --no-audit --no-fund \
     --save-exact "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null)
fi
