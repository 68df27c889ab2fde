// Compression levels measured on real answers: for each file given (a
// document page, a style sheet, a script), every gzip level and brotli
// quality with its speed (MB/s of input, one core) and the size it reaches.
// The levels the server uses per request (kGzipLevelDynamic,
// kBrotliQualityDynamic) are chosen from this table: past them, each step
// costs far more time than it saves bytes on a document page.
// Usage: compress_bench FILE...
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "core/http_compress.h"

namespace {

using Clock = std::chrono::steady_clock;

void Measure(const std::string& name, const std::string& data, tq::ContentCoding coding, int level) {
  // Enough rounds for about 0.2 s of work, at least 3.
  int rounds = 0;
  size_t out = 0;
  auto start = Clock::now();
  double seconds = 0;
  while (rounds < 3 || seconds < 0.2) {
    std::optional<std::string> packed = tq::CompressBytes(data, coding, level);
    out = packed ? packed->size() : 0;
    ++rounds;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rounds >= 2000) break;
  }
  double per_call_us = seconds / rounds * 1e6;
  double mbps = data.size() * rounds / seconds / 1e6;
  std::fprintf(stderr, "  %-28s %-6s %2d  %8.1f MB/s  %9.1f us/answer  %7zu bytes (%.1f%%)\n", name.c_str(),
               coding == tq::ContentCoding::kGzip ? "gzip" : "br", level, mbps, per_call_us, out,
               100.0 * static_cast<double>(out) / static_cast<double>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "Compression levels (server per request: gzip %d, brotli %d; kept files: gzip %d, brotli %d)\n",
               tq::kGzipLevelDynamic, tq::kBrotliQualityDynamic, tq::kGzipLevelStatic,
               tq::kBrotliQualityStatic);
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    std::string name = argv[i];
    name = name.substr(name.rfind('/') + 1) + " (" + std::to_string(data.size()) + " B)";
    for (int level = 1; level <= 9; ++level) Measure(name, data, tq::ContentCoding::kGzip, level);
    for (int q = 0; q <= 11; ++q) Measure(name, data, tq::ContentCoding::kBrotli, q);
  }
  return 0;
}
