#!/usr/bin/env bash
# Checks that the build, the scripts and the tests use only what a fresh
# Debian 12 machine gets from scripts/deps.sh: every file the build read (the
# system headers in the compiler's dependency records, the CMake modules and
# package configurations, the pkg-config files, the libraries it links and
# those its programs load) and every program the scripts and tests start must
# belong, by dpkg -S, to an allowed package. A package is allowed when
#   - scripts/deps.sh installs it (its "test" set, which holds the "run" set),
#   - or it is the base system: an installed package marked Essential or of
#     Priority "required", which every Debian installation has,
#   - or one of those depends on it (Depends and Pre-Depends, recursively,
#     alternatives and virtual packages through what is installed).
# A file that dpkg knows under its other merged-/usr name (/bin and /usr/bin,
# /lib and /usr/lib, /sbin and /usr/sbin) or through its symbolic links
# counts as that file. Every offender is printed with its file and package,
# and the check fails.
#
# Usage:
#   scripts/check-packages.sh BUILD_DIR...   the files of these builds (and of
#                                            build/fuzz when it exists) and the
#                                            programs of PROGRAMS below
#   scripts/check-packages.sh [--packages LIST] [--files LIST] [--programs LIST]
#                                            only the paths and program names in
#                                            the given files (one a line),
#                                            against the package names in LIST
#                                            (default: deps.sh --list test)
#   scripts/check-packages.sh --self-test    shows that offenders are caught
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS_SCRIPT="$ROOT/scripts/deps.sh"

# Every program that the Makefile, the scripts, the tests and the benchmarks
# start, by name (and the server's shell for its restart). Keep it whole: a
# new program in a script belongs here.
PROGRAMS=(
  # the build: Makefile, CMake, scripts/fuzz.sh
  make cmake ctest ninja pkg-config c++ clang++ ar ranlib nproc
  # scripts/deps.sh
  dpkg-query apt-get node npm tar mktemp cp env
  # scripts/mariadb-test.sh
  mariadbd mariadb-install-db mariadb-admin mariadb setsid cksum seq chown
  # scripts/site-fixture.sh, bench/run.sh, bench/site_bench.sh, bench/lib.sh
  sqlite3 sed ln nginx wrk curl shuf awk
  # the tests (browser, tests/scripts); the shell of the scripts and of the
  # server's restart
  chromium perl bash sh
  # this script, and the base tools of all of them
  dpkg ldd xargs sort readlink find grep stat tail comm
)
# Not as root, scripts/deps.sh installs through sudo (and says so when it is
# missing and something is to be installed).
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then PROGRAMS+=(sudo); fi

log() { echo "check-packages: $*" >&2; }

# ---- What the build read ----

# The paths outside the source tree and the build folder, one a line.
outside() { # build_dir
  local src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt")
  awk -v root="$ROOT/" -v src="${src:-$ROOT}/" -v build="$1/" \
    '/^\// && index($0, root) != 1 && index($0, src) != 1 && index($0, build) != 1'
}

