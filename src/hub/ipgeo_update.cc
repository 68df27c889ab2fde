// The IP-geolocation package query, the download job, unpacking and the
// checked install.
#include "hub/ipgeo_update.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "hub/hub_client.h"
#include "hub/internal/hooks.h"
#include "hub/ipgeo.h"
#include "hub/ota_files.h"
#include "hub/ota_package.h"

#ifdef TQ_TEST_HOOKS
#include "hub/testing.h"
#endif

namespace tq::hub {
namespace {

using Clock = std::chrono::steady_clock;

// g_mu guards g_status and g_job. g_job_cv is notified whenever g_job is cleared.
std::mutex g_mu;  // the status lock
std::condition_variable g_job_cv;
// Status of the single download job, shared by the job thread and the admin endpoints, and
// mirrored to kIpgeoStatusPath on every change.
ipgeoDownloadStatus g_status;
// Set from the moment StartIpgeoDownload claims the slot until ClearJob. It is what makes a second
// start fail.
bool g_job = false;

template <typename F>
void setIpgeoStatus(F&& change) {
  // Applies the change under the lock, stamps UpdatedAt and copies the result. The file is written
  // from the copy after the lock is released, so disk I/O never blocks snapshot readers. Errors
  // creating the folder or writing the file are ignored.
  ipgeoDownloadStatus copy;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // An unset state becomes "idle" first, so a change that does not set State still leaves a
    // readable one.
    if (g_status.State.empty()) g_status.State = "idle";
    change(g_status);
    g_status.UpdatedAt = internal::NowUnix();
    copy = g_status;
  }
  (void)MakeDirs("cache", 0755);
  (void)WriteFileAtomic(kIpgeoStatusPath, EncodeJSON(ToJSON(copy)), 0644);
}

void ClearJob() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_job = false;
  }
  // Notified after unlocking. Waiters on g_job_cv re-check g_job under the lock.
  g_job_cv.notify_all();
}

// Unlike the admin page's helper, a getcwd failure is an error here, because the job needs a real
// folder to place files in.
Result<std::string> WorkingFolder() {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return ErrnoStatus("getcwd", ".", errno);
  return std::string(buf);
}

std::string NormalKind(std::string_view kind) { return AsciiLower(TrimSpace(kind)); }

// A package file name from the hub, reduced to a plain name of the download
// folder: its last element, or the family's default when that is empty or
// names the folder itself.
std::string PackageFileName(const hubIpgeoPackage& pkg) {
  std::string name = filepathBaseSafe(pkg.filename);
  // Empty, ".", ".." and names with control bytes (below 0x20, or 0x7f) fall back to the family
  // default: for kind v6, "ip2region_v6.zip".
  bool plain = !name.empty() && name != "." && name != "..";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) plain = false;
  }
  return plain ? name : "ip2region_" + pkg.kind + ".zip";
}

