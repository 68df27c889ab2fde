// Language codes: the one normalisation rule (trimmed, lower case, "_" to "-";
// cn/zh/zh-cn/zh-hans and "" become "zh-cn"; en-gb/en-us become "en") and the
// HTML "lang" attribute form. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tq {

std::string NormalizeLanguageCode(std::string_view code);

// "en" -> "en", "zh-cn" -> "zh-CN", "pt-br" -> "pt-BR"; other codes stay in
// normal form ("fr", "zh-hant-tw").
std::string HTMLLangAttr(std::string_view code);

}  // namespace tq