# The files of one build folder: headers from the compiler's dependency
# records, the inputs of build.ninja (CMake modules, package configurations,
# libraries given by path), -l libraries, the tools of the build commands,
# pkg-config files of the modules looked up (and the modules they require),
# and the libraries that the built programs load.
build_files() { # build_dir
  local dir=$1 ninja cxx
  [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ] || {
    log "$dir holds no configured build (build.ninja, CMakeCache.txt)"; return 1; }
  ninja=$(sed -n 's/^CMAKE_MAKE_PROGRAM:FILEPATH=//p' "$dir/CMakeCache.txt")
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$dir/CMakeCache.txt")
  local headers
  headers=$("${ninja:-ninja}" -C "$dir" -t deps 2>/dev/null | awk '/^ / { print $1 }' | outside "$dir" | sort -u)
  [ -n "$headers" ] || { log "$dir has no dependency records: build it first"; return 1; }
  printf '%s\n' "$headers"

  # build.ninja escapes blanks and colons with "$".
  grep -E '^build |^  LINK_LIBRARIES = ' "$dir/build.ninja" | tr ' ' '\n' | sed 's/\$//g' |
    outside "$dir" | sort -u
  grep -E '^  LINK_LIBRARIES = ' "$dir/build.ninja" | tr ' ' '\n' | sed -n 's/^-l//p' | sort -u |
    while read -r lib; do
      "${cxx:-c++}" -print-file-name="lib$lib.so" 2>/dev/null | grep '^/' || echo "-l$lib"
    done

  # The tools the build's commands run (compiler, archiver, ninja, cmake).
  grep -hE '^ *command = ' "$dir/CMakeFiles/rules.ninja" "$dir/build.ninja" 2>/dev/null |
    tr ' ' '\n' | grep '^/' | while read -r f; do [ -f "$f" ] && echo "$f"; done | outside "$dir" | sort -u

  local modules todo m req
  todo=$(sed -n 's/^__pkg_config_arguments_[A-Za-z0-9_]*:INTERNAL=//p' "$dir/CMakeCache.txt" |
    tr ';' '\n' | grep -vxE 'REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH' |
    sed 's/[<>=].*//' | sort -u)
  modules=""
  while [ -n "$todo" ]; do
    m=$(head -n1 <<<"$todo"); todo=$(tail -n +2 <<<"$todo")
    grep -qxF "$m" <<<"$modules" && continue
    modules+="$m"$'\n'
    pkg-config --exists "$m" 2>/dev/null || continue
    pkg-config --path "$m"
    req=$(pkg-config --print-requires --print-requires-private "$m" 2>/dev/null | awk '{ print $1 }')
    [ -z "$req" ] || todo+=$'\n'"$req"
    todo=$(grep -v '^$' <<<"$todo" || true)
  done

  local f magic
  while IFS= read -r -d '' f; do
    magic=$(head -c 4 "$f" | tr -d '\0')
    [ "$magic" = $'\x7fELF' ] || continue
    ldd "$f" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'
  done < <(find "$dir" -maxdepth 2 -type f -perm -u+x -print0)
}

# ---- Packages ----

# The allowed packages, one a line: the given names, the base system and
# everything they depend on, through what is installed; "?NAME" for a given
# name that is neither installed nor provided by an installed package.
allowed_packages() { # file with package names
  dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
    awk -F'\t' -v wanted="$1" '
      function name(s) { gsub(/\(.*\)/, "", s); sub(/:.*/, "", s); gsub(/[ \t]/, "", s); return s }
      # Adds a name to the queue: the installed package itself, or those that provide it.
      function want(s,   n, i, p) {
        s = name(s)
        if (s == "") return
        if (s in inst) { if (!(s in seen)) { seen[s] = 1; queue[++tail] = s } return }
        n = split(prov[s], p, " ")
        for (i = 1; i <= n; i++) if (!(p[i] in seen)) { seen[p[i]] = 1; queue[++tail] = p[i] }
      }
      $1 ~ /^ii/ {
        inst[$2] = 1
        deps[$2] = deps[$2] ", " $6
        if ($3 == "yes" || $4 == "required") base[$2] = 1
        n = split($5, v, ",")
        for (i = 1; i <= n; i++) { p = name(v[i]); if (p != "") prov[p] = prov[p] " " $2 }
      }
      END {
        while ((getline line < wanted) > 0) {
          if (!(name(line) in inst) && !(name(line) in prov)) print "?" name(line)
          want(line)
        }
        for (b in base) want(b)
        for (head = 1; head <= tail; head++) {
          n = split(deps[queue[head]], d, ",")
          for (i = 1; i <= n; i++) { m = split(d[i], alt, "|"); for (j = 1; j <= m; j++) want(alt[j]) }
        }
        for (p in seen) print p
      }' | sort -u
}