Status WriteAll(int fd, const char* data, size_t len, const std::string& path) {
  // Loops until every byte is written, advancing past short writes and retrying on EINTR. Any
  // other error returns with the path.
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

// The byte counter of one download: status updates at most every 200 ms.
struct ProgressCounter {
  // Zero means the size is unknown; percent then stays 0.
  int64_t total = 0;
  int64_t recv = 0;
  bool started = false;
  Clock::time_point lastAt;
  int64_t lastN = 0;
  int64_t speed = 0;

  void Add(size_t n) {
    recv += static_cast<int64_t>(n);
    const Clock::time_point now = Clock::now();
    // The first chunk only sets the baseline. Status is updated on the first chunk that arrives
    // 200 ms or more after the last update.
    if (!started) {
      started = true;
      lastAt = now;
      lastN = recv;
    }
    if (now - lastAt < std::chrono::milliseconds(200)) return;
    const double secs = std::chrono::duration<double>(now - lastAt).count();
    // Bytes since the last update divided by the elapsed time: 1,000,000 bytes over 0.25 s gives
    // 4,000,000 B/s.
    if (secs > 0) speed = static_cast<int64_t>(static_cast<double>(recv - lastN) / secs);
    lastAt = now;
    lastN = recv;
    int percent = 0;
    if (total > 0) {
      // The download fills 0–90%, leaving the rest for unpacking and install; 50 MiB of 100 MiB
      // gives 45. The value is capped at 90 if more arrives than expected, and 1 byte of 100 MiB
      // gives 0, which is raised to 1.
      int64_t p = recv * 90 / total;
      percent = static_cast<int>(p > 90 ? 90 : p);
      if (percent == 0 && recv > 0) percent = 1;
    }
    const int64_t r = recv, t = total, s = speed;
    setIpgeoStatus([&](ipgeoDownloadStatus& st) {
      st.State = "running";
      st.Received = r;
      st.Total = t;
      st.SpeedBPS = s;
      st.Percent = percent;
    });
  }
};

// Downloads the package into `part` while hashing it. Returns the digest.
Result<std::string> DownloadPackage(const hubIpgeoPackage& pkg, const std::string& part, int64_t* copied) {
  HTTPClientRequest req;
  req.url = pkg.package_url;
  HTTPClientOptions opt;
  // A 15-minute overall limit and a 30-second connect limit. The stall limit comes from the shared
  // timings.
  opt.timeout = std::chrono::seconds(900);
  opt.connect_timeout = std::chrono::seconds(30);
  opt.follow_redirects = true;
  opt.max_redirects = 10;
  opt.url_guard = guardDownloadURL;
  opt.stall_timeout = internal::CurrentTimings().stall;

  Status failure;
  int fd = -1;
  ProgressCounter counter;
  // The cap is the hub's declared size when it is positive and below kIpgeoMaxBytes, otherwise
  // kIpgeoMaxBytes. A declared 0 therefore allows up to the maximum, and the error text names
  // which cap was hit.
  const int64_t limit = pkg.size_bytes > 0 && pkg.size_bytes < kIpgeoMaxBytes ? pkg.size_bytes : kIpgeoMaxBytes;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest context is freed on every return by its unique_ptr.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: digest set-up failed");

  opt.on_head = [&](const HTTPClientResponse& head) {
    // A non-200 head aborts before the part file exists. fd stays -1 until a head is accepted.
    if (head.status != 200) {
      failure = Error(fmt::format("下载 HTTP {}", head.status));
      return false;
    }
    fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      failure = ErrnoStatus("open", part, errno);
      return false;
    }
    int64_t length = -1;
    const std::string cl = head.Header("Content-Length");
    // Accepted only as at most 18 decimal digits, so stoll cannot overflow. A missing, malformed
    // or zero length falls back to the hub's declared size.
    if (!cl.empty() && cl.size() < 19 && cl.find_first_not_of("0123456789") == std::string::npos) {
      length = std::stoll(cl);
    }
    counter.total = length >= 1 ? length : pkg.size_bytes;
    setIpgeoStatus([&](ipgeoDownloadStatus& st) {
      st.Total = counter.total;
      st.Received = 0;
      st.Percent = 0;
    });
    return true;
  };
  opt.on_body = [&](std::string_view piece) {
    // Checked before writing, so the part file never exceeds the limit. copied is the caller's
    // counter, used later for the final status.
    if (*copied + static_cast<int64_t>(piece.size()) > limit) {
      failure = Error(limit == kIpgeoMaxBytes ? "包体积超过上限" : "包体积超过声明大小");
      return false;
    }
    Status w = WriteAll(fd, piece.data(), piece.size(), part);
    if (!w.ok()) {
      failure = w;
      return false;
    }
    // Hashes exactly the bytes written, in order, so the digest describes the part file.
    EVP_DigestUpdate(ctx.get(), piece.data(), piece.size());
    *copied += static_cast<int64_t>(piece.size());
    counter.Add(piece.size());
    return true;
  };

  // When a callback returns false the transfer stops, and its reason in failure is reported in
  // preference to the client's own error.
  Result<HTTPClientResponse> res = SendHTTPRequest(req, opt);
  Status closed = Status::OK();
  // The file is closed even when the request failed. A close error also discards the download.
  if (fd >= 0 && ::close(fd) != 0) closed = ErrnoStatus("close", part, errno);
  if (!res.ok() || !closed.ok()) {
    (void)unlink(part.c_str());
    if (!failure.ok()) return failure;
    if (!res.ok()) return Error("下载失败: " + res.status().message());
    return closed;
  }
  // A request that never opened the file is treated as failed.
  if (fd < 0) return failure.ok() ? Error("下载失败: no body") : failure;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Builds the service from the unpacked file (this checks the database),
// renames the file into place and publishes the service.
Status InstallXdb(const std::string& folder, const std::string& kind, const std::string& tmp,
                  const std::string& target) {
  const bool v6 = kind == "v6";
  // The other family's configured file is included, so the published service keeps answering both
  // families. If it is not a regular file, that family is left empty.
  const std::string other = resolveIPGeoXdbPath(folder, ipgeoConfiguredPath(v6 ? "v4" : "v6"),
                                                v6 ? kDefaultIPGeoV4Path : kDefaultIPGeoV6Path);
  const std::string other_path = IsRegularFile(other) ? other : "";
  // Building the service is the validation: the file, its header and its family are checked before
  // anything is renamed. A rejected file is deleted, and the installed one is untouched.
  Result<std::shared_ptr<Ip2Region>> service =
      v6 ? Ip2Region::NewIp2RegionWithPath(other_path, tmp) : Ip2Region::NewIp2RegionWithPath(tmp, other_path);
  if (!service.ok()) {
    (void)unlink(tmp.c_str());
    return Error("IP 库文件校验失败，未安装: " + service.status().message());
  }
  // tmp sits beside target, so rename replaces the target in one step and readers see either the
  // old file or the new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Status s = ErrnoStatus("rename", tmp, errno);
    (void)unlink(tmp.c_str());
    return s;
  }
  // The searchers keep the file they opened; it now carries the target's name.
  PublishIPGeoService(std::move(*service));
  // The log line names the v4 file first, whichever family was just installed.
  if (hubDebugOn()) {
    Logf("[ipgeo] ready v4={} v6={}", QuoteText(v6 ? other_path : target), QuoteText(v6 ? target : other_path));
  }
  return Status::OK();
}

}  // namespace

