// The update package download: at most one background task that fetches the
// package the hub names into "<name>.part" in the working folder, resumes by
// Range after failed attempts (a 206 answer must continue at the byte asked
// for), retries up to five attempts, can be cancelled, never grows past the
// announced size, checks the SHA-256 (a mismatching partial file is removed
// so the next start begins clean) and renames the file into place. Every
// connection, redirect hops included, goes only to checked public addresses.
// One status record in memory, mirrored to "cache/ota-download.json" after
// every change. Safe from any thread; the download lock is never held during
// network or disk work.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/status.h"
#include "hub/ota_package.h"

namespace tq::hub {

inline constexpr const char* kOTAStatusPath = "cache/ota-download.json";

struct otaDownloadStatus {
  std::string state;  // "idle", "running", "paused", "error", "done"; "" reads as idle
  std::string filename;
  int64_t received = 0;
  int64_t total = 0;
  int percent = 0;
  int64_t speed_bps = 0;
  std::string error;
  int64_t updated_at = 0;
  std::string no_range_notice;
};
// Compact record: state, filename, received, total, percent, speed_bps,
// error, updated_at, no_range_notice (empty texts left out).
Json ToJSON(const otaDownloadStatus& s);

// The start found the complete package already present.
struct otaPackageExistsError {
  std::string Filename;
  std::string Version;
  // "%s 版本已存在" with the version, "?" when it has none.
  std::string Text() const;
};

// Starts the task. Failures: "已有下载任务进行中"; the package query's texts;
// the working folder's error; "文件名校验失败"; the exists error (`exists`
// filled, its Text as the message) unless `overwrite`; "无法删除旧升级包：%v".
Status StartOTADownload(bool debug, bool overwrite, otaPackageExistsError* exists);

// Breaks the running transfer off; a "running" status becomes "paused" with
// "已取消". Nothing else changes but updated_at.
void CancelOTADownload();

// With no task and a status other than "running": back to "idle" with
// every count zero. Otherwise nothing.
void DismissOTADownloadStatus();

// A copy of the status record (the saved record of an earlier process is
// restored on the first use: "running" becomes "paused", "进程重启后请继续下载").
otaDownloadStatus otaStatusSnapshot();

// The task's steps, exposed for their tests. `cancelled` is the task's
// cancellation flag; `progress` receives (received, total, speed).
using otaProgressFn = std::function<void(int64_t received, int64_t total, int64_t speed)>;
Status otaDownloadOnce(const std::shared_ptr<std::atomic<bool>>& cancelled, const hubOTAPackage& pkg,
                       const std::string& partial_path, int64_t offset, const otaProgressFn& progress);
// Failures: "找不到未完成文件", the read error, "SHA256 校验失败" (the partial
// file is removed), "落盘失败: %w".
Status verifyAndFinalize(const std::string& partial_path, const std::string& final_path,
                         const std::string& expected_sha256);
// Rename with up to 8 tries (pauses of k-1 rename units), then a copy.
Status otaReplaceFile(const std::string& source, const std::string& destination);
// The complete package of that name or version in the folder, if any.
bool otaFindExistingCompleteZip(const std::string& folder, const std::string& name, std::string* found);
Status otaRemoveForOverwrite(const std::string& folder, const std::string& package_name,
                             const std::string& present_name);

}  // namespace tq::hub
