// The update download task, its status record and its file steps.
#include "hub/ota_download.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "hub/internal/hooks.h"
#include "hub/ota_files.h"

#ifdef TQ_TEST_HOOKS
#include "hub/testing.h"
#endif

namespace tq::hub {
namespace {

using Clock = std::chrono::steady_clock;

// The download lock and what it guards.
std::mutex g_mu;
// Notified by ClearJob after the job slot is released; the test reset waits on it until no job
// thread remains.
std::condition_variable g_job_cv;
// The in-memory record, filled from the status file at most once per process by
// loadPersistedOTAStatusLocked.
otaDownloadStatus g_status;
// Set from the moment StartOTADownload claims the slot, through the package query and the whole
// background run, until ClearJob; a second start is refused even before the thread exists.
bool g_job = false;
// Set on the first load attempt even when the file is missing or unreadable, so the file is never
// re-read; only the test reset clears it.
bool g_restored = false;
// The running job's cancel flag, shared with its thread; null when no job holds the slot.
std::shared_ptr<std::atomic<bool>> g_cancel;

// Failures to create "cache" or to write the file are ignored; the in-memory record remains what
// the endpoints report.
void persistOTAStatus(const otaDownloadStatus& s) {
  (void)MakeDirs("cache", 0755);
  (void)WriteFileAtomic(kOTAStatusPath, EncodeJSON(ToJSON(s)), 0644);
}

// Requires g_mu held. Any read, parse or field error keeps the default record.
void loadPersistedOTAStatusLocked() {
  if (g_restored) return;
  g_restored = true;
  Result<std::string> raw = ReadFile(kOTAStatusPath);
  if (!raw.ok()) return;
  Result<Json> j = ParseJSON(*raw);
  if (!j.ok() || !j->is_object()) return;
  otaDownloadStatus s;
  JsonReader r(&*j, "ota-download");
  r.Str("state", &s.state);
  r.Str("filename", &s.filename);
  r.Int("received", &s.received);
  r.Int("total", &s.total);
  int64_t percent = 0;
  r.Int("percent", &percent);
  s.percent = static_cast<int>(percent);
  r.Int("speed_bps", &s.speed_bps);
  r.Str("error", &s.error);
  r.Int("updated_at", &s.updated_at);
  r.Str("no_range_notice", &s.no_range_notice);
  if (!r.status().ok()) return;
  // After a restart no job thread exists, so a stored "running" can only be stale; it becomes
  // "paused" with a hint to resume.
  if (s.state == "running") {
    s.state = "paused";
    s.error = "进程重启后请继续下载";
  }
  g_status = s;
}

// Applies `change` under the lock, stamps the record and mirrors it to its file.
template <typename F>
void setOTAStatus(F&& change) {
  // The record is copied under the lock and written to disk after it is released, so file I/O
  // never holds g_mu.
  otaDownloadStatus copy;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    loadPersistedOTAStatusLocked();
    // An empty state is normalised to "idle" before `change` runs, so callbacks can compare states
    // directly.
    if (g_status.state.empty()) g_status.state = "idle";
    change(g_status);
    // Every call stamps the time, including calls where `change` returned early, such as a
    // progress update after a cancel.
    g_status.updated_at = internal::NowUnix();
    copy = g_status;
  }
  persistOTAStatus(copy);
}

// Releases the slot and drops the cancel flag under the lock, then wakes waiters after unlocking.
void ClearJob() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_job = false;
    g_cancel.reset();
  }
  g_job_cv.notify_all();
}

Result<std::string> WorkingFolder() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return ErrnoStatus("getcwd", ".", errno);
  return std::string(buf);
}

// Returns 0 for both a missing and an empty file; `ok` tells them apart.
int64_t FileSize(const std::string& path, bool* ok = nullptr) {
  struct stat st {};
  bool good = stat(path.c_str(), &st) == 0;
  if (ok != nullptr) *ok = good;
  return good ? static_cast<int64_t>(st.st_size) : 0;
}

