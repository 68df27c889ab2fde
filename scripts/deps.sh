#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need,
# only those missing. Runs unattended (no prompts) as root, or through sudo.
set -euo pipefail

PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config make
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev libgtest-dev
  libsqlite3-dev libmariadb-dev mariadb-server libre2-dev
  wrk nginx-light libmd4c-html0-dev libcmark-gfm-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
