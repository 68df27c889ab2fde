/*
 * Masks personal values for display by keeping a few leading and trailing code points of a trimmed
 * text and putting "***" between them. KeepEnds does the cutting. Each per-kind mask (text,
 * username, e-mail, IP, URL) chooses how many points to keep and which parts stay readable, such
 * as a domain suffix or the outer IPv4 octets. MaskHost and MaskDisplayURL pass work on to MaskIP
 * and KeepEnds. PrivacyHTML picks a mask by the lowercased kind and escapes both the masked and
 * the full value into one pair of spans.
 */
#include "render/privacy.h"

#include <vector>

#include "core/strutil.h"
#include "core/utf8.h"

namespace tq::render {

namespace {

// Code points of a text, each as its UTF-8 bytes (an invalid byte as U+FFFD).
std::vector<std::string> Runes(std::string_view s) {
  // Each code point is decoded and then re-encoded, so an invalid byte comes out as the
  // replacement character's bytes rather than the raw byte.
  std::vector<std::string> out;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    std::string r;
    utf8::AppendRune(r, d.rune);
    out.push_back(std::move(r));
    s.remove_prefix(d.size);
  }
  return out;
}

// Keeps the first a and last b code points around "***" when the text is longer than a+b.
// Otherwise a one-point text becomes "*" and a longer one becomes its first point plus "***". E.g.
// "alice" with (2,1) gives "al***e", and "ab" with (2,1) gives "a***".
std::string KeepEnds(std::string_view text, int a, int b) {
  // Negative counts act as zero, so the size_t casts below never wrap.
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  std::vector<std::string> r = Runes(TrimSpace(text));
  const size_t n = r.size();
  if (n == 0) return "";
  if (n > static_cast<size_t>(a) + static_cast<size_t>(b)) {
    std::string out;
    for (int i = 0; i < a; ++i) out += r[i];
    out += "***";
    // Because n > a+b, n-b lies past the first a points, so the two kept ends never overlap.
    for (size_t i = n - b; i < n; ++i) out += r[i];
    return out;
  }
  if (n == 1) return "*";
  return r[0] + "***";
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bracketed IPv6 host is hidden whole, and a four-part all-digit host goes to MaskIP. Otherwise
// each label but the last keeps its first two points, e.g. "mail.example.com" gives
// "ma***.ex***.com" and "localhost" gives "lo***".
std::string MaskHost(std::string_view host) {
  if (host.empty()) return "***";
  if (host.front() == '[' && host.back() == ']' && host.size() >= 2) return "[***]";
  std::vector<std::string> labels = Split(host, '.');
  if (labels.size() == 4 && IsDigits(labels[0]) && IsDigits(labels[1]) && IsDigits(labels[2]) &&
      IsDigits(labels[3])) {
    return MaskIP(host);
  }
  if (labels.size() == 1) return KeepEnds(host, 2, 0);
  std::string out;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    out += KeepEnds(labels[i], 2, 0);
    out += '.';
  }
  out += labels.back();
  return out;
}

}  // namespace

// How many points are kept grows with length. Under 2 gives "*"; 2 points keep one in front ("ab"
// gives "a***"); 3 to 4 keep one at each end ("bob" gives "b***b"); 5 or more keep two in front
// and one behind ("alice" gives "al***e").
std::string MaskText(std::string_view s) {
  std::string_view t = TrimSpace(s);
  size_t n = Runes(t).size();
  if (n < 2) return "*";
  if (n == 2) return KeepEnds(t, 1, 0);
  if (n <= 4) return KeepEnds(t, 1, 1);
  return KeepEnds(t, 2, 1);
}

// Unlike MaskText, a blank name gives "" rather than "*".
std::string MaskUsername(std::string_view s) {
  if (TrimSpace(s).empty()) return "";
  return MaskText(TrimSpace(s));
}

std::string MaskEmail(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return "";
  size_t at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at == t.size() - 1) return MaskText(t);
  std::string out = KeepEnds(t.substr(0, at), 2, 0) + "@";
  std::string_view domain = TrimSpace(t.substr(at + 1));
  if (domain.empty()) return out + "***";
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos) return out + KeepEnds(domain, 1, 0);
  return out + KeepEnds(domain.substr(0, dot), 2, 0) + "." + std::string(domain.substr(dot + 1));
}

std::string MaskIP(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return "";
  if (t.find(':') != std::string_view::npos && t.find('.') == std::string_view::npos) {
    std::vector<std::string> parts = Split(t, ':');
    std::string out;
    for (size_t i = 0; i < 2 && i < parts.size(); ++i) out += parts[i] + ":";
    return out + "****";
  }
  std::vector<std::string> parts = Split(t, '.');
  if (parts.size() == 4) return parts[0] + ".***.***." + parts[3];
  return MaskText(t);
}

std::string MaskDisplayURL(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return "";
  std::string scheme;
  bool has_scheme = false;
  std::string_view rest = t;
  size_t sep = t.find("://");
  if (sep != std::string_view::npos) {
    scheme = AsciiLower(t.substr(0, sep));
    has_scheme = true;
    rest = t.substr(sep + 3);
  }
  size_t slash = rest.find('/');
  std::string_view host_part = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  size_t cut = host_part.find_first_of("?#");
  if (cut != std::string_view::npos) host_part = host_part.substr(0, cut);
  // A value with no host, such as "/path" or "?q", falls back to text masking.
  if (TrimSpace(host_part).empty()) return MaskText(t);
  std::string_view host = host_part;
  std::string_view port;
  // The port is split off after "]" for a bracketed host, or after the last colon when there are
  // no brackets. A bracketed host without a port keeps its inner colons as part of the host.
  size_t bracket = host_part.find(']');
  if (bracket != std::string_view::npos && bracket + 1 < host_part.size() &&
      host_part[bracket + 1] == ':') {
    host = host_part.substr(0, bracket + 1);
    port = host_part.substr(bracket + 1);
  } else if (host_part.find(':') != std::string_view::npos && bracket == std::string_view::npos) {
    size_t colon = host_part.rfind(':');
    host = host_part.substr(0, colon);
    port = host_part.substr(colon);
  }
  std::string out = MaskHost(host) + std::string(port);
  if (has_scheme) out = scheme + "://" + out;
  bool has_path = slash != std::string_view::npos && slash + 1 < rest.size();
  if (has_path || rest.find_first_of("?#") != std::string_view::npos) out += "/***";
  return out;
}

// An empty kind counts as text. The kind is escaped into both the class suffix and the data
// attribute, so an unknown kind still renders and is masked as text.
std::string PrivacyHTML(std::string_view kind_in, std::string_view value_in) {
  std::string_view value = TrimSpace(value_in);
  if (value.empty()) return "";
  std::string kind = AsciiLower(TrimSpace(kind_in));
  if (kind.empty()) kind = "text";
  std::string masked;
  if (kind == "ip") {
    masked = MaskIP(value);
  } else if (kind == "url") {
    masked = MaskDisplayURL(value);
  } else if (kind == "email") {
    masked = MaskEmail(value);
  } else if (kind == "username") {
    masked = MaskUsername(value);
  } else {
    masked = MaskText(value);
  }
  std::string k = HTMLEscape(kind);
  return "<span class=\"tq-privacy tq-privacy--" + k + "\" data-privacy-kind=\"" + k +
         "\" tabindex=\"0\" title=\"悬停显示完整\"><span class=\"tq-privacy__mask\">" +
         HTMLEscape(masked) + "</span><span class=\"tq-privacy__full\">" + HTMLEscape(value) +
         "</span></span>";
}

}  // namespace tq::render