// For example, 50 of 200 gives 25; the result is clamped to 0..100, and an unknown total (below 1)
// gives 0.
int PercentOf(int64_t received, int64_t total) {
  if (total < 1) return 0;
  int64_t p = received * 100 / total;
  return static_cast<int>(p > 100 ? 100 : (p < 0 ? 0 : p));
}

// "bytes <first>-<last>/<size or *>": the first byte, or -1 when unreadable.
int64_t ContentRangeStart(std::string_view v) {
  v = TrimSpace(v);
  if (!StartsWith(v, "bytes ")) return -1;
  v.remove_prefix(6);
  v = TrimSpace(v);
  size_t dash = v.find('-');
  if (dash == 0 || dash == std::string_view::npos) return -1;
  int64_t n = 0;
  for (char c : v.substr(0, dash)) {
    if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// At most 18 digits keeps the value below 10^18, so it cannot overflow; an empty value, a sign or
// any non-digit gives -1, while "0" gives 0.
int64_t ParseLength(const std::string& v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Loops over short writes and retries on EINTR; any other error stops with that errno.
Status WriteAll(int fd, const char* data, size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", path, errno);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Status::OK();
}

// Resumes from the size of an existing ".part" file and makes up to five attempts, then verifies
// and renames. A cancel returns without touching the record, since CancelOTADownload has already
// set it to "paused"; a failure leaves the part file for a later resume.
void runOTADownload(std::shared_ptr<std::atomic<bool>> cancelled, std::string folder, hubOTAPackage pkg,
                    bool debug) {
  const std::string partial = JoinPath(folder, pkg.Filename + ".part");
  const std::string final_path = JoinPath(folder, pkg.Filename);
  int64_t offset = FileSize(partial);
  const internal::Timings timings = internal::CurrentTimings();
  // Called from the body callback at most every 500 ms and once at the end of each successful
  // attempt.
  auto progress = [&](int64_t received, int64_t total, int64_t speed) {
    setOTAStatus([&](otaDownloadStatus& s) {
      if (cancelled->load()) return;  // a cancel that came first keeps its "paused"
      s.state = "running";
      s.filename = pkg.Filename;
      s.received = received;
      s.total = total;
      s.percent = PercentOf(received, total);
      s.speed_bps = speed;
    });
  };

  // A part file already at the declared size skips downloading and goes straight to the hash
  // check; an unknown size (below 1) never counts as complete.
  bool complete = pkg.Size >= 1 && offset >= pkg.Size;
  if (complete) {
    setOTAStatus([&](otaDownloadStatus& s) {
      s.state = "running";
      s.filename = pkg.Filename;
      s.received = offset;
      s.total = pkg.Size;
      s.percent = 100;
      s.speed_bps = 0;
      s.error.clear();
      s.no_range_notice.clear();
    });
  }
  for (int n = 1; !complete && n <= 5; ++n) {
    if (cancelled->load()) return;
    Status st = otaDownloadOnce(cancelled, pkg, partial, offset, progress);
    if (st.ok()) break;
    if (cancelled->load()) return;
    // An attempt that failed after the part file reached the declared size is treated as finished,
    // and the hash check decides.
    if (pkg.Size >= 1 && FileSize(partial) >= pkg.Size) {
      if (debug) Logf("[ota] part complete after err ({}), finalize", st.message());
      break;
    }
    // The fifth failure records "error" with that attempt's message and stops, keeping the part
    // file.
    if (n == 5) {
      setOTAStatus([&](otaDownloadStatus& s) {
        s.state = "error";
        s.error = st.message();
      });
      return;
    }
    if (debug) Logf("[ota] download retry {}: {}", n, st.message());
    // Pauses grow as retry_unit × 1, 2, 3, 4 before attempts two to five.
    internal::Pause(timings.retry_unit * n);
    bool ok = false;
    // otaDownloadOnce takes the offset by value, so the resume point is re-read from the file; if
    // stat fails, the previous offset is kept.
    int64_t size = FileSize(partial, &ok);
    if (ok) offset = size;
  }

  Status done = verifyAndFinalize(partial, final_path, pkg.SHA256);
  if (!done.ok()) {
    setOTAStatus([&](otaDownloadStatus& s) {
      s.state = "error";
      s.error = done.message();
    });
    return;
  }
  setOTAStatus([&](otaDownloadStatus& s) {
    s.state = "done";
    s.filename = pkg.Filename;
    s.percent = 100;
    // When the package size was unknown, the total is taken from the finished file so received and
    // total still agree.
    if (s.total < 1) {
      bool ok = false;
      int64_t size = FileSize(final_path, &ok);
      if (ok) s.total = size;
    }
    s.received = s.total;
    s.speed_bps = 0;
    s.error.clear();
    s.no_range_notice.clear();
  });
}

}  // namespace

// Empty filename, error and notice are omitted; an empty state is written as "idle".
Json ToJSON(const otaDownloadStatus& s) {
  Json j = Json::object();
  j["state"] = s.state.empty() ? "idle" : s.state;
  if (!s.filename.empty()) j["filename"] = s.filename;
  j["received"] = s.received;
  j["total"] = s.total;
  j["percent"] = s.percent;
  j["speed_bps"] = s.speed_bps;
  if (!s.error.empty()) j["error"] = s.error;
  j["updated_at"] = s.updated_at;
  if (!s.no_range_notice.empty()) j["no_range_notice"] = s.no_range_notice;
  return j;
}

std::string otaPackageExistsError::Text() const {
  return fmt::format("{} 版本已存在", Version.empty() ? "?" : Version);
}

// One HTTP exchange that writes the body into the part file from `offset` on, sending a Range
// header when resuming. There is no overall timeout; the stall timeout and the cancel callback
// bound it.
Status otaDownloadOnce(const std::shared_ptr<std::atomic<bool>>& cancelled, const hubOTAPackage& pkg,
                       const std::string& partial_path, int64_t offset, const otaProgressFn& progress) {
  HTTPClientRequest req;
  req.url = pkg.URL;
  if (offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});

  HTTPClientOptions opt;
  opt.timeout = HTTPClientOptions::kNoTimeout;
  opt.connect_timeout = std::chrono::seconds(30);
  opt.follow_redirects = true;
  opt.max_redirects = 10;
  opt.url_guard = guardDownloadURL;
  opt.stall_timeout = internal::CurrentTimings().stall;
  opt.cancelled = [cancelled] { return cancelled->load(); };

  // The callbacks set `failure` when they return false, so it takes precedence over the client's
  // generic error.
  Status failure;  // set by the callbacks when they stop the exchange
  bool overflow = false;
  int fd = -1;
  int64_t total = 0, limit = 0, window_count = 0;
  Clock::time_point window_start, last_report;

  opt.on_head = [&](const HTTPClientResponse& head) {
    // A 200 answer to a range request carries the whole file, so the part file is deleted and the
    // offset reset; opening below then truncates and writing starts from byte 0.
    if (offset > 0 && head.status == 200) {  // the source ignored the range
      (void)unlink(partial_path.c_str());
      offset = 0;
      setOTAStatus([&](otaDownloadStatus& s) {
        if (cancelled->load()) return;
        s.no_range_notice = "源不支持断点续传，将重新下载";
        s.received = 0;
      });
    }
    if (head.status != 200 && head.status != 206) {
      failure = Error(fmt::format("下载失败 HTTP {}", head.status));
      return false;
    }
    if (head.status == 206) {
      const std::string range = head.Header("Content-Range");
      // A 206 must begin exactly at the requested byte; a missing header reads as -1 and fails.
      // For example, a request from 1000 answered "bytes 0-…" is refused.
      if (ContentRangeStart(range) != offset) {
        failure = Error(fmt::format("续传响应范围不符（请求自 {} 字节，Content-Range: {}）", offset,
                                    range.empty() ? "无" : range));
        return false;
      }
    }
    const int64_t length = ParseLength(head.Header("Content-Length"));
    // For a 206, total is offset + length (1000 + 4000 = 5000); for a 200, it is the declared
    // size, else the length; with no length, the declared size. limit is the declared size when
    // known, else total, and 0 disables the check.
    if (length > 0) {
      total = head.status == 206 ? offset + length : (pkg.Size != 0 ? pkg.Size : length);
    } else {
      total = pkg.Size;
    }
    limit = pkg.Size >= 1 ? pkg.Size : total;
    fd = offset > 0 ? ::open(partial_path.c_str(), O_WRONLY | O_CLOEXEC)
                    : ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failure = ErrnoStatus("open", partial_path, errno);
      return false;
    }
    // Positions at the offset and cuts off any bytes past it, so the file holds exactly the prefix
    // being resumed; an ftruncate error is also reported as "seek".
    if (offset > 0 && (::lseek(fd, offset, SEEK_SET) < 0 || ::ftruncate(fd, offset) != 0)) {
      failure = ErrnoStatus("seek", partial_path, errno);
      return false;
    }
    window_start = last_report = Clock::now();
    return true;
  };
  opt.on_body = [&](std::string_view piece) {
    // For example, with limit 5000, offset 4900 and a 200-byte piece, 5100 > 5000 stops the
    // exchange, and the part file is deleted below.
    if (limit > 0 && offset + static_cast<int64_t>(piece.size()) > limit) {
      // The source sends another file than it announced: keep nothing of it.
      failure = Error(fmt::format("下载内容超过声明大小（{} 字节）", limit));
      overflow = true;
      return false;
    }
    Status w = WriteAll(fd, piece.data(), piece.size(), partial_path);
    if (!w.ok()) {
      failure = w;
      return false;
    }
    offset += static_cast<int64_t>(piece.size());
    window_count += static_cast<int64_t>(piece.size());
    const Clock::time_point now = Clock::now();
    // Progress goes out at most every 500 ms. Speed is averaged over a window of at least one
    // second, otherwise reported as 0 while the window keeps growing; 3,000,000 bytes over 1.5 s
    // gives 2,000,000.
    if (now - last_report >= std::chrono::milliseconds(500)) {
      const double w_sec = std::chrono::duration<double>(now - window_start).count();
      int64_t speed = 0;
      if (w_sec >= 1.0) {
        speed = static_cast<int64_t>(static_cast<double>(window_count) / w_sec);
        window_start = now;
        window_count = 0;
      }
      progress(offset, total, speed);
      last_report = now;
    }
    return true;
  };

  HTTPErrorKind kind = HTTPErrorKind::kNone;
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt, &kind);
  // The part file is deleted only on overflow; the reported error is the callback's failure first,
  // then "已取消" for a cancel, then the client's own error.
  if (!res.ok()) {
    if (fd >= 0) ::close(fd);
    if (overflow) (void)unlink(partial_path.c_str());
    if (!failure.ok()) return failure;
    if (kind == HTTPErrorKind::kCancelled) return Error("已取消");
    return res.status();
  }
  // Success without an open file means on_head never opened one.
  if (fd < 0) return failure.ok() ? Error("下载失败：没有内容") : failure;
  (void)::fsync(fd);
  if (::close(fd) != 0) return ErrnoStatus("close", partial_path, errno);
  // A final report with speed 0 shows the full count.
  progress(offset, total, 0);
  return Status::OK();
}

