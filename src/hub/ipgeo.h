// IP lookup and place labels: the process-wide region service (one Ip2Region
// or none, behind one read-write lock, replaced whole), the place record of a
// client address (loopback and private addresses without any database) and
// its one-line label in Chinese or English. Lookups hold the lock only to
// fetch the current service; a replaced service closes its files when its
// last lookup ends. Safe from any thread; InitIPGeo calls must not overlap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/status.h"
#include "hub/ipgeo_pool.h"

namespace tq::hub {

inline constexpr const char* kDefaultIPGeoV4Path = "data/ip2region/ip2region_v4.xdb";
inline constexpr const char* kDefaultIPGeoV6Path = "data/ip2region/ip2region_v6.xdb";

// The place of an address; all five empty means unknown.
struct IPGeoInfo {
  std::string Country;
  std::string Province;
  std::string City;
  std::string ISP;
  std::string CountryCode;  // as the database gives it, or "LOCAL" / "PRIVATE"
  bool operator==(const IPGeoInfo&) const = default;
};

// Resolves both database paths against `base_folder` (empty: the working
// folder) with their defaults, leaves out missing files (logged "warn:
// [ipgeo] ip2region v4 xdb missing: %s (%v)" and "warn: [ipgeo] ip2region v6
// xdb missing (optional): %s"), builds a service from the rest and publishes
// it; with no file left it publishes no service and returns OK. A build
// error is returned and the published service stays as it was. Logs
// "[ipgeo] ready v4=%q v6=%q" when the configuration's app debug is on.
Status InitIPGeo(const std::string& base_folder, const std::string& v4_path,
                 const std::string& v6_path);

// The path of one database file: the trimmed path, else the default; ""
// when both are empty; absolute or relative to `base_folder`, cleaned.
std::string resolveIPGeoXdbPath(const std::string& base_folder, std::string_view path,
                                std::string_view default_path);

// Swaps in a service built elsewhere (null: no service). The previous one
// stays alive for the lookups that already hold it.
void PublishIPGeoService(std::shared_ptr<const Ip2Region> service);
// The published service, or null.
std::shared_ptr<const Ip2Region> CurrentIPGeoService();

// The place of an address; never fails (unknown gives the empty record).
IPGeoInfo LookupIPGeo(std::string_view ip);

// The address of a lookup: trimmed; "[addr]..." keeps what lies between the
// "[" and the last "]"; trimmed again.
std::string normalizeLookupIP(std::string_view text);
// Loopback gives 本地/LOCAL; private, link-local unicast and link-local
// multicast give 内网/PRIVATE; `second` is whether the address is special.
std::pair<IPGeoInfo, bool> geoForSpecialIP(std::string_view text);
// "country|province|city|isp|code": fields trimmed, "0" as empty.
IPGeoInfo ParseIPRegion(std::string_view region);

// The label in English for "en" and "en-*" (after "_" becomes "-", any
// case), else in Chinese; parts joined with " · ".
std::string FormatGeoLabelLang(std::string_view lang, const IPGeoInfo& info);
bool preferEnglishGeo(std::string_view lang);
std::string formatGeoLabelZH(const IPGeoInfo& info);
std::string formatGeoLabelEN(const IPGeoInfo& info);

// The English name of the record's country (ISO code, then place table, then
// the text); of a Chinese place name (table, then without an administrative
// suffix, else the text unchanged).
std::string englishCountryName(const IPGeoInfo& info);
std::string englishPlaceName(std::string_view text);
// Equal after trimming, regardless of case.
bool geoLabelEqualFold(std::string_view a, std::string_view b);

// The label of an address in a language: LookupIPGeo then FormatGeoLabelLang.
std::string IPGeoLabel(std::string_view ip, std::string_view lang);

}  // namespace tq::hub
