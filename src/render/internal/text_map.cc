/*
 * Parses a flat JSON object of text values by watching the parser's event callback, tracking
 * nesting depth and the current top-level key. The first offending key is kept in bad_key, so
 * errors name it. Example: {"a":"x","a":"y"} gives a→"y", while {"a":{"b":1}} fails with the error
 * naming "a".
 */
#include "render/internal/text_map.h"

#include <nlohmann/json.hpp>

#include "core/strutil.h"

namespace tq::render::internal {

Result<TextMap> ParseTextMap(std::string_view data) {
  TextMap out;
  bool object_seen = false;
  std::string bad_key;
  // The callback sees each key and value in document order, so a repeated key
  // keeps its last text; nothing but the flat form is accepted.
  int depth = 0;
  std::string key;
  auto cb = [&](int d, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    using E = nlohmann::json::parse_event_t;
    (void)d;
    switch (ev) {
      case E::object_start:
        ++depth;
        if (depth == 1) object_seen = true;
        // Depth is already raised here, so depth > 1 means a nested object, and key still holds
        // the enclosing top-level key.
        if (depth > 1 && bad_key.empty()) bad_key = key;
        return true;
      case E::object_end:
        --depth;
        return true;
      case E::array_start:
        if (depth == 1 && bad_key.empty()) bad_key = key;
        ++depth;
        return true;
      case E::array_end:
        --depth;
        return true;
      case E::key:
        if (depth == 1) key = v.get<std::string>();
        return true;
      case E::value:
        if (depth == 1) {
          if (v.is_string()) {
            out[key] = v.get<std::string>();
          } else if (bad_key.empty()) {
            bad_key = key;
          }
        } else if (depth == 0 && !object_seen && bad_key.empty()) {
          // Marker for a top-level scalar, which is reported as "not a JSON object".
          bad_key = "\x01";
        }
        return true;
    }
    return true;
  };
  // With exceptions disabled, malformed input comes back as a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(data.begin(), data.end(), cb, false);
  if (parsed.is_discarded()) return InvalidArgument("invalid JSON");
  if (!object_seen || bad_key == "\x01") return InvalidArgument("not a JSON object");
  if (!bad_key.empty()) return InvalidArgument("value of " + QuoteText(bad_key) + " is not a text");
  return out;
}

}  // namespace tq::render::internal
