// libFuzzer target: any bytes from a client parse without a crash, and the
// requests read from them (method, target, headers, body, or the refusal)
// do not depend on how the bytes arrive: all at once or in pieces of a size
// taken from the first byte. A difference would let two readers of one
// connection see different requests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/internal/http_request_parser.h"

namespace {

using tq::http_internal::HeadScanner;
using tq::http_internal::RequestLimits;
using tq::http_internal::RequestParser;

// Reads pipelined requests the way a connection does, `piece` bytes at a
// time, and describes them as one text.
std::string Read(std::string_view input, size_t piece) {
  RequestLimits limits;
  limits.max_head_bytes = 2048;
  limits.max_header_fields = 16;
  limits.max_request_line = 512;
  std::string out;
  std::string buf;
  size_t fed = 0;
  auto more = [&] {
    if (fed >= input.size()) return false;
    buf.append(input.substr(fed, piece));
    fed += piece;
    return true;
  };
  for (int requests = 0; requests < 8; ++requests) {
    HeadScanner scanner(limits);
    HeadScanner::State st;
    while ((st = scanner.Scan(buf)) == HeadScanner::State::kNeedMore) {
      if (!more()) return out + "eof";
    }
    if (st == HeadScanner::State::kRefused) return out + "refused " + std::to_string(scanner.status());
    tq::Request req;
    RequestParser parser(&req, limits);
    int status = parser.ParseHead(std::string_view(buf).substr(scanner.skip(), scanner.head_size()));
    buf.erase(0, scanner.skip() + scanner.head_size());
    if (status != 0) return out + "refused " + std::to_string(status);
    while (!parser.body_done()) {
      if (buf.empty() && !more()) return out + "eof in body";
      size_t n = parser.FeedBody(buf, 4096, &status);
      buf.erase(0, n);
      if (status != 0) return out + "refused " + std::to_string(status);
      if (!parser.body_done() && !more()) return out + "eof in body";
    }
    out += req.method + " " + req.target + " " + req.path + "\n";
    for (const auto& [k, v] : req.headers) out += k + ": " + v + "\n";
    out += std::to_string(req.body.size()) + ":" + req.body + "\n";
    if (!parser.keep_alive()) return out + "close";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 13;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Read(input, input.size() + 1) != Read(input, piece)) std::abort();
  return 0;
}
