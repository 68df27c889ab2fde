// The handler of "/language/": serves the SVG flag images that lie directly in
// an installed language pack; everything else below the language folder is
// refused. Safe from any thread.
#pragma once

#include "core/http.h"

namespace tq::render {

void ServeLanguagePackAsset(const Request& req, Response& res);

}  // namespace tq::render