# The other names under which dpkg may know a path.
aliases() { # path
  local p=$1 r
  case "$p" in
    /usr/bin/* | /usr/sbin/* | /usr/lib/* | /usr/lib32/* | /usr/lib64/* | /usr/libx32/*) echo "${p#/usr}" ;;
    /bin/* | /sbin/* | /lib/* | /lib32/* | /lib64/* | /libx32/*) echo "/usr$p" ;;
  esac
  r=$(readlink -f "$p" 2>/dev/null || true)
  if [ -n "$r" ] && [ "$r" != "$p" ]; then
    echo "$r"
    case "$r" in
      /usr/*) echo "${r#/usr}" ;;
      *) echo "/usr$r" ;;
    esac
  fi
}

# "path<TAB>pkg pkg ..." for each of the given paths that dpkg knows.
owners() { # file with paths
  [ -s "$1" ] || return 0
  xargs -d '\n' dpkg-query -S <"$1" 2>/dev/null |
    awk '!/^diversion by / { i = index($0, ": /"); if (i == 0) next
         pk = substr($0, 1, i - 1); gsub(/:[a-z0-9]+/, "", pk); gsub(/,/, "", pk)
         print substr($0, i + 2) "\t" pk }' || true
}

# ---- The check ----

# Checks the paths (file 1) and program names (file 2) against the allowed
# packages of the names in file 3; prints each offender; fails when there is one.
check() { # paths programs packages
  local work; work=$(mktemp -d)
  local allowed="$work/allowed" all="$work/all" known="$work/known"
  allowed_packages "$3" >"$work/resolved"
  grep -v '^?' "$work/resolved" >"$allowed" || true
  local missing_listed
  missing_listed=$(sed -n 's/^?//p' "$work/resolved" | tr '\n' ' ')
  [ -z "$missing_listed" ] || log "note: listed but not installed: $missing_listed"

  # Programs become paths; the path maps back to the name for the messages.
  : >"$work/programs"
  local prog path bad=0
  while read -r prog; do
    [ -n "$prog" ] || continue
    path=$(command -v "$prog" 2>/dev/null || true)
    if [ -z "$path" ] || [ "${path:0:1}" != / ]; then
      path=""
      for d in /usr/sbin /sbin /usr/local/sbin /usr/local/bin; do
        [ -x "$d/$prog" ] && { path="$d/$prog"; break; }
      done
    fi
    if [ -z "$path" ]; then
      echo "OFFENDER program $prog: not found (install its package through scripts/deps.sh)"
      bad=$((bad + 1)); continue
    fi
    printf '%s\t%s\n' "$path" "$prog" >>"$work/programs"
  done <"$2"

  { grep -v '^$' "$1" || true; cut -f1 "$work/programs"; } | sort -u >"$all"
  owners "$all" >"$known"
  # Unknown paths: their merged-/usr names and link targets.
  cut -f1 "$known" | sort -u | comm -23 "$all" - >"$work/unknown"
  : >"$work/alias"
  while read -r p; do
    aliases "$p" | while read -r a; do printf '%s\t%s\n' "$a" "$p"; done
  done <"$work/unknown" >"$work/alias"
  cut -f1 "$work/alias" | sort -u >"$work/alias-paths"
  owners "$work/alias-paths" >"$work/alias-known"
  # path -> owners, through the aliases.
  awk -F'\t' 'FNR == NR { own[$1] = own[$1] " " $2; next } ($1 in own) { print $2 "\t" own[$1] }' \
    "$work/alias-known" "$work/alias" >>"$known"

  local result
  result=$(awk -F'\t' -v allowed="$allowed" -v programs="$work/programs" -v all="$all" '
    BEGIN {
      while ((getline l < allowed) > 0) ok[l] = 1
      while ((getline l < programs) > 0) { split(l, f, "\t"); prog[f[1]] = f[2] }
    }
    { own[$1] = own[$1] " " $2 }
    END {
      while ((getline p < all) > 0) {
        what = (p in prog) ? "program " prog[p] " (" p ")" : p
        if (!(p in own)) { print "OFFENDER " what ": belongs to no Debian package"; continue }
        n = split(own[p], pk, " "); good = 0; names = ""
        for (i = 1; i <= n; i++) { if (pk[i] in ok) good = 1; if (index(" " names " ", " " pk[i] " ") == 0) names = names (names == "" ? "" : ", ") pk[i] }
        if (!good) print "OFFENDER " what ": package " names " is neither installed by scripts/deps.sh nor a dependency of its packages or of the base system"
      }
    }' "$known")
  rm -rf "$work"
  [ -z "$result" ] || echo "$result"
  bad=$((bad + $(grep -c '^OFFENDER' <<<"$result" || true)))
  local nfiles nprogs
  nfiles=$(grep -vc '^$' "$1" || true)
  nprogs=$(grep -vc '^$' "$2" || true)
  if [ "$bad" -gt 0 ]; then
    log "$bad offender(s) among $nfiles files and $nprogs programs: add the package to scripts/deps.sh"
    return 1
  fi
  log "ok: $nfiles files and $nprogs programs, all from packages of scripts/deps.sh, their dependencies and the base system"
}

# ---- Self-test ----

self_test() {
  local t; t=$(mktemp -d)
  trap 'rm -rf "$t"' RETURN
  command -v dpkg-query >/dev/null || { log "self-test: dpkg-query is missing"; return 1; }
  dpkg-query -W -f='${db:Status-Abbrev}' libmd4c-dev 2>/dev/null | grep -q '^ii' || {
    log "self-test: needs libmd4c-dev installed (bash scripts/deps.sh test)"; return 1; }
  bash "$DEPS_SCRIPT" --list test >"$t/packages"
  # The list without libmd4c-dev: its header must be caught, although it is
  # installed, and a file of no package too; the base system, a package of
  # the list's dependencies and a merged-/usr name pass.
  grep -vx libmd4c-dev "$t/packages" >"$t/packages-less"
  echo "/* stray */" >"$t/stray.h"
  printf '%s\n' /usr/include/stdio.h /usr/bin/bash /usr/include/md4c.h "$t/stray.h" >"$t/files"
  printf '%s\n' sh tq-no-such-program >"$t/programs"
  local out rc=0 fail=0
  out=$(check "$t/files" "$t/programs" "$t/packages-less" 2>/dev/null) || rc=$?
  expect() { # description condition
    if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
  }
  expect "the check fails on offenders" '[ "$rc" -ne 0 ]'
  expect "a header of a package missing from the list is caught with its package" \
    'grep -q "^OFFENDER /usr/include/md4c.h: package libmd4c-dev " <<<"$out"'
  expect "a file of no package is caught" \
    'grep -q "^OFFENDER $t/stray.h: belongs to no Debian package" <<<"$out"'
  expect "a missing program is caught" \
    'grep -q "^OFFENDER program tq-no-such-program: not found" <<<"$out"'
  expect "exactly these three offenders" '[ "$(grep -c "^OFFENDER" <<<"$out")" -eq 3 ]'
  printf '%s\n' /usr/include/stdio.h /usr/bin/bash /usr/include/md4c.h >"$t/files"
  echo sh >"$t/programs"
  rc=0; out=$(check "$t/files" "$t/programs" "$t/packages" 2>/dev/null) || rc=$?
  expect "the whole list passes the base system, its dependencies and merged-/usr names" \
    '[ "$rc" -eq 0 ] && [ -z "$out" ]'
  [ "$fail" -eq 0 ] && echo "package check self-test: all passed"
  return "$fail"
}

