#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in build/fuzz and runs each for a bounded time (FUZZ_SECONDS,
# default 60) on its seed corpus. A crash fails the run and leaves the input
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
cmake --build build/fuzz --target markdown_fuzz -j "${JOBS:-$(nproc)}" >/dev/null
mkdir -p build/fuzz/corpus
echo "fuzz: markdown_fuzz for ${seconds}s"
(cd build/fuzz && ./markdown_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 corpus ../../fuzz/corpus >fuzz.log 2>&1) || {
  tail -n 40 build/fuzz/fuzz.log; exit 1; }
grep -E '^(Done|stat::number_of_executed_units)' build/fuzz/fuzz.log | head -n 2

# The page-body sanitiser, on its own seeds.
cmake --build build/fuzz --target page_sanitizer_fuzz -j "${JOBS:-$(nproc)}" >/dev/null
mkdir -p build/fuzz/corpus_page_sanitizer
echo "fuzz: page_sanitizer_fuzz for ${seconds}s"
(cd build/fuzz && ./page_sanitizer_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=40000 -print_final_stats=1 corpus_page_sanitizer ../../fuzz/corpus_page_sanitizer \
  >fuzz_page_sanitizer.log 2>&1) || { tail -n 40 build/fuzz/fuzz_page_sanitizer.log; exit 1; }
grep -E '^(Done|stat::number_of_executed_units)' build/fuzz/fuzz_page_sanitizer.log | head -n 2
