// libFuzzer target: any body parses without a crash, and the parts found do
// not depend on how the body is cut into pieces (one piece, or pieces of a
// size taken from the first byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/multipart.h"

namespace {

// The parse as one text: each part's name, file name, type and bytes, then
// the outcome.
std::string Parse(std::string_view body, size_t piece) {
  tq::MultipartLimits limits;
  limits.max_parts = 16;
  limits.max_part_header_bytes = 512;
  limits.max_part_bytes = 4096;
  limits.max_total_bytes = 8192;
  std::string out;
  tq::MultipartParser::Callbacks cb;
  cb.on_part_begin = [&out](const tq::MultipartPart& p) {
    out += "[" + p.name + "|" + p.filename + "|" + p.content_type + "]";
    return tq::Status::OK();
  };
  cb.on_part_data = [&out](std::string_view bytes) {
    out.append(bytes);
    return tq::Status::OK();
  };
  cb.on_part_end = [&out] {
    out += "<end>";
    return tq::Status::OK();
  };
  tq::MultipartParser parser("b0undary", limits, std::move(cb));
  tq::Status s;
  for (size_t at = 0; at < body.size() && s.ok(); at += piece) s = parser.Feed(body.substr(at, piece));
  if (s.ok()) s = parser.Finish();
  // Where an error cuts the parse depends on the pieces; only the outcome counts then.
  return s.ok() ? out + "ok" : "error " + s.message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 17;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Parse(body, body.size() + 1) != Parse(body, piece)) std::abort();
  (void)tq::MultipartBoundary(body);
  return 0;
}