// A missing part file gets its own message; the sum is compared case-insensitively.
Status verifyAndFinalize(const std::string& partial_path, const std::string& final_path,
                         const std::string& expected_sha256) {
  Result<std::string> hex = otaFileSHA256(partial_path);
  if (!hex.ok()) {
    if (hex.status().code() == Code::kNotFound) return Error("找不到未完成文件");
    return hex.status();
  }
  if (!EqualFoldAscii(*hex, expected_sha256)) {
    // A partial file that cannot be the package would only fail again.
    (void)unlink(partial_path.c_str());
    return Error("SHA256 校验失败");
  }
  Status moved = otaReplaceFile(partial_path, final_path);
  if (!moved.ok()) return Status(moved.code(), "落盘失败: " + moved.message());
  return Status::OK();
}

// Deletes the destination, then tries rename up to eight times with pauses of unit × 1 … 7,
// deleting the destination again before each retry. If every rename fails, it copies instead; if
// the source cannot be opened, the last rename error is returned.
Status otaReplaceFile(const std::string& source, const std::string& destination) {
  const auto unit = internal::CurrentTimings().rename_unit;
  (void)unlink(destination.c_str());
  Status last;
  for (int k = 1; k <= 8; ++k) {
    if (k > 1) {
      internal::Pause(unit * (k - 1));
      (void)unlink(destination.c_str());
    }
    if (::rename(source.c_str(), destination.c_str()) == 0) return Status::OK();
    last = ErrnoStatus("rename", source, errno);
  }
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last;
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    Status open_err = ErrnoStatus("open", destination, errno);
    ::close(in);
    return Status(last.code(), last.message() + "; copy fallback open: " + open_err.message());
  }
  Status copy;
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy = ErrnoStatus("read", source, errno);
      break;
    }
    if (n == 0) break;
    copy = WriteAll(out, buf, static_cast<size_t>(n), destination);
    if (!copy.ok()) break;
  }
  if (copy.ok() && ::fsync(out) != 0) copy = ErrnoStatus("fsync", destination, errno);
  if (::close(out) != 0 && copy.ok()) copy = ErrnoStatus("close", destination, errno);
  Status close_in = ::close(in) == 0 ? Status::OK() : ErrnoStatus("close", source, errno);
  // A failed copy removes the partial destination; after a good copy, failing to remove the source
  // is only logged and the result is still success.
  if (!copy.ok()) {
    (void)unlink(destination.c_str());
    return copy;
  }
  if (!close_in.ok()) return close_in;
  if (unlink(source.c_str()) != 0) {
    Logf("[ota] copy fallback left part file: {}", ErrnoStatus("remove", source, errno).message());
  }
  return Status::OK();
}

