// The update package query, the download URL test and the address rules.
#include "hub/ota_package.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/http_client.h"
#include "core/log.h"
#include "core/product.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "hub/hub_client.h"
#include "hub/internal/hooks.h"
#include "hub/ota_files.h"

#include "build_info.h"

namespace tq::hub {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

std::optional<V4> ParseV4(const std::string& s) {
  V4 a{};
  // With AF_INET, inet_pton accepts only the dotted-quad form, so "1.2.3" or a host name gives
  // nullopt.
  if (inet_pton(AF_INET, s.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

std::optional<V6> ParseV6(std::string s) {
  size_t zone = s.find('%');
  // A zone suffix such as "%eth0" is cut off before parsing, so a scoped literal still parses and
  // is judged by its address alone.
  if (zone != std::string::npos) s.resize(zone);
  V6 a{};
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

bool InV4(const V4& a, uint32_t net, int bits) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

constexpr uint32_t Net(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

bool V4NotGlobal(const V4& a) {
  static const struct {
    uint32_t net;
    int bits;
  } kRanges[] = {
      {Net(0, 0, 0, 0), 8},        // "this network", the unspecified address
      {Net(10, 0, 0, 0), 8},       // private
      {Net(100, 64, 0, 0), 10},    // shared address space
      {Net(127, 0, 0, 0), 8},      // loopback
      {Net(169, 254, 0, 0), 16},   // link-local
      {Net(172, 16, 0, 0), 12},    // private
      {Net(192, 0, 0, 0), 24},     // protocol assignments
      {Net(192, 0, 2, 0), 24},     // documentation
      {Net(192, 88, 99, 0), 24},   // 6to4 relay anycast
      {Net(192, 168, 0, 0), 16},   // private
      {Net(198, 18, 0, 0), 15},    // benchmarking
      {Net(198, 51, 100, 0), 24},  // documentation
      {Net(203, 0, 113, 0), 24},   // documentation
      {Net(224, 0, 0, 0), 4},      // multicast
      {Net(240, 0, 0, 0), 4},      // reserved, broadcast
  };
  for (const auto& r : kRanges) {
    if (InV4(a, r.net, r.bits)) return true;
  }
  return false;
}

// Compares the first `bits` bits with `head`, one byte per entry, with a partial mask on the last
// byte; {0xfc} with 7 bits masks by 0xfe, so both fc and fd first bytes match. Bytes past `head`
// are never compared.
bool V6Prefix(const V6& a, std::initializer_list<uint8_t> head, int bits) {
  int i = 0;
  for (uint8_t h : head) {
    const int left = bits - i * 8;
    if (left <= 0) break;
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (h & mask)) return false;
    ++i;
  }
  return true;
}

bool V6NotGlobal(const V6& a) {
  V4 tail{a[12], a[13], a[14], a[15]};
  bool zero96 = std::all_of(a.begin(), a.begin() + 12, [](uint8_t b) { return b == 0; });
  // Twelve zero bytes cover ::, ::1 and every IPv4-compatible address, and all of them are refused
  // without looking at the IPv4 part.
  if (zero96) return true;  // ::, ::1 and the IPv4-compatible form
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                a[11] == 0xff;
  if (mapped) return V4NotGlobal(tail);
  if (V6Prefix(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return V4NotGlobal(tail);  // NAT64
  if (V6Prefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return true;  // local-use NAT64
  if (V6Prefix(a, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return true;        // discard
  if (V6Prefix(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return true;              // documentation
  if (V6Prefix(a, {0x3f, 0xff}, 20)) return true;                          // documentation
  if (V6Prefix(a, {0x20, 0x02}, 16)) return V4NotGlobal(V4{a[2], a[3], a[4], a[5]});  // 6to4
  if (V6Prefix(a, {0xfc}, 7)) return true;        // unique local
  if (V6Prefix(a, {0xfe, 0x80}, 10)) return true;  // link-local
  if (V6Prefix(a, {0xfe, 0xc0}, 10)) return true;  // site-local
  if (a[0] == 0xff) return true;                   // multicast
  return false;
}

// Only 127/8, ::1 and IPv4-mapped 127/8 count as loopback here, so other non-public addresses stay
// refused even while the test hook allows loopback.
bool IsLoopbackLiteral(const std::string& s) {
  if (std::optional<V4> a = ParseV4(s)) return (*a)[0] == 127;
  if (std::optional<V6> a = ParseV6(s)) {
    V6 one{};
    one[15] = 1;
    if (*a == one) return true;
    bool mapped = std::all_of(a->begin(), a->begin() + 10, [](uint8_t b) { return b == 0; }) &&
                  (*a)[10] == 0xff && (*a)[11] == 0xff;
    return mapped && (*a)[12] == 127;
  }
  return false;
}

// The suffix match catches every name under localhost, such as "a.localhost";
// otaHostIsPrivateOrLoopback lower-cases the host before calling this.
bool IsLocalhostName(std::string_view host) { return host == "localhost" || EndsWith(host, ".localhost"); }

bool IsAddressLiteral(const std::string& s) { return ParseV4(s).has_value() || ParseV6(s).has_value(); }

// An address that downloads may not reach (loopback only while the test
// build's fake hub is set).
bool AddressRefused(const std::string& addr) {
  // A public address passes at once; a non-public one passes only when the test hook allows
  // loopback and the address is a loopback literal.
  if (!ipIsPrivateOrSpecial(addr)) return false;
  return !(internal::LoopbackAllowed() && IsLoopbackLiteral(addr));
}

std::string HostOfURL(std::string_view url) {
  Result<HTTPURLParts> p = ParseHTTPURL(TrimSpace(url));
  // An unparsable or non-http(s) URL gives "", which both callers treat as having no host.
  return p.ok() ? p->host : "";
}

Status Refused(const std::string& why) { return Status(Code::kPermissionDenied, "download url refused: " + why); }

}  // namespace

bool ipIsPrivateOrSpecial(std::string_view address) {
  const std::string s(TrimSpace(address));
  // Empty input and anything that is not an address literal count as non-public, so a host name
  // handed in here is refused.
  if (s.empty()) return true;
  if (std::optional<V4> a = ParseV4(s)) return V4NotGlobal(*a);
  if (std::optional<V6> a = ParseV6(s)) return V6NotGlobal(*a);
  return true;  // not an address at all
}

bool otaHostIsPrivateOrLoopback(std::string_view host_in) {
  const std::string host = AsciiLower(TrimSpace(host_in));
  // Localhost names never reach the resolver; they are refused unless the test hook allows
  // loopback.
  if (IsLocalhostName(host)) return !internal::LoopbackAllowed();
  if (IsAddressLiteral(host)) return AddressRefused(host);
  Result<std::vector<std::string>> addrs = internal::ResolveHost(host);
  // A failed lookup or an empty answer counts as private, and a single refused address among
  // several refuses the whole host.
  if (!addrs.ok() || addrs->empty()) return true;
  return std::any_of(addrs->begin(), addrs->end(), AddressRefused);
}

std::vector<std::string> officialOTAAllowedHosts() {
  std::vector<std::string> out;
  // The hub base, the runtime brand URL and the two build-time URLs, in that order; only the first
  // appearance of each host is kept.
  for (const std::string& src : {HubBase(), GetBrandURL(), std::string(TQ_BUILD_BRAND_URL),
                                 std::string(TQ_BUILD_SECOND_BRAND_URL)}) {
    std::string host = HostOfURL(src);
    // Localhost names and non-public literals are dropped, so the list never admits an internal
    // target; named hosts are kept without being resolved.
    if (host.empty() || IsLocalhostName(host) || (IsAddressLiteral(host) && ipIsPrivateOrSpecial(host))) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
  }
  return out;
}

bool isAllowedOTAPackageURL(std::string_view url) {
  std::string host = HostOfURL(url);
  if (host.empty()) return false;
  std::vector<std::string> allowed = officialOTAAllowedHosts();
  // A listed host passes without a DNS lookup; any other host needs every resolved address to be
  // public.
  if (std::find(allowed.begin(), allowed.end(), host) != allowed.end()) return true;
  return !otaHostIsPrivateOrLoopback(host);
}

Result<std::vector<std::string>> guardDownloadURL(const std::string& url) {
  Result<HTTPURLParts> p = ParseHTTPURL(TrimSpace(url));
  if (!p.ok()) return Refused("not an http or https url");
  const std::string& host = p->host;
  // A literal host needs no lookup, and the empty list returned means there are no resolved
  // addresses to pin.
  if (IsAddressLiteral(host)) {
    if (AddressRefused(host)) return Refused("address " + host + " is not public");
    return std::vector<std::string>{};
  }
  // With the test hook on, localhost goes on to resolution, and its loopback addresses then pass
  // AddressRefused.
  if (IsLocalhostName(host) && !internal::LoopbackAllowed()) return Refused("host " + host + " is local");
  Result<std::vector<std::string>> addrs = internal::ResolveHost(host);
  if (!addrs.ok()) return Refused(addrs.status().message());
  // Every address must pass, not only the first; the checked list is returned so the connection
  // can use these addresses instead of a fresh lookup.
  for (const std::string& a : *addrs) {
    if (AddressRefused(a)) return Refused("host " + host + " resolves to " + a + ", which is not public");
  }
  return addrs;
}

std::string jsonStringField(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A non-text value comes back as compact JSON; a numeric filename 123, for example, gives "123".
  return EncodeJSON(*it);
}

int64_t jsonInt64Field(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX gives 0 instead of wrapping to a negative number.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return 0;
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The 9.2e18 bound lies just below 2^63 (about 9.223e18), which keeps the cast defined; 1.5e19
    // or NaN gives 0, and 42.9 gives 42.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string defaultOTAFilenameFromURL(std::string_view url) {
  std::optional<URLParts> u = ParseAbsoluteURL(TrimSpace(url));
  if (!u) return "";
  // Percent-escapes are decoded before the base name is taken, so an escaped slash in the last
  // element splits it, and filepathBaseSafe keeps only what follows.
  std::optional<std::string> path = Unescape(u->path, false);
  if (!path) return "";
  std::string base = filepathBaseSafe(*path);
  return base == "." ? "" : base;
}

std::string hubVersionAPIURL() { return officialHubAPIURL(kHubVersionPath, hubVersionQuery()); }

Result<hubOTAPackage> fetchHubOTAPackage(bool debug) {
  const std::string url = hubVersionAPIURL();
  if (debug) Logf("[ota] GET {}", url);
  HubGetResult got = hubGet(url, std::chrono::seconds(20), kHubReplyCap);
  // got_head separates a connection that failed before any reply from a reply whose body then
  // failed, which gets the shorter message.
  if (!got.got_head) return Error(fmt::format("无法连接官方主站：{}", got.error.message()));
  if (!got.error.ok()) return Error("读取版本信息失败");
  if (got.status != 200) return Error(fmt::format("版本接口返回 {}", got.status));
  Result<hubEnvelope> env = parseHubEnvelope(got.body);
  if (!env.ok() || !env->success || !env->data) return Error("版本接口响应无效");
  const Json& data = *env->data;
  std::string pkg_url(TrimSpace(jsonStringField(data, "package_url")));
  if (pkg_url.empty()) return Error("当前型号暂无可用升级包");
  std::string filename(TrimSpace(jsonStringField(data, "package_filename")));
  // The digest is lower-cased before its length is checked, so a 64-digit upper-case value is
  // accepted and stored in lower case.
  std::string sha = AsciiLower(TrimSpace(jsonStringField(data, "package_sha256")));
  std::string product(TrimSpace(jsonStringField(data, "package_product")));
  std::string edition(TrimSpace(jsonStringField(data, "package_edition")));
  int64_t size = jsonInt64Field(data, "package_size");
  // Product and edition are checked only when the hub sends them; an empty value passes.
  if (!product.empty() && !EqualFoldAscii(product, ProductID())) return Error("升级包产品型号不匹配");
  if (!edition.empty() && !EqualFoldAscii(edition, kVariantQuery)) return Error("升级包功能档不匹配");
  if (sha.size() != 64) return Error("官方未提供有效的 SHA256");
  // Without package_filename the name comes from the URL's last path element, and either way it
  // must match this product's package pattern.
  std::string name = filename.empty() ? defaultOTAFilenameFromURL(pkg_url) : filename;
  if (!otaAllowedBasename(name)) return Error("升级包文件名与本机型号不符");
  // The URL is checked last among these steps, since this check may resolve the host.
  if (!isAllowedOTAPackageURL(pkg_url)) return Error("升级包下载地址无效（须为公网 http/https，禁止内网地址）");
  hubOTAPackage p;
  p.URL = pkg_url;
  // Only the base name is kept, so a hub name such as "a/<id>-1.0.0.zip" is stored without its
  // folder.
  p.Filename = filepathBaseSafe(name);
  p.SHA256 = sha;
  p.Size = size;
  p.Edition = edition;
  p.Product = product;
  return p;
}

}  // namespace tq::hub
