// IP-geolocation database updates: the hub's package query per family, one
// background job at a time that downloads a package (a ZIP holding exactly
// one xdb file) into "cache/ipgeo-download", checks its size and SHA-256,
// unpacks the file beside its target, builds the new lookup service from it
// (which checks the database) and only then renames it into place and
// publishes the service, so a damaged package never replaces the installed
// file and no restart is needed. The install record is "cache/ipgeo_meta.json",
// the status is mirrored to "cache/ipgeo-download.json". Plus the console's
// page and endpoints. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"
#include "core/status.h"

namespace tq::hub {

inline constexpr const char* kIpgeoStatusPath = "cache/ipgeo-download.json";
inline constexpr const char* kIpgeoMetaPath = "cache/ipgeo_meta.json";
inline constexpr const char* kIpgeoDownloadDir = "cache/ipgeo-download";
// The largest package and the largest unpacked database.
inline constexpr int64_t kIpgeoMaxBytes = 83886080;
// The largest reply of the hub's package query; a longer one is refused.
inline constexpr size_t kIpgeoQueryCap = 262144;

struct hubIpgeoPackage {
  std::string kind;
  std::string release_date;
  int64_t published_at = 0;
  std::string filename;
  std::string package_url;
  std::string sha256;
  int64_t size_bytes = 0;
  std::string title;
};

struct ipgeoDownloadStatus {
  std::string State;  // "idle", "running", "done", "error"; "" reads as idle
  std::string Kind;
  std::string Filename;
  int64_t Received = 0;
  int64_t Total = 0;
  int Percent = 0;  // 0-90 while downloading, 90 once verified, 100 when done
  int64_t SpeedBPS = 0;
  std::string Error;
  int64_t UpdatedAt = 0;
};
Json ToJSON(const ipgeoDownloadStatus& s);

struct ipgeoMetaEntry {
  int64_t published_at = 0;
  std::string sha256;
  std::string filename;
  int64_t installed_at = 0;
};

// The hub's package of a family, or none. Failures: "kind 无效", "未配置官方
// Hub", "连接官方 Hub 失败: %v", the read error (a reply over 262144 bytes
// included), "Hub 返回 HTTP %d", "Hub 响应解析失败", the hub's message or
// "Hub 返回失败", "Hub 数据包解析失败", "官方下载地址不安全，已拒绝".
Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(std::string_view kind);

// Starts a job. Failures: "kind 无效", "已有 IP 库下载任务进行中", the query's
// errors, "官方暂无登记该类型 IP 库".
Status StartIpgeoDownload(std::string_view kind);

// The job's work (the job runs it on its own thread). Failures: the folder's
// errors, "下载失败: %v", "下载 HTTP %d", "包体积超过上限", "包体积超过声明大小",
// "SHA256 校验失败", the unpacking's errors, "IP 库文件校验失败，未安装: %v".
Status runIpgeoDownloadAndInstall(const hubIpgeoPackage& pkg);

// Unpacks the single entry named `expected_name` of the archive into
// `target_path` + ".tmp" (the caller checks and renames it). Failures:
// "打开 zip 失败: %v", "zip 内须恰好一个文件", "zip 内文件名须为 %s", "非法路径",
// "xdb 过大" (declared or actual size above the limit), "zip 内文件长度与声明不符",
// the read error; the temporary file is removed on every failure.
Status extractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target_path,
                                const std::string& expected_name);

ipgeoDownloadStatus ipgeoStatusSnapshot();
void DismissIpgeoDownloadStatus();

std::pair<std::optional<ipgeoMetaEntry>, std::optional<ipgeoMetaEntry>> loadIpgeoMeta();
Status saveIpgeoMetaKind(std::string_view kind, int64_t published_at, const std::string& sha256,
                         const std::string& filename, int64_t installed_at);

// The configured database path of a family ("v4"/"v6"), trimmed, or its
// default; relative to the working folder.
std::string ipgeoConfiguredPath(std::string_view kind);

// Console endpoints under "/admin".
void adminIpgeoUpgradePage(const Request& req, Response& res);     // "/ipgeo-upgrade" GET
void adminIpgeoStatus(const Request& req, Response& res);          // "/ipgeo-status" GET
void adminIpgeoCheck(const Request& req, Response& res);           // "/ipgeo-check" GET
void adminIpgeoDownload(const Request& req, Response& res);        // "/ipgeo-download" POST kind
void adminIpgeoDownloadStatus(const Request& req, Response& res);  // "/ipgeo-download-status" GET
void adminIpgeoDownloadDismiss(const Request& req, Response& res); // "/ipgeo-download-dismiss" POST

}  // namespace tq::hub