// The package's own name counts first if it is allowed and exists as a non-empty, non-directory
// file; otherwise any complete listed file with the same name or the same parsed version is taken.
// An empty version never matches by version.
bool otaFindExistingCompleteZip(const std::string& folder, const std::string& name_in, std::string* found) {
  const std::string name = filepathBaseSafe(name_in);
  const std::string version = parseOTAVersionFromName(name);
  if (!name.empty() && otaAllowedBasename(name)) {
    struct stat st {};
    if (stat(JoinPath(folder, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0) {
      *found = name;
      return true;
    }
  }
  Result<std::vector<otaFileEntry>> files = scanOTAFiles(folder);
  if (!files.ok()) return false;
  for (const otaFileEntry& e : *files) {
    if (e.is_partial) continue;
    if (e.filename == name || (!version.empty() && e.version == version)) {
      *found = e.filename;
      return true;
    }
  }
  return false;
}

// Removes both names and their ".part" files, so an overwrite also restarts the download from byte
// 0. Names otaSafeJoin rejects are skipped, missing files are fine, and the first other unlink
// error stops.
Status otaRemoveForOverwrite(const std::string& folder, const std::string& package_name,
                             const std::string& present_name) {
  std::vector<std::string> names;
  for (const std::string& n : {filepathBaseSafe(package_name), filepathBaseSafe(present_name)}) {
    if (n.empty()) continue;
    names.push_back(n);
    names.push_back(n + ".part");
  }
  for (const std::string& n : names) {
    if (n.empty() || n == ".part") continue;
    Result<std::string> path = otaSafeJoin(folder, n);
    if (!path.ok()) continue;
    if (unlink(path->c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", *path, errno);
  }
  return Status::OK();
}

// The slot is claimed before the slow package query, and every later failure goes through
// `refuse`, which releases it.
Status StartOTADownload(bool debug, bool overwrite, otaPackageExistsError* exists) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    loadPersistedOTAStatusLocked();
    if (g_job) return Error("已有下载任务进行中");
    g_job = true;
  }
  auto refuse = [](Status s) {
    ClearJob();
    return s;
  };
  std::shared_ptr<const tq::Config> cfg = GetConfig();
  if (cfg != nullptr && cfg->App.Debug) debug = true;
  Result<hubOTAPackage> pkg = fetchHubOTAPackage(debug);
  if (!pkg.ok()) return refuse(pkg.status());
  Result<std::string> folder = WorkingFolder();
  if (!folder.ok()) return refuse(folder.status());
  // The name passes if either it or its ".part" form is allowed.
  if (!otaAllowedBasename(pkg->Filename + ".part") && !otaAllowedBasename(pkg->Filename)) {
    return refuse(Error("文件名校验失败"));
  }
  std::string present;
  if (otaFindExistingCompleteZip(*folder, pkg->Filename, &present)) {
    if (!overwrite) {
      otaPackageExistsError e{present, parseOTAVersionFromName(present)};
      if (exists != nullptr) *exists = e;
      return refuse(Status(Code::kAlreadyExists, e.Text()));
    }
    Status removed = otaRemoveForOverwrite(*folder, pkg->Filename, present);
    if (!removed.ok()) return refuse(Error("无法删除旧升级包：" + removed.message()));
  }
  // The flag is stored before the record says "running", so any cancel that sees a running job can
  // reach it.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_cancel = cancelled;
  }
  // received starts at 0 even when a part file will be resumed; the first progress report corrects
  // it.
  setOTAStatus([&](otaDownloadStatus& s) {
    s.state = "running";
    s.filename = pkg->Filename;
    s.received = 0;
    s.total = pkg->Size;
    s.percent = 0;
    s.speed_bps = 0;
    s.error.clear();
    s.no_range_notice.clear();
  });
  try {
    // The detached thread clears the job itself after the run, including after exceptions; a
    // non-standard exception is only logged and leaves the record unchanged.
    std::thread([cancelled, f = *folder, p = *pkg, debug] {
      try {
        runOTADownload(cancelled, f, p, debug);
      } catch (const std::exception& e) {
        Logf("[ota] download task failed: {}", e.what());
        setOTAStatus([&](otaDownloadStatus& s) {
          s.state = "error";
          s.error = e.what();
        });
      } catch (...) {
        Logf("[ota] download task failed: unknown error");
      }
      ClearJob();
    }).detach();
  } catch (const std::exception& e) {
    return refuse(Error(std::string("start download task: ") + e.what()));
  }
  return Status::OK();
}

// Sets the flag when a job holds one; a "running" record turns "paused" even without a job, and
// the job's later progress updates are then ignored.
void CancelOTADownload() {
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    loadPersistedOTAStatusLocked();
    cancel = g_cancel;
  }
  if (cancel) cancel->store(true);
  setOTAStatus([](otaDownloadStatus& s) {
    if (s.state == "running") {
      s.state = "paused";
      s.error = "已取消";
    }
  });
}

// Only when no job holds the slot and nothing is running; the state is checked again inside the
// change because it can move between the two locks.
void DismissOTADownloadStatus() {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    loadPersistedOTAStatusLocked();
    idle = !g_job && g_status.state != "running";
  }
  if (!idle) return;
  setOTAStatus([](otaDownloadStatus& s) {
    if (s.state == "running") return;
    s = otaDownloadStatus{};
    s.state = "idle";
  });
}

otaDownloadStatus otaStatusSnapshot() {
  std::lock_guard<std::mutex> lock(g_mu);
  loadPersistedOTAStatusLocked();
  otaDownloadStatus s = g_status;
  if (s.state.empty()) s.state = "idle";
  return s;
}

#ifdef TQ_TEST_HOOKS
// Waits until any job thread has released the slot, then resets memory and allows the status file
// to be read again.
void TestResetOTADownload() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_job_cv.wait(lock, [] { return !g_job; });
  g_status = otaDownloadStatus{};
  g_restored = false;
  g_cancel.reset();
}

bool TestOTAJobRunning() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_job;
}
#endif

}  // namespace tq::hub
