#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need,
# only those missing. Runs unattended (no prompts) as root, or through sudo.
set -euo pipefail

PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config make
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev libgtest-dev
  libsqlite3-dev libmariadb-dev mariadb-server libre2-dev
  wrk nginx-light libmd4c-dev libmd4c-html0-dev libcmark-gfm-dev
  libssl-dev libcrypt-dev libstb-dev fonts-dejavu-core
  libboost1.81-dev zlib1g-dev libbrotli-dev libcurl4-openssl-dev libzip-dev
  sqlite3 curl chromium nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm fetches the icon font from the npm registry; any working npm will do.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The icon font of the page classes ("bx ..."), from the npm registry, into the
# static tree (git-ignored). Pinned version; the tarball's integrity is checked
# by npm against the registry's published hash.
# Its @font-face gets "font-display: swap", so text shows while the font loads.
BOXICONS_VERSION=2.1.4
BOXICONS_STAMP="$BOXICONS_VERSION font-display:swap"
dest="$(dirname "$0")/../static/vendor/boxicons"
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

# The browser driver of the end-to-end browser tests, from the npm registry,
# into the git-ignored build/browser. Pinned version; it never downloads a
# browser: the tests drive Debian's chromium.
PLAYWRIGHT_VERSION=1.65.1
pw="$(dirname "$0")/../build/browser"
if [ "$(node -p "require('$pw/node_modules/playwright-core/package.json').version" 2>/dev/null)" != "$PLAYWRIGHT_VERSION" ]; then
  echo "deps: installing playwright-core@$PLAYWRIGHT_VERSION from the npm registry"
  mkdir -p "$pw"
  [ -f "$pw/package.json" ] || echo '{"name":"tq-browser-tests","private":true}' > "$pw/package.json"
  (cd "$pw" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --silent --no-audit --no-fund \
     --save-exact "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null)
fi
