// The language switcher of a page record: shown when switching is allowed and
// at least two packs are installed, one entry per pack with a link that shows
// the current page in that language. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"
#include "render/page_data.h"

namespace tq::render {

// Fills the switcher fields of `d` (nothing without a record; `req` may be null).
void AttachLangSwitcher(const Request* req, TemplateData* d);

// The request's path (escaped, PathEscape) and its query without the one-off
// status keys, with "lang" set to `code`, keys sorted; "/?lang=CODE" without
// a request.
std::string buildLangSwitchURL(const Request* req, std::string_view code);

}  // namespace tq::render
