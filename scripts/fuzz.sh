#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in build/fuzz and runs each for a bounded time (FUZZ_SECONDS,
# default 60, halved for the two HTTP input targets) on its seed corpus. A crash fails the run and leaves the input
# in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
# binutils' archiver, which clang brings along: the same tools on every machine,
# whether or not LLVM's own are installed. CMake keeps the archiver it found
# first, so a build folder made with another one is made anew.
ar=$(command -v ar)
ranlib=$(command -v ranlib)
if [ -d build/fuzz/CMakeFiles ] &&
   ! grep -qsF "set(CMAKE_AR \"$ar\")" build/fuzz/CMakeFiles/*/CMakeCXXCompiler.cmake; then
  rm -rf build/fuzz
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_AR="$ar" -DCMAKE_RANLIB="$ranlib" -DTQ_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "${JOBS:-$(nproc)}" >/dev/null

# target, seed folder, longest input, seconds
run_target() {
  local target=$1 seeds=$2 max_len=$3 secs=$4
  mkdir -p "build/fuzz/corpus_run_$target"
  echo "fuzz: $target for ${secs}s"
  (cd build/fuzz && "./$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -print_final_stats=1 "corpus_run_$target" "../../fuzz/$seeds" \
    >"$target.log" 2>&1) || { tail -n 40 "build/fuzz/$target.log"; exit 1; }
  grep -E '^(Done|stat::number_of_executed_units)' "build/fuzz/$target.log" | head -n 2
}

run_target markdown_fuzz corpus 65536 "$seconds"
run_target page_sanitizer_fuzz corpus_page_sanitizer 40000 "$seconds"
run_target multipart_fuzz corpus_multipart 65536 $((seconds / 2))
run_target http_request_fuzz corpus_http 65536 $((seconds / 2))
