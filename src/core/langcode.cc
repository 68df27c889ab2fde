/*
 * Turns free-form language codes into one lowercase normal form, then into the casing used by HTML
 * lang attributes.
 */
#include "core/langcode.h"

#include <vector>

#include "core/strutil.h"

namespace tq {

std::string NormalizeLanguageCode(std::string_view code) {
  std::string c = AsciiLower(TrimSpace(code));
  for (char& ch : c) {
    if (ch == '_') ch = '-';
  }
  // An empty or all-space code becomes "zh-cn" along with the Chinese aliases.
  if (c.empty() || c == "cn" || c == "zh" || c == "zh-cn" || c == "zh-hans") return "zh-cn";
  if (c == "en-gb" || c == "en-us") return "en";
  return c;
}

std::string HTMLLangAttr(std::string_view code) {
  std::string c = NormalizeLanguageCode(code);
  if (c == "en") return "en";
  if (c == "zh-cn") return "zh-CN";
  std::vector<std::string> parts = Split(c, '-');
  // Only a code with exactly two parts gets its region upper-cased: "pt-br" becomes "pt-BR". A
  // code such as "zh-hant-tw" stays lowercase.
  if (parts.size() == 2) {
    std::string region = parts[1];
    for (char& ch : region) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return parts[0] + "-" + region;
  }
  return c;
}

}  // namespace tq
