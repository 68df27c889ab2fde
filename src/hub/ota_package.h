// The update package that the hub names for this product and build variant
// (asked through the version API and checked before anything is written),
// and the rules every download URL named by the hub must pass: http or
// https, and a host that is on the hub's own list or resolves only to
// globally reachable addresses. The connection guard of the downloads applies
// the address rules to every hop again and pins the checked addresses. No
// state; safe from any thread (the checks resolve names in the caller's
// thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq::hub {

// The checked package (Filename passes otaAllowedBasename, SHA256 is 64
// lower-case characters, Size <= 0 means unknown).
struct hubOTAPackage {
  std::string URL;
  std::string Filename;
  std::string SHA256;
  int64_t Size = 0;
  std::string Edition;
  std::string Product;
};

// Asks the hub's version API (20 s, a reply of at most 4194304 bytes; a
// longer one is refused) and checks its package members. Failures, as the
// console shows them: "无法连接官方主站：%v", "读取版本信息失败", "版本接口返回
// %d", "版本接口响应无效", "当前型号暂无可用升级包", "升级包产品型号不匹配",
// "升级包功能档不匹配", "官方未提供有效的 SHA256", "升级包文件名与本机型号不符",
// "升级包下载地址无效（须为公网 http/https，禁止内网地址）". With debug on it
// logs "[ota] GET %s" first.
Result<hubOTAPackage> fetchHubOTAPackage(bool debug);

// The URL of the hub's version API with this build's four pairs.
std::string hubVersionAPIURL();

// A member as text: a text as it is, another non-null value in its compact
// JSON form, "" when missing or null.
std::string jsonStringField(const Json& object, const char* key);
// A member as a 64-bit integer: integers as they are, floating-point numbers
// truncated (0 when out of range), anything else 0.
int64_t jsonInt64Field(const Json& object, const char* key);

// The last element of the URL's decoded path (filepathBaseSafe); "" when the
// URL does not parse or the element is empty or ".".
std::string defaultOTAFilenameFromURL(std::string_view url);

// The hosts of the hub base, the brand URL and both identities' web sites,
// lower case, without port and repeats; loopback and private hosts are never
// on it.
std::vector<std::string> officialOTAAllowedHosts();

// True for an http or https URL whose host is on the allowed list or is not
// private (otaHostIsPrivateOrLoopback). Never fails: anything unparsable,
// unresolvable or refused gives false.
bool isAllowedOTAPackageURL(std::string_view url);

// The reserved loopback name "localhost" and names below it; address
// literals by ipIsPrivateOrSpecial; other names by all their addresses (no
// address or a failed lookup counts as private). The test build lets
// loopback through while a test hub is set.
bool otaHostIsPrivateOrLoopback(std::string_view host);

// True for no address and for every address that is not globally reachable:
// unspecified, loopback, private, shared (100.64/10), link-local, "this
// network" (0/8), benchmarking (198.18/15), documentation, reserved and
// broadcast ranges, multicast, and the IPv6 forms (unique-local, link- and
// site-local, multicast, discard, documentation, IPv4-compatible); IPv4
// addresses carried in IPv6 (mapped, NAT64, 6to4) are judged as IPv4.
bool ipIsPrivateOrSpecial(std::string_view address);

// The guard of download connections (HTTPClientOptions::url_guard): the URL
// must be http or https; an address host must be reachable (as above), a
// named host is resolved once and every address must be; the addresses are
// returned so the connection goes to them and the name is not looked up
// again. Failures (kPermissionDenied): "download url refused: <reason>".
Result<std::vector<std::string>> guardDownloadURL(const std::string& url);

}  // namespace tq::hub
