// Flat JSON text maps (an object whose values are all texts), the format of
// language packs and install bundles. Pure; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/status.h"

namespace tq::render::internal {

using TextMap = std::map<std::string, std::string, std::less<>>;

// Parses `data`. Errors: "invalid JSON", "not a JSON object",
// "value of KEY is not a text". A key given twice keeps its last text.
Result<TextMap> ParseTextMap(std::string_view data);

}  // namespace tq::render::internal
