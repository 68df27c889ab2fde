/*
 * Turns an asset path into a link that carries a version as a "v" query value. The version is the
 * file's modification time when a candidate file exists on disk, else the fallback version.
 * AssetURL keeps each link in a process-wide map with the time it was checked, reuses it for up to
 * a second, and then calls stat again. A shared counter rises whenever a kept link changes, the
 * map is emptied or the fallback is reset, so callers of AssetLinksVersion can tell when pages
 * built from older links may be stale. g_mu guards the fallback version and g_links_mu guards the
 * map.
 */
#include "render/assets.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/paths.h"
#include "core/product.h"
#include "core/strutil.h"

namespace tq::render {

namespace {

std::shared_mutex g_mu;
std::string g_version;

// Links worked out before, with when their file was last looked at; the
// version changes whenever a kept link does.
std::atomic<uint64_t> g_links_version{1};
// A finished link and the steady-clock time its file was last looked at; AssetURL reuses it until
// kRecheckAfter has passed.
struct KeptLink {
  std::string url;
  std::chrono::steady_clock::time_point checked;
};

constexpr auto kRecheckAfter = std::chrono::seconds(1);
constexpr size_t kMaxKeptLinks = 512;

std::shared_mutex g_links_mu;
// Allocated once and never deleted, so calls made while static objects are being destroyed still
// find the map.
std::unordered_map<std::string, KeptLink>& KeptLinks() {
  static auto* links = new std::unordered_map<std::string, KeptLink>();
  return *links;
}


// The files on disk that a link may name, relative to the working folder.
std::vector<std::string> Candidates(std::string_view path) {
  // Only the part before "?" names a file: "/app.css?x=1" is looked up as "/app.css".
  std::string_view p = path.substr(0, path.find('?'));
  std::vector<std::string> out;
  // A leading slash is taken relative to the working folder, so "/app.css" becomes "./app.css".
  if (StartsWith(p, "/")) {
    out.push_back(CleanPath("." + std::string(p)));
  } else {
    out.push_back(CleanPath(p));
    out.push_back(CleanPath("./" + std::string(p)));
  }
  if (StartsWith(p, "/template/") || StartsWith(p, "/static/")) {
    out.push_back(CleanPath("." + std::string(p)));
  }
  if (StartsWith(p, "/assets/")) {
    // Strips the 8-character "/assets/" prefix: "/assets/app.css" becomes
    // "template/default/assets/app.css".
    out.push_back(CleanPath("template/default/assets/" + std::string(p.substr(8))));
  }
  return out;
}

}  // namespace

void SetAssetVersion(std::string_view version) {
  {
    std::unique_lock lock(g_mu);
    g_version = std::string(TrimSpace(version));
  }
  // Kept links embed the old fallback, so all of them are dropped and the counter bumped to make
  // pages rebuild.
  std::unique_lock lock(g_links_mu);
  KeptLinks().clear();
  g_links_version.fetch_add(1);
}

namespace {

// The version a file gives, or the fallback.
std::string VersionOf(std::string_view path) {
  std::string version;
  for (const std::string& c : Candidates(path)) {
    struct stat st;
    // The first candidate that exists and is not a directory decides; a file whose mtime is not
    // positive still stops the search and falls through to the fallback.
    if (stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (st.st_mtime > 0) version = std::to_string(static_cast<long long>(st.st_mtime));
      break;
    }
  }
  if (version.empty()) {
    std::shared_lock lock(g_mu);
    version = g_version;
  }
  if (version.empty()) version = kVersion;
  return version;
}

}  // namespace

std::string AssetURL(std::string_view path_in) {
  std::string_view path = TrimSpace(path_in);
  if (path.empty()) return "";
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(g_links_mu);
    auto it = KeptLinks().find(std::string(path));
    // A link checked less than a second ago is returned without touching the disk.
    if (it != KeptLinks().end() && now - it->second.checked < kRecheckAfter) return it->second.url;
  }
  std::string out(path);
  // "/a.css" with version 1234 gives "/a.css?v=1234"; "/a.css?x=1" gives "/a.css?x=1&v=1234".
  out += path.find('?') == std::string_view::npos ? "?v=" : "&v=";
  out += VersionOf(path);
  std::unique_lock lock(g_links_mu);
  // At 512 entries the whole map is dropped rather than evicting single links, and the counter is
  // bumped.
  if (KeptLinks().size() >= kMaxKeptLinks) {
    KeptLinks().clear();
    g_links_version.fetch_add(1);
  }
  KeptLink& kept = KeptLinks()[std::string(path)];
  // A first-time link does not bump the counter; only a change to an existing one does.
  if (!kept.url.empty() && kept.url != out) g_links_version.fetch_add(1);
  // Stored even when unchanged, so the check time restarts the one-second window.
  kept = KeptLink{out, now};
  return out;
}

uint64_t AssetLinksVersion() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> due;
  {
    std::shared_lock lock(g_links_mu);
    for (const auto& [path, link] : KeptLinks()) {
      if (now - link.checked >= kRecheckAfter) due.push_back(path);
    }
  }
  for (const std::string& path : due) (void)AssetURL(path);
  return g_links_version.load();
}

}  // namespace tq::render
