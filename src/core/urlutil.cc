/*
 * Percent-encoding and decoding in query and path variants, query-string parsing and encoding over
 * a sorted map, and a hand-written splitter for absolute URLs. Escaping always writes upper-case
 * hex through AppendPct, while Unescape accepts either case, so encoded text round-trips through
 * ParseQuery and EncodeQuery.
 */
#include "core/urlutil.h"

#include <cctype>

namespace tq {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Letters, digits and "-_.~" pass unescaped in both escapers.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendPct(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

}  // namespace

// "a b&c" becomes "a+b%26c"; each byte of a multi-byte rune is escaped separately, so "é" becomes
// "%C3%A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPct(out, c);
    }
  }
  return out;
}

// Unlike QueryEscape, a blank becomes "%20" and "+" stays, so "a b+c" becomes "a%20b+c".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c) || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' ||
        c == ':' || c == ';' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPct(out, c);
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two bytes must follow the "%": a "%4" at the end or a "%zz" rejects the whole text rather
      // than copying it through.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexVal(s[i + 1]);
      int lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pairs from "&&" or a leading or trailing "&" are ignored; a pair without "=" gives the
    // key an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(k, true);
    auto val = Unescape(v, true);
    if (!key || !val) continue;
    // Repeated keys collect their values in order, so "a=1&a=2" gives a: ["1", "2"].
    values[*key].push_back(*val);
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    std::string ek = QueryEscape(k);
    // A key whose value list is empty writes nothing.
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::optional<URLParts> ParseAbsoluteURL(std::string_view url) {
  URLParts u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme.assign(scheme);
  std::string_view rest = url.substr(colon + 3);
  // The fragment is split off first, so a "?" inside it stays in the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment.assign(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  // The host is everything before the first "/"; without a "/" the path stays empty.
  u.host.assign(rest.substr(0, slash));
  if (slash != std::string_view::npos) u.path.assign(rest.substr(slash));
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::string URLParts::String() const {
  std::string out = scheme + "://" + host + path;
  if (has_query || !raw_query.empty()) {
    out += "?";
    out += raw_query;
  }
  if (has_fragment) {
    out += "#";
    out += fragment;
  }
  return out;
}

}  // namespace tq
