// URL helpers in the standard web forms: query escaping as HTML forms do it
// ("+" for a blank, upper-case %XX, keys sorted on encoding), query parsing,
// path escaping, and a small absolute-URL splitter. Pure; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Escapes a text for a query key or value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// Escapes a text for a URL path: "/" and the unreserved and sub-delimiter
// characters stay, every other byte becomes "%XX".
std::string PathEscape(std::string_view s);

// Undoes percent-encoding; with `plus_is_space` a "+" becomes a blank.
// Returns nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// Parses "a=1&b=2" (pairs that fail to unescape are skipped).
QueryValues ParseQuery(std::string_view raw);

// Encodes values as "a=1&b=2", keys in ascending byte order, each key's values
// in their order.
std::string EncodeQuery(const QueryValues& values);

// An absolute URL split into its parts. Parse succeeds only for
// "scheme://host[/path][?query][#fragment]" with a non-empty scheme and host.
struct URLParts {
  std::string scheme;
  std::string host;  // with user info and port, as written
  std::string path;  // as written (escaped form)
  std::string raw_query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  std::string String() const;
};
std::optional<URLParts> ParseAbsoluteURL(std::string_view url);

}  // namespace tq
