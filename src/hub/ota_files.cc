// Package names, the listing and the SHA-256 checks.
#include "hub/ota_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/fsutil.h"
#include "core/paths.h"
#include "core/product.h"
#include "core/strutil.h"

namespace tq::hub {
namespace {

// The two compiled name patterns are built together and published through g_patterns only inside
// the once-block, so a reader after initOTAFilePatterns sees both.
struct Patterns {
  std::unique_ptr<RE2> package;
  std::unique_ptr<RE2> partial;
};

std::once_flag g_patterns_once;
Patterns* g_patterns = nullptr;

// Every pattern user goes through here, so the patterns exist even when nobody called
// initOTAFilePatterns first; call_once builds them a single time even under concurrent first
// calls.
const Patterns& P() {
  initOTAFilePatterns();
  return *g_patterns;
}

// Parent of an already cleaned path: "a/b" gives "a", "/x" gives "/", "x" gives "."; otaSafeJoin
// compares this with the cleaned folder.
std::string ParentOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

Json ToJSON(const otaFileEntry& e) {
  Json j = Json::object();
  j["filename"] = e.filename;
  j["version"] = e.version;
  j["edition"] = e.edition;
  j["size_bytes"] = e.size_bytes;
  j["modified_at"] = e.modified_at;
  j["is_partial"] = e.is_partial;
  j["verify_state"] = e.verify_state;
  if (!e.expected_sha.empty()) j["expected_sha"] = e.expected_sha;
  return j;
}

std::string filepathBaseSafe(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  return std::string(TrimSpace(p));
}

void initOTAFilePatterns() {
  std::call_once(g_patterns_once, [] {
    auto* p = new Patterns();
    const std::string id = RE2::QuoteMeta(ProductID());
    // The product ID is quoted so any regex characters in it match literally; both patterns are
    // anchored, and each of the three version fields is digits only.
    p->package = std::make_unique<RE2>("^" + id + "-[0-9]+\\.[0-9]+\\.[0-9]+\\.zip$");
    p->partial = std::make_unique<RE2>("^" + id + "-[0-9]+\\.[0-9]+\\.[0-9]+\\.zip\\.part$");
    g_patterns = p;
  });
}

bool otaAllowedBasename(std::string_view name) {
  const Patterns& p = P();
  // Only the base name is tested, so "dir/<id>-1.0.0.zip" passes; callers then keep just the base
  // name.
  std::string base = filepathBaseSafe(name);
  if (base.empty() || Contains(base, "..")) return false;
  return RE2::FullMatch(base, *p.package) || RE2::FullMatch(base, *p.partial);
}

bool otaIsPartialName(std::string_view name) { return RE2::FullMatch(filepathBaseSafe(name), *P().partial); }

Result<std::string> otaSafeJoin(const std::string& folder, std::string_view name) {
  const Status bad(Code::kInvalidArgument, "invalid argument");
  std::string base = filepathBaseSafe(name);
  if (!otaAllowedBasename(base)) return bad;
  std::string joined = CleanPath(folder + "/" + base);
  // After cleaning, the file must sit directly in the folder; cleaning the folder too makes
  // "/data/ota/" and "/data/ota" compare equal.
  if (ParentOf(joined) != CleanPath(folder)) return bad;
  return joined;
}

std::string parseOTAVersionFromName(std::string_view name) {
  std::string base = filepathBaseSafe(name);
  // ".part" is stripped before ".zip", so "<id>-1.2.3.zip.part" and "<id>-1.2.3.zip" both give
  // "1.2.3"; the text after the prefix is not checked against the pattern.
  if (EndsWith(base, ".part")) base.resize(base.size() - 5);
  if (EndsWith(base, ".zip")) base.resize(base.size() - 4);
  const std::string prefix = ProductID() + "-";
  if (!StartsWith(base, prefix)) return "";
  return base.substr(prefix.size());
}

std::vector<int64_t> otaSemVerParts(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  if (!v.empty() && v.front() == 'V') v.remove_prefix(1);
  if (v.empty()) return {0};
  // Pre-release and build suffixes are dropped: "v1.10.0-rc1" gives 1, 10, 0.
  size_t cut = v.find_first_of("-+");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  std::vector<int64_t> out;
  for (const std::string& piece : Split(v, '.')) {
    std::string_view t = TrimSpace(piece);
    int64_t n = 0;
    bool overflow = false;
    size_t i = 0;
    // Only the leading digits of each piece count, so "2a" gives 2 and "x" gives 0; a piece whose
    // value would pass INT64_MAX becomes 0 instead of wrapping.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      const int d = t[i] - '0';
      if (n > (INT64_MAX - d) / 10) overflow = true;
      if (!overflow) n = n * 10 + d;
    }
    out.push_back(overflow ? 0 : n);
  }
  return out;
}

int otaSemVerCompare(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = otaSemVerParts(a), pb = otaSemVerParts(b);
  // The shorter version is padded with zeros, so "1.2" equals "1.2.0" and "1.10" ranks above
  // "1.9".
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

Result<std::vector<otaFileEntry>> scanOTAFiles(const std::string& folder) {
  const Patterns& p = P();
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return ErrnoStatus("open", folder, errno);
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  // Sorting the names first gives stable_sort below a fixed order among entries that tie on every
  // key.
  std::sort(names.begin(), names.end());
  std::vector<otaFileEntry> out;
  for (const std::string& n : names) {
    const bool partial = RE2::FullMatch(n, *p.partial);
    if (!partial && !RE2::FullMatch(n, *p.package)) continue;
    struct stat st {};
    // stat follows links; entries that vanished since the listing, or that are directories, are
    // skipped quietly.
    if (stat((folder + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    otaFileEntry e;
    e.filename = n;
    e.version = parseOTAVersionFromName(n);
    e.size_bytes = static_cast<int64_t>(st.st_size);
    e.modified_at = static_cast<int64_t>(st.st_mtime);
    e.is_partial = partial;
    out.push_back(std::move(e));
  }
  // Descending order: a higher version first, then a complete package before a partial file, then
  // the newer modification time.
  std::stable_sort(out.begin(), out.end(), [](const otaFileEntry& a, const otaFileEntry& b) {
    int c = otaSemVerCompare(a.version, b.version);
    if (c != 0) return c > 0;
    if (a.is_partial != b.is_partial) return !a.is_partial;
    return a.modified_at > b.modified_at;
  });
  return out;
}

Result<std::string> otaFileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  // The unique_ptr frees the digest context on every return, while the descriptor is closed by
  // hand on each path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Error("sha256: digest set-up failed");
  }
  // The file is read 64 KiB at a time, so a large package is never held whole; an interrupted read
  // is retried, and a failing close still fails the hash.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Status s = ErrnoStatus("read", path, errno);
      ::close(fd);
      return s;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return ErrnoStatus("close", path, errno);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::pair<bool, std::string> verifyOTAFileSHA256(const std::string& path, std::string_view expected) {
  Result<std::string> hex = otaFileSHA256(path);
  // A hashing failure gives false with no digest; without an expected value, any readable file
  // counts as a match.
  if (!hex.ok()) return {false, ""};
  if (!expected.empty()) return {EqualFoldAscii(*hex, expected), *hex};
  return {true, *hex};
}

}  // namespace tq::hub