Json ToJSON(const ipgeoDownloadStatus& s) {
  Json j = Json::object();
  // state defaults to "idle". kind, filename and error are left out when empty.
  j["state"] = s.State.empty() ? "idle" : s.State;
  if (!s.Kind.empty()) j["kind"] = s.Kind;
  if (!s.Filename.empty()) j["filename"] = s.Filename;
  j["received"] = s.Received;
  j["total"] = s.Total;
  j["percent"] = s.Percent;
  j["speed_bps"] = s.SpeedBPS;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["updated_at"] = s.UpdatedAt;
  return j;
}

std::string ipgeoConfiguredPath(std::string_view kind) {
  std::shared_ptr<const tq::Config> cfg = GetConfig();
  std::string p;
  // Anything other than "v6" reads the v4 setting. A missing config or a blank setting falls back
  // to the family default.
  if (cfg != nullptr) p = std::string(TrimSpace(kind == "v6" ? cfg->IPGeo.V6XDBPath : cfg->IPGeo.V4XDBPath));
  if (p.empty()) p = kind == "v6" ? kDefaultIPGeoV6Path : kDefaultIPGeoV4Path;
  return p;
}

// Three outcomes: an error; an empty optional when the hub has nothing usable (no data, or no
// package URL or sha256); or the package.
Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(std::string_view kind_in) {
  const std::string kind = NormalKind(kind_in);
  if (kind != "v4" && kind != "v6") return Error("kind 无效");
  if (HubBase().empty()) return Error("未配置官方 Hub");
  const std::string url = officialHubAPIURL(kHubIpgeoPath, {{"kind", kind}});
  // 25-second limit, and the reply body is capped at kIpgeoQueryCap.
  HubGetResult got = hubGet(url, std::chrono::seconds(25), kIpgeoQueryCap);
  if (!got.got_head) {
    // Before any head arrived, bad-request errors pass through as they are and others are reported
    // as a connection failure.
    if (got.kind == HTTPErrorKind::kBadRequest) return got.error;
    return Error("连接官方 Hub 失败: " + got.error.message());
  }
  if (!got.error.ok()) return got.error;
  if (got.status != 200) return Error(fmt::format("Hub 返回 HTTP {}", got.status));
  Result<hubEnvelope> env = parseHubEnvelope(got.body);
  if (!env.ok()) return Error("Hub 响应解析失败");
  if (!env->success) {
    std::string m(TrimSpace(env->message));
    return Error(m.empty() ? "Hub 返回失败" : m);
  }
  if (!env->data) return std::optional<hubIpgeoPackage>();
  hubIpgeoPackage p;
  JsonReader r(&*env->data, "data");
  r.Str("kind", &p.kind);
  r.Str("release_date", &p.release_date);
  r.Int("published_at", &p.published_at);
  r.Str("filename", &p.filename);
  r.Str("package_url", &p.package_url);
  r.Str("sha256", &p.sha256);
  r.Int("size_bytes", &p.size_bytes);
  r.Str("title", &p.title);
  // A single unreadable field rejects the whole package.
  if (!r.status().ok()) return Error("Hub 数据包解析失败");
  p.kind = NormalKind(p.kind);
  // When the hub gives no kind, the requested one is used.
  if (p.kind.empty()) p.kind = kind;
  p.package_url = std::string(TrimSpace(p.package_url));
  p.filename = std::string(TrimSpace(p.filename));
  // Lowercased, so the stored record and later comparisons use one case.
  p.sha256 = AsciiLower(TrimSpace(p.sha256));
  if (p.package_url.empty() || p.sha256.empty()) return std::optional<hubIpgeoPackage>();
  // An unapproved URL is an error rather than "no package", so the user sees why.
  if (!isAllowedOTAPackageURL(p.package_url)) return Error("官方下载地址不安全，已拒绝");
  if (p.filename.empty()) p.filename = defaultOTAFilenameFromURL(p.package_url);
  return std::optional<hubIpgeoPackage>(std::move(p));
}

