/*
 * Turns client addresses into place records and one-line labels. InitIPGeo or PublishIPGeoService
 * swaps a shared region service in, and lookups fetch it under a shared lock. LookupIPGeo
 * normalizes the address text and answers loopback and private ranges itself; otherwise it
 * searches the service and splits its "|" record. The formatters then build a Chinese label, or an
 * English one through the ISO and place-name tables, dropping parts that repeat an earlier one.
 */
#include "hub/ipgeo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <shared_mutex>
#include <vector>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "hub/internal/geo_names.h"

namespace tq::hub {
namespace {

// Writers lock exclusively only to swap the pointer. Readers take a shared lock just long enough
// to copy the shared_ptr.
std::shared_mutex g_service_mu;
std::shared_ptr<const Ip2Region> g_service;  // guarded by g_service_mu

constexpr const char* kLocalZH = "本地";
constexpr const char* kPrivateZH = "内网";
constexpr const char* kSep = " \xC2\xB7 ";  // " · "

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Empty parts are not skipped here; every caller pushes only non-empty ones.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += kSep;
    out += p;
  }
  return out;
}

// The next rune of `s` at `*i` folded to lower case for ASCII and the
// Latin-1 letters; invalid bytes stand for themselves.
uint32_t NextFolded(std::string_view s, size_t* i) {
  const unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return (c >= 'A' && c <= 'Z') ? c + 32u : c;
  }
  // A valid two-byte sequence decodes to U+0080..U+07FF. Only U+00C0..U+00DE, except U+00D7, is
  // folded by +32, so "À" (U+00C0) compares as U+00E0. Longer sequences fall through byte by byte.
  if ((c & 0xE0) == 0xC0 && *i + 1 < s.size() && (static_cast<unsigned char>(s[*i + 1]) & 0xC0) == 0x80) {
    uint32_t r = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[*i + 1]) & 0x3Fu);
    *i += 2;
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) r += 32;
    return r;
  }
  ++*i;
  // The offset puts raw bytes above every code point, so a lone 0xC3 (0x1100C3) never equals a
  // decoded U+00C3.
  return 0x110000u + c;  // raw byte: compared by value
}

}  // namespace

// Example: base "/srv", empty path, default "data/x.xdb" gives "/srv/data/x.xdb". An absolute
// path, or any path with an empty base, is only cleaned.
std::string resolveIPGeoXdbPath(const std::string& base_folder, std::string_view path,
                                std::string_view default_path) {
  std::string p(TrimSpace(path));
  if (p.empty()) p = std::string(default_path);
  if (p.empty()) return "";
  if (p[0] == '/' || base_folder.empty()) return CleanPath(p);
  return CleanPath(JoinPath(base_folder, p));
}

void PublishIPGeoService(std::shared_ptr<const Ip2Region> service) {
  std::shared_ptr<const Ip2Region> old;
  {
    std::unique_lock<std::shared_mutex> lock(g_service_mu);
    old = std::move(g_service);
    g_service = std::move(service);
  }
  // `old` is released here, outside the lock; lookups still holding it keep
  // it alive and the last of them closes its files.
}

std::shared_ptr<const Ip2Region> CurrentIPGeoService() {
  std::shared_lock<std::shared_mutex> lock(g_service_mu);
  return g_service;
}

