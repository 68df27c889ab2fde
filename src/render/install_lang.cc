/*
 * Maps language codes to install-bundle folders under the fixed root, checks and lists which
 * folders hold an install.json, and picks the wizard's language from the query, then the cookie,
 * then the default locale, then the first listed folder. LoadInstallBundle reads and parses a
 * bundle once and keeps it in a process-wide map guarded by a shared mutex. InstallTr looks up
 * single texts through that cache and returns the caller's fallback on any miss.
 */
#include "render/install_lang.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/fsutil.h"
#include "core/product.h"
#include "core/strutil.h"
#include "render/internal/text_map.h"

namespace tq::render {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRoot = "./language";

// Allows 1 to 64 characters, drawn only from lower-case ASCII letters, digits, '-' and '_', so no
// '/' or '.' can reach BundlePath. For example, "zh-cn" passes while "../x" and "EN" fail.
bool IsSafeFolder(std::string_view f) {
  if (f.empty() || f.size() > 64) return false;
  return std::all_of(f.begin(), f.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string BundlePath(std::string_view folder) {
  return std::string(kRoot) + "/" + std::string(folder) + "/install.json";
}

std::shared_mutex g_mu;
// Keyed by normalized folder name; entries are only ever added, never removed.
std::map<std::string, std::shared_ptr<const InstallBundle>, std::less<>> g_cache;

}  // namespace

// Example: " ZH_CN " becomes "zh_cn" and then "zh-cn". "fr" comes back unchanged and is not
// checked for safety here.
std::string InstallLangFolder(std::string_view code) {
  std::string c = AsciiLower(TrimSpace(code));
  if (c == "zh" || c == "zh-cn" || c == "zh_cn" || c == "zh-hans") return "zh-cn";
  if (c == "en-gb" || c == "en-us" || c == "en_us") return "en";
  return c;
}

bool InstallBundleExists(std::string_view folder) {
  return IsSafeFolder(folder) && IsRegularFile(BundlePath(folder));
}

std::vector<std::string> ListInstallLanguages() {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable root sets ec and yields an empty list. The separate tec lets a failing
  // entry be skipped without ending the loop.
  for (fs::directory_iterator it(kRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    // Directory names go through the same mapping, so an "en-us" directory counts as "en", and
    // only if "en" itself holds a bundle.
    std::string f = InstallLangFolder(it->path().filename().string());
    if (f.empty() || std::find(out.begin(), out.end(), f) != out.end()) continue;
    if (!InstallBundleExists(f)) continue;
    out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ResolveInstallLang(const Request* req) {
  if (req != nullptr) {
    std::string f = InstallLangFolder(QueryFirst(*req, "lang"));
    if (InstallBundleExists(f)) return f;
    f = InstallLangFolder(CookieValue(*req, "tq_install_lang"));
    if (InstallBundleExists(f)) return f;
  }
  std::string f = InstallLangFolder(GetDefaultLocale());
  if (InstallBundleExists(f)) return f;
  std::vector<std::string> all = ListInstallLanguages();
  if (!all.empty()) return all.front();
  return "zh-cn";
}

void SetInstallLangCookie(Response* res, std::string_view code) {
  if (res == nullptr) return;
  std::string f = InstallLangFolder(code);
  if (!InstallBundleExists(f)) return;
  AddHeader(*res, "Set-Cookie", "tq_install_lang=" + f + "; Path=/; Max-Age=31536000; SameSite=Lax");
}

Result<std::shared_ptr<const InstallBundle>> LoadInstallBundle(std::string_view code) {
  std::string f = InstallLangFolder(code);
  // An unknown code falls back to the alphabetically first listed folder.
  if (!InstallBundleExists(f)) {
    std::vector<std::string> all = ListInstallLanguages();
    if (all.empty()) {
      return NotFoundError("open " + BundlePath(f) + ": no such file or directory");
    }
    f = all.front();
  }
  {
    std::shared_lock lock(g_mu);
    auto it = g_cache.find(f);
    if (it != g_cache.end()) return it->second;
  }
  // On a cache miss the file is read and parsed with no lock held, so two threads may parse the
  // same bundle; the later write wins and both return a valid bundle. A failed read or parse is
  // never stored, so it is retried on the next call.
  Result<std::string> data = ReadFile(BundlePath(f));
  if (!data.ok()) return data.status();
  Result<internal::TextMap> map = internal::ParseTextMap(*data);
  if (!map.ok()) return map.status().Wrap("parse " + BundlePath(f));
  auto bundle = std::make_shared<const InstallBundle>(std::move(*map));
  std::unique_lock lock(g_mu);
  g_cache[f] = bundle;
  return std::shared_ptr<const InstallBundle>(bundle);
}

std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback) {
  Result<std::shared_ptr<const InstallBundle>> b = LoadInstallBundle(code);
  if (!b.ok()) return std::string(fallback);
  auto it = (*b)->find(key);
  if (it == (*b)->end()) return std::string(fallback);
  std::string_view t = TrimSpace(it->second);
  if (t.empty()) return std::string(fallback);
  return std::string(t);
}

}  // namespace tq::render