Status StartIpgeoDownload(std::string_view kind_in) {
  const std::string kind = NormalKind(kind_in);
  if (kind != "v4" && kind != "v6") return Error("kind 无效");
  {
    // The slot is claimed before the hub query, so two starts cannot both proceed. Every failure
    // path after this must call ClearJob, or all later starts would fail.
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_job) return Error("已有 IP 库下载任务进行中");
    g_job = true;
  }
  Result<std::optional<hubIpgeoPackage>> pkg = fetchHubIpgeoPackage(kind);
  if (!pkg.ok()) {
    ClearJob();
    return pkg.status();
  }
  if (!pkg->has_value()) {
    ClearJob();
    return Error("官方暂无登记该类型 IP 库");
  }
  // A copy that the thread captures by value, so it outlives this call.
  const hubIpgeoPackage p = **pkg;
  // Set before the thread starts, so a poll right after the reply already sees the new job.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.State = "running";
    s.Kind = kind;
    s.Filename = p.filename;
    s.Received = 0;
    s.Total = p.size_bytes;
    s.Percent = 0;
    s.SpeedBPS = 0;
    s.Error.clear();
  });
  try {
    // Detached, so the outcome is reported only through the status. Every exception is caught,
    // because one escaping the thread would end the process.
    std::thread([p] {
      Status st;
      try {
        st = runIpgeoDownloadAndInstall(p);
      } catch (const std::exception& e) {
        Logf("[ipgeo] download job failed: {}", e.what());
        st = Error(e.what());
      } catch (...) {
        Logf("[ipgeo] download job failed: unknown error");
        st = Error("unknown error");
      }
      setIpgeoStatus([&](ipgeoDownloadStatus& s) {
        if (st.ok()) {
          s.State = "done";
          // Only success sets 100%. On error, the counters keep their last values beside the
          // message.
          s.Percent = 100;
          s.Error.clear();
        } else {
          s.State = "error";
          s.Error = st.message();
        }
      });
      // Released after the final status is written, so a new start cannot interleave with it.
      ClearJob();
    }).detach();
  } catch (const std::exception& e) {
    ClearJob();
    return Error(std::string("start download job: ") + e.what());
  }
  return Status::OK();
}