# ---- Arguments ----

packages_file="" files_file="" programs_file="" builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --self-test) self_test; exit $? ;;
    --packages) packages_file=$2; shift 2 ;;
    --files) files_file=$2; shift 2 ;;
    --programs) programs_file=$2; shift 2 ;;
    -*) echo "usage: $0 BUILD_DIR... | [--packages F] [--files F] [--programs F] | --self-test" >&2; exit 2 ;;
    *) builds+=("$(cd "$1" && pwd)"); shift ;;
  esac
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "$packages_file" ]; then cp "$packages_file" "$tmp/packages"; else bash "$DEPS_SCRIPT" --list test >"$tmp/packages"; fi
: >"$tmp/files"
: >"$tmp/programs"
if [ ${#builds[@]} -gt 0 ]; then
  fuzz="$ROOT/build/fuzz"
  if [ -f "$fuzz/build.ninja" ] && [[ " ${builds[*]} " != *" $fuzz "* ]]; then builds+=("$fuzz"); fi
  for b in "${builds[@]}"; do build_files "$b" >>"$tmp/files"; done
  printf '%s\n' "${PROGRAMS[@]}" >"$tmp/programs"
fi
[ -z "$files_file" ] || cat "$files_file" >>"$tmp/files"
[ -z "$programs_file" ] || cat "$programs_file" >>"$tmp/programs"
sort -u -o "$tmp/files" "$tmp/files"
check "$tmp/files" "$tmp/programs" "$tmp/packages"