Status InitIPGeo(const std::string& base_folder, const std::string& v4_path,
                 const std::string& v6_path) {
  std::string base = base_folder;
  // If getcwd fails, the base stays empty and relative paths stay relative to the process.
  if (base.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) base = buf;
  }
  std::string v4 = resolveIPGeoXdbPath(base, v4_path, kDefaultIPGeoV4Path);
  std::string v6 = resolveIPGeoXdbPath(base, v6_path, kDefaultIPGeoV6Path);
  struct stat st {};
  // A missing v4 file is logged with its stat error. v6 is optional and is logged without a cause.
  // Either path is cleared so the builder never receives a file that failed stat.
  if (!v4.empty() && stat(v4.c_str(), &st) != 0) {
    Logf("warn: [ipgeo] ip2region v4 xdb missing: {} ({})", v4, ErrnoStatus("stat", v4, errno).message());
    v4.clear();
  }
  if (!v6.empty() && stat(v6.c_str(), &st) != 0) {
    Logf("warn: [ipgeo] ip2region v6 xdb missing (optional): {}", v6);
    v6.clear();
  }
  // With nothing to build, null is published, so later lookups answer only loopback and private
  // addresses.
  if (v4.empty() && v6.empty()) {
    PublishIPGeoService(nullptr);
    return Status::OK();
  }
  Result<std::shared_ptr<Ip2Region>> service = Ip2Region::NewIp2RegionWithPath(v4, v6);
  // A build failure returns before publishing, so the previous service keeps serving.
  if (!service.ok()) return service.status();
  PublishIPGeoService(std::move(*service));
  std::shared_ptr<const tq::Config> cfg = GetConfig();
  if (cfg != nullptr && cfg->App.Debug) {
    Logf("[ipgeo] ready v4={} v6={}", QuoteText(v4), QuoteText(v6));
  }
  return Status::OK();
}

std::string normalizeLookupIP(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Example: "[::1]:443" gives "::1". Text starting with "[" but holding no "]" is kept as it is.
  if (s.size() > 1 && s[0] == '[') {
    size_t close = s.rfind(']');
    if (close != std::string_view::npos && close >= 1) s = s.substr(1, close - 1);
  }
  return std::string(TrimSpace(s));
}

std::pair<IPGeoInfo, bool> geoForSpecialIP(std::string_view text) {
  Result<xdb::IPBytes> ip = xdb::ParseIP(text);
  // Unparsable text is not special, and LookupIPGeo passes it on to the service.
  if (!ip.ok()) return {IPGeoInfo{}, false};
  const uint8_t* b = ip->bytes.data();
  bool loopback = false;
  bool priv = false;
  if (ip->size == 4) {
    loopback = b[0] == 127;
    // IPv4 loopback is 127/8. Private is 10/8, 172.16/12, 192.168/16, 169.254/16 and 224.0.0/24.
    priv = b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 224 && b[1] == 0 && b[2] == 0);
  } else {
    // Only ::1 is IPv6 loopback. Private is fc00::/7, fe80::/10 and multicast with scope 2
    // (ffx2::/16, any flags).
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    loopback = std::equal(b, b + 16, kLoop);
    priv = (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||
           (b[0] == 0xFF && (b[1] & 0x0F) == 0x02);
  }
  IPGeoInfo info;
  if (loopback) {
    info.Country = kLocalZH;
    info.CountryCode = "LOCAL";
    return {info, true};
  }
  if (priv) {
    info.Country = kPrivateZH;
    info.CountryCode = "PRIVATE";
    return {info, true};
  }
  return {info, false};
}