Status runIpgeoDownloadAndInstall(const hubIpgeoPackage& pkg) {
  Result<std::string> folder = WorkingFolder();
  if (!folder.ok()) return folder.status();
  const std::string dir = JoinPath(*folder, kIpgeoDownloadDir);
  if (Status s = MakeDirs(dir, 0755); !s.ok()) return s;
  const std::string name = PackageFileName(pkg);
  const std::string zip_path = JoinPath(dir, name);
  // The download goes to "<name>.part". The zip's own name is given only to a file whose SHA-256
  // matched.
  const std::string part = zip_path + ".part";
  (void)unlink(part.c_str());

  int64_t copied = 0;
  Result<std::string> digest = DownloadPackage(pkg, part, &copied);
  if (!digest.ok()) return digest.status();
  // Case-insensitive comparison with the hub's digest.
  if (!EqualFoldAscii(*digest, pkg.sha256)) {
    (void)unlink(part.c_str());
    return Error("SHA256 校验失败");
  }
  (void)unlink(zip_path.c_str());
  if (::rename(part.c_str(), zip_path.c_str()) != 0) {
    Status s = ErrnoStatus("rename", part, errno);
    (void)unlink(part.c_str());
    return s;
  }
  // 90% marks the download as done. Total is filled from the byte count when neither the hub nor
  // the reply head gave a size.
  setIpgeoStatus([&](ipgeoDownloadStatus& s) {
    s.Received = copied;
    if (s.Total <= 0) s.Total = copied;
    s.Percent = 90;
    s.SpeedBPS = 0;
  });

  // Any kind other than "v6" installs as v4.
  const std::string kind = pkg.kind == "v6" ? "v6" : "v4";
  const std::string target = resolveIPGeoXdbPath(*folder, ipgeoConfiguredPath(kind),
                                                 kind == "v6" ? kDefaultIPGeoV6Path : kDefaultIPGeoV4Path);
  const std::string entry = kind == "v6" ? "ip2region_v6.xdb" : "ip2region_v4.xdb";
  if (Status s = MakeDirs(DirName(target), 0755); !s.ok()) return s;
  // Extracts to target + ".tmp", the exact name InstallXdb then validates and renames, so the two
  // must agree.
  if (Status s = extractIpgeoZipSingleXdb(zip_path, target, entry); !s.ok()) return s;
  if (Status s = InstallXdb(*folder, kind, target + ".tmp", target); !s.ok()) return s;

  (void)unlink(zip_path.c_str());
  (void)saveIpgeoMetaKind(kind, pkg.published_at, AsciiLower(pkg.sha256), pkg.filename, internal::NowUnix());
  PersistIPGeoDefaultsIfNeeded();
  return Status::OK();
}

Status extractIpgeoZipSingleXdb(const std::string& zip_path, const std::string& target_path,
                                const std::string& expected_name) {
  int zerr = 0;
  // Opened read-only. On failure, libzip's error code is turned into text.
  zip_t* za = zip_open(zip_path.c_str(), ZIP_RDONLY, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return Error("打开 zip 失败: " + text);
  }
  // zip_discard closes the archive without writing anything, on every return.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);
  // Exactly one entry; a zip with any other entry, a directory included, is rejected.
  if (zip_get_num_entries(za, 0) != 1) return Error("zip 内须恰好一个文件");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, 0, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
    return Error(std::string("打开 zip 失败: ") + zip_strerror(za));
  }
  std::string entry = st.name;
  // Backslashes become slashes, so only the last path element must equal expected_name. Any ".."
  // anywhere in the entry still rejects it, and the data is always written to target_path.
  std::replace(entry.begin(), entry.end(), '\\', '/');
  size_t slash = entry.rfind('/');
  if ((slash == std::string::npos ? entry : entry.substr(slash + 1)) != expected_name) {
    return Error(fmt::format("zip 内文件名须为 {}", expected_name));
  }
  if (Contains(entry, "..")) return Error("非法路径");
  // The declared size must be known and within kIpgeoMaxBytes before any byte is read.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > static_cast<zip_uint64_t>(kIpgeoMaxBytes)) {
    return Error("xdb 过大");
  }
  zip_file_t* zf = zip_fopen_index(za, 0, 0);
  if (zf == nullptr) return Error(zip_strerror(za));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zf, zip_fclose);

  const std::string tmp = target_path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoStatus("open", tmp, errno);
  // From here on, every error closes fd and deletes the temporary file.
  auto fail = [&](Status s) {
    ::close(fd);
    (void)unlink(tmp.c_str());
    return s;
  };
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return fail(Error(std::string("read zip entry: ") + zip_file_strerror(zf)));
    if (n == 0) break;
    total += n;
    // The running total is capped independently of the declared size.
    if (total > kIpgeoMaxBytes) return fail(Error("xdb 过大"));
    if (Status w = WriteAll(fd, buf.data(), static_cast<size_t>(n), tmp); !w.ok()) return fail(w);
  }
  // A stream shorter or longer than the declared size is rejected.
  if (static_cast<zip_uint64_t>(total) != st.size) return fail(Error("zip 内文件长度与声明不符"));
  // Flushed to disk before close, so InstallXdb renames a file whose content is stored.
  if (::fsync(fd) != 0) return fail(ErrnoStatus("fsync", tmp, errno));
  if (::close(fd) != 0) {
    Status s = ErrnoStatus("close", tmp, errno);
    (void)unlink(tmp.c_str());
    return s;
  }
  return Status::OK();
}

