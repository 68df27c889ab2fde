/*
 * Lexical path handling for the HTTP front, with CleanPath as the base that JoinPath and
 * NormalizeURLPath build on. The blocked-path guard and the static-file test work on normalized or
 * cleaned forms, so doubled slashes or "." segments meet the same rules. ResolveUnderRoot joins a
 * cleaned relative path to the absolute root and checks that the result still begins with the root
 * at a segment boundary.
 */
#include "core/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fsutil.h"
#include "core/strutil.h"

namespace tq {
namespace {

constexpr std::string_view kBlockedPrefixes[] = {"/data/", "/cache/", "/language/"};

constexpr std::string_view kStaticExtensionAllowList[] = {
    ".css", ".js", ".map", ".png", ".jpg", ".jpeg", ".gif",
    ".svg", ".webp", ".ico", ".woff", ".woff2", ".ttf", ".eot",
};

}  // namespace

// dotdot_floor keeps the leading ".." of a relative path from being popped: "a/../../b" pops a,
// keeps the next "..", and gives "../b". On a rooted path such ".." are dropped, so "/../a" gives
// "/a".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdot_floor = 0;  // segments below this index are leading ".." of a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > dotdot_floor) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        dotdot_floor = out.size();
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r;
  if (rooted) r.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r.push_back('/');
    r.append(out[k]);
  }
  if (r.empty()) return ".";
  return r;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Two empty parts give "", not "."; a rooted b does not replace a, so ("/x", "/y") gives "/x/y".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanPath(s);
}

std::string NormalizeURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string c = CleanPath(p);
  if (c == ".") return "/";
  if (c[0] != '/') c.insert(c.begin(), '/');
  return c;
}

bool IsLanguagePackFlagSVGPath(std::string_view raw) {
  // Any ".." is refused before normalizing, even inside a name. Exactly two segments must follow
  // the prefix, so "/language/en/flag.SVG" passes and "/language/en/x/flag.svg" does not.
  if (Contains(raw, "..")) return false;
  std::string p = NormalizeURLPath(raw);
  constexpr std::string_view kPrefix = "/language/";
  if (!StartsWith(p, kPrefix) || p.size() == kPrefix.size()) return false;
  std::vector<std::string> parts = Split(std::string_view(p).substr(kPrefix.size()), '/');
  if (parts.size() != 2) return false;
  std::string_view folder = TrimSpace(parts[0]);
  std::string_view file = TrimSpace(parts[1]);
  if (folder.empty() || file.empty() || Contains(parts[0], "\\")) return false;
  size_t dot = file.rfind('.');
  return dot != std::string_view::npos && EqualFoldAscii(file.substr(dot), ".svg");
}

bool IsBlockedSensitivePath(std::string_view raw) {
  std::string p = NormalizeURLPath(raw);
  // Exceptions are tested before the blocks: "/cache//logo/a.png" normalizes into the logo tree
  // and is allowed, while "/cache/logos" lies outside that tree and is blocked by "/cache/".
  if (p == "/cache/logo" || StartsWith(p, "/cache/logo/")) return false;
  if (IsLanguagePackFlagSVGPath(p)) return false;
  if (p == "/data" || p == "/cache" || p == "/language") return true;
  for (std::string_view prefix : kBlockedPrefixes) {
    if (StartsWith(p, prefix)) return true;
  }
  return false;
}

std::string PathExt(std::string_view p) {
  size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot));
}

bool IsSafeStaticRelativePath(std::string_view rel) {
  if (rel.empty() || rel == "." || Contains(rel, "..")) return false;
  if (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);
  // Cleaning against "/" makes the result rooted. The extension is compared in lower case, so
  // "css/app.CSS" passes.
  std::string cleaned = CleanPath("/" + std::string(rel));
  if (Contains(cleaned, "..")) return false;
  std::string ext = AsciiLower(PathExt(cleaned));
  for (std::string_view allowed : kStaticExtensionAllowList) {
    if (ext == allowed) return true;
  }
  return false;
}

Result<std::string> AbsPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) return ErrnoStatus("getwd", "", errno);
  return JoinPath(buf, p);
}

Result<std::string> ResolveUnderRoot(std::string_view root, std::string_view rel) {
  Result<std::string> abs_root = AbsPath(root);
  if (!abs_root.ok()) return abs_root.status();
  std::string r(rel);
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  r = CleanPath(r);
  // Backslashes become slashes before cleaning, so they cannot hide a "..". The leading slash is
  // dropped, so an absolute rel is read under the root: "/etc/x" resolves to root/etc/x, while
  // "a/../../etc" cleans to "../etc" and is refused.
  if (!r.empty() && r[0] == '/') r.erase(0, 1);
  const Status escape(Code::kPermissionDenied, kPathEscapesRoot);
  if (r == ".." || StartsWith(r, "../") || Contains(r, "/../")) return escape;
  std::string candidate = JoinPath(*abs_root, r);
  const std::string& base = *abs_root;
  // Requiring '/' after the base keeps a sibling such as /srv/wwwx from passing as inside
  // /srv/www; rel "" cleans to "." and yields the root itself.
  bool inside = candidate == base ||
                (StartsWith(candidate, base) &&
                 (base == "/" || candidate[base.size()] == '/'));
  if (!inside) return escape;
  return candidate;
}

}  // namespace tq