// At most five fields are read. A shorter record leaves the later fields empty, and text after a
// fifth "|" is ignored. Example: "中国|0|北京|电信|CN" leaves Province empty.
IPGeoInfo ParseIPRegion(std::string_view region) {
  std::string fields[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t bar = region.find('|', start);
    std::string_view f = region.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    f = TrimSpace(f);
    if (f != "0") fields[i] = std::string(f);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return IPGeoInfo{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

IPGeoInfo LookupIPGeo(std::string_view ip) {
  const std::string text = normalizeLookupIP(ip);
  // Blank input returns the empty record before any parsing.
  if (text.empty()) return {};
  auto [special, is_special] = geoForSpecialIP(text);
  if (is_special) return special;
  std::shared_ptr<const Ip2Region> service = CurrentIPGeoService();
  if (service == nullptr) return {};
  Result<std::string> region = service->Search(text);
  // A failed search or a blank region is treated as unknown rather than an error.
  if (!region.ok() || TrimSpace(*region).empty()) return {};
  return ParseIPRegion(*region);
}

bool preferEnglishGeo(std::string_view lang) {
  std::string l = AsciiLower(TrimSpace(lang));
  for (char& c : l) {
    if (c == '_') c = '-';
  }
  // Example: "EN_us" becomes "en-us" and picks English; "eng" picks Chinese.
  return l == "en" || StartsWith(l, "en-");
}

std::string formatGeoLabelZH(const IPGeoInfo& info) {
  // Markers are compared after upper-casing, so a code of "local" also gives 本地.
  const std::string marker = AsciiUpper(TrimSpace(info.CountryCode));
  if (marker == "LOCAL") return kLocalZH;
  if (marker == "PRIVATE") return kPrivateZH;
  std::vector<std::string> parts;
  if (!info.Country.empty()) parts.push_back(info.Country);
  // Chinese parts are compared exactly. Province is dropped when it equals the country, and city
  // when it equals the province. Example: 中国/北京/北京 gives "中国 · 北京".
  if (!info.Province.empty() && info.Province != info.Country) parts.push_back(info.Province);
  if (!info.City.empty() && info.City != info.Province) parts.push_back(info.City);
  return Join(parts);
}

std::string formatGeoLabelEN(const IPGeoInfo& info) {
  const std::string marker = AsciiUpper(TrimSpace(info.CountryCode));
  if (marker == "LOCAL") return "Local";
  if (marker == "PRIVATE") return "Private network";
  const std::string country = englishCountryName(info);
  const std::string province = englishPlaceName(info.Province);
  const std::string city = englishPlaceName(info.City);
  std::vector<std::string> parts;
  if (!country.empty()) parts.push_back(country);
  // English parts are compared case-insensitively, and the city is checked against both the
  // province and the country. Example: country "Singapore" with city "singapore" gives just
  // "Singapore".
  if (!province.empty() && !geoLabelEqualFold(province, country)) parts.push_back(province);
  if (!city.empty() && !geoLabelEqualFold(city, province) && !geoLabelEqualFold(city, country)) {
    parts.push_back(city);
  }
  return Join(parts);
}

std::string FormatGeoLabelLang(std::string_view lang, const IPGeoInfo& info) {
  return preferEnglishGeo(lang) ? formatGeoLabelEN(info) : formatGeoLabelZH(info);
}

std::string englishCountryName(const IPGeoInfo& info) {
  const std::string code = AsciiUpper(TrimSpace(info.CountryCode));
  // A code of "0" counts as absent. An unknown code falls back to translating Country.
  if (!code.empty() && code != "0") {
    const auto& iso = internal::ISOCountryNames();
    auto it = iso.find(code);
    if (it != iso.end()) return std::string(it->second);
  }
  if (!info.Country.empty()) return englishPlaceName(info.Country);
  // Only reached with an empty Country, so the result here is "".
  return std::string(TrimSpace(info.Country));
}

std::string englishPlaceName(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t == "0") return "";
  const auto& names = internal::EnglishPlaceNames();
  auto it = names.find(t);
  if (it != names.end()) return std::string(it->second);
  // Suffixes are tried in the listed order, compound ones before "自治区", so the whole suffix is
  // stripped. The first stem found in the table wins. The length check keeps the stem non-empty.
  static const char* const kSuffixes[] = {"特别行政区", "维吾尔自治区", "壮族自治区", "回族自治区", "自治区",
                                          "省",         "市",           "地区",       "盟"};
  for (const char* suffix : kSuffixes) {
    std::string_view sfx(suffix);
    if (t.size() > sfx.size() && EndsWith(t, sfx)) {
      auto hit = names.find(t.substr(0, t.size() - sfx.size()));
      if (hit != names.end()) return std::string(hit->second);
    }
  }
  return std::string(t);
}

bool geoLabelEqualFold(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Folded code points are compared step by step. Both texts must end together, so a mere prefix
    // is unequal.
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string IPGeoLabel(std::string_view ip, std::string_view lang) {
  return FormatGeoLabelLang(lang, LookupIPGeo(ip));
}

}  // namespace tq::hub