// Returns a copy taken under the lock, with an unset state reported as "idle".
ipgeoDownloadStatus ipgeoStatusSnapshot() {
  std::lock_guard<std::mutex> lock(g_mu);
  ipgeoDownloadStatus s = g_status;
  if (s.State.empty()) s.State = "idle";
  return s;
}

void DismissIpgeoDownloadStatus() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Refuses while the slot is held or the state is running. The state is tested again inside
    // setIpgeoStatus because it can change between the two locks.
    if (g_job || g_status.State == "running") return;
  }
  setIpgeoStatus([](ipgeoDownloadStatus& s) {
    if (s.State == "running") return;
    // Clears kind, filename, error and counters; setIpgeoStatus then stamps UpdatedAt.
    s = ipgeoDownloadStatus{};
    s.State = "idle";
  });
}

namespace {

std::optional<ipgeoMetaEntry> MetaEntryOf(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing key or a non-object value means no record for that family.
  if (it == j.end() || !it->is_object()) return std::nullopt;
  ipgeoMetaEntry e;
  JsonReader r(&*it, key);
  r.Int("published_at", &e.published_at);
  r.Str("sha256", &e.sha256);
  r.Str("filename", &e.filename);
  r.Int("installed_at", &e.installed_at);
  return e;
}

Json MetaEntryJSON(const ipgeoMetaEntry& e) {
  Json j = Json::object();
  j["published_at"] = e.published_at;
  j["sha256"] = e.sha256;
  j["filename"] = e.filename;
  j["installed_at"] = e.installed_at;
  return j;
}

}  // namespace

std::pair<std::optional<ipgeoMetaEntry>, std::optional<ipgeoMetaEntry>> loadIpgeoMeta() {
  Result<std::string> raw = ReadFile(kIpgeoMetaPath);
  // A missing or unreadable file, bad JSON or a non-object all read as "no installs".
  if (!raw.ok()) return {};
  Result<Json> j = ParseJSON(*raw);
  if (!j.ok() || !j->is_object()) return {};
  return {MetaEntryOf(*j, "v4"), MetaEntryOf(*j, "v6")};
}

Status saveIpgeoMetaKind(std::string_view kind, int64_t published_at, const std::string& sha256,
                         const std::string& filename, int64_t installed_at) {
  // The other family's entry is read back and written again unchanged.
  auto [v4, v6] = loadIpgeoMeta();
  ipgeoMetaEntry e{published_at, sha256, filename, installed_at};
  if (kind == "v6") {
    v6 = e;
  } else {
    v4 = e;
  }
  Json j = Json::object();
  if (v4) j["v4"] = MetaEntryJSON(*v4);
  if (v6) j["v6"] = MetaEntryJSON(*v6);
  return WriteFileAtomic(kIpgeoMetaPath, EncodeJSONIndent(j, "  "), 0644, true);
}

#ifdef TQ_TEST_HOOKS
// Blocks until no job holds the slot, then clears the in-memory status; the status file is left as
// it is.
void TestResetIpgeoDownload() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_job_cv.wait(lock, [] { return !g_job; });
  g_status = ipgeoDownloadStatus{};
}

bool TestIpgeoJobRunning() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_job;
}
#endif

}  // namespace tq::hub
