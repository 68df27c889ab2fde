// libFuzzer target: any byte sequence renders without a crash, and every "<"
// of the output starts one of the renderer's own tags or comments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks a base path, so relative links are exercised too.
  std::string_view base = size > 0 && (data[0] & 1) ? "guide/sub" : "";
  std::string html = tq::engine::RenderMarkdown(text, base);
  for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    char next = i + 1 < html.size() ? html[i + 1] : '\0';
    bool tag = (next >= 'a' && next <= 'z') || next == '/' || next == '!';
    if (!tag) std::abort();
  }
  return 0;
}
