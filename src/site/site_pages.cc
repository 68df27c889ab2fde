// Site pages: stems, routes, the content files and their merge, overlays and
// the public page handler.
#include "site/site_pages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/product.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/templates.h"
#include "site/compliance.h"
#include "site/internal/runes.h"
#include "site/page_sanitizer.h"

namespace tq::site {

namespace {

constexpr const char* kTitleKey = "page.title";
constexpr const char* kBodyKey = "page.body";

// A JSON object of strings; anything else (missing, damaged, null, a
// non-string member) reads as empty.
PageContent ReadJSONStringMap(const std::string& path) {
  // An empty path, from a refused language or stem, reads as empty without touching the file
  // system. A single non-string member discards the whole file, not just that member.
  if (path.empty()) return {};
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) return {};
  Result<Json> doc = ParseJSON(internal::SkipBOM(*data));
  if (!doc.ok() || !doc->is_object()) return {};
  PageContent out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// The stem that names the page's files: built-in stems as they are, custom
// stems in lower case; "" for a stem that is no page.
std::string CanonicalStem(std::string_view stem) {
  // Built-in stems match exactly and case-sensitively after trimming. Any other stem is canonical
  // only if IsCustomPublicPageStem accepts it, and then it is lower-cased.
  std::string t(TrimSpace(stem));
  for (const std::string& b : BuiltinPageStems()) {
    if (t == b) return t;
  }
  if (IsCustomPublicPageStem(t)) return AsciiLower(t);
  return "";
}

// The normal code when it may name a folder of page files, else "".
std::string PathLang(std::string_view lang) {
  // A code that fails IsSafeLangCode yields "", so PackPagePath and PublicPageOverlayPath return
  // "" and no file is read.
  std::string code = render::normalizeLang(lang);
  if (!render::IsSafeLangCode(code)) return "";
  return code;
}

std::string PackPagePath(std::string_view lang, const std::string& stem) {
  std::string code = PathLang(lang);
  if (code.empty() || stem.empty()) return "";
  return JoinPath(render::I18nRoot(), code + "/public/" + stem + ".json");
}

void MergeInto(PageContent* into, const PageContent& from) {
  // Later values win even when they are empty strings, so an overlay can blank a pack text.
  for (const auto& [k, v] : from) (*into)[k] = v;
}

void EnsureKeys(PageContent* c) {
  // try_emplace only adds a missing key and never overwrites an existing text.
  c->try_emplace(kTitleKey, "");
  c->try_emplace(kBodyKey, "");
}

PageContent MergedContent(std::string_view lang, const std::string& stem) {
  PageContent c = ReadJSONStringMap(PackPagePath(lang, stem));
  MergeInto(&c, ReadJSONStringMap(PublicPageOverlayPath(lang, stem)));
  return c;
}

PageContent FallbackPublicPageContent(const std::string& stem) {
  PageContent c;
  // Later languages win, so the default locale's texts override "zh-cn", which override "en". If
  // the default is one of the first two, it is simply merged again.
  for (const std::string& lang : {std::string("en"), std::string("zh-cn"), render::normalizeLang(GetDefaultLocale())}) {
    MergeInto(&c, MergedContent(lang, stem));
  }
  EnsureKeys(&c);
  return c;
}

}  // namespace

const std::vector<std::string>& BuiltinPageStems() {
  // The vector is never destroyed, so the returned reference stays valid even during static
  // destruction.
  static const std::vector<std::string>* stems =
      new std::vector<std::string>{"help", "terms", "privacy", "contact", "about"};
  return *stems;
}

bool IsReservedPublicPageStem(std::string_view stem) {
  static constexpr std::string_view kReserved[] = {
      "admin",  "api",      "login",     "register", "logout",      "install",     "static",
      "template", "assets", "cache",     "data",     "language",    "filestore",   "announcements",
      "search", "user",     "users",     "share",    "oauth",       "captcha",     "community",
      "docbase", "favicon.ico", "robots.txt", "sitemap.xml", "widget", "sdk",     "health",
      "status", "help",     "terms",     "privacy",  "contact",     "about"};
  // The match is exact and case-sensitive. Callers must pass the trimmed, lower-cased stem for
  // "Admin" to count as reserved.
  return std::find(std::begin(kReserved), std::end(kReserved), stem) != std::end(kReserved);
}

bool IsPublicPageOverlayStem(std::string_view stem) { return !CanonicalStem(stem).empty(); }

std::string PublicPageRoutePath(std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return "";
  // The route keeps the stem's case. HandlePublicSitePage compares this route with the normalised
  // request path.
  return "/" + std::string(TrimSpace(stem));
}

bool IsPublicSitePagePath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  // A single trailing slash is dropped, so "/help/" counts. "/" and "//" reduce to nothing and are
  // refused.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return false;
  if (p.front() == '/') p.remove_prefix(1);
  if (p.empty() || p.find('/') != std::string_view::npos) return false;
  return IsPublicPageOverlayStem(p);
}

std::string PublicPageOverlayPath(std::string_view lang, std::string_view stem) {
  std::string s = CanonicalStem(stem);
  std::string code = PathLang(lang);
  // Only installed language packs produce a path, so the folder name can never be an arbitrary
  // request value.
  if (s.empty() || code.empty() || !render::LanguagePackExists(render::I18nRoot(), code)) return "";
  return JoinPath(kPublicPagesOverlayDir, code + "/" + s + ".json");
}

PageContent EffectivePublicPageContent(std::string_view lang, std::string_view stem) {
  std::string s = CanonicalStem(stem);
  if (s.empty()) return {};
  PageContent c = MergedContent(lang, s);
  EnsureKeys(&c);
  return c;
}

PageContent ResolvePublicPageContent(std::string_view lang, std::string_view stem) {
  std::string s = CanonicalStem(stem);
  if (s.empty()) return {};
  PageContent c = EffectivePublicPageContent(lang, s);
  PageContent fallback = FallbackPublicPageContent(s);
  for (const char* key : {kTitleKey, kBodyKey}) {
    // After EnsureKeys both maps hold the key. The trimmed fallback replaces only a blank text: a
    // Spanish title of "  " with an English " Help " gives "Help".
    std::string_view fb = TrimSpace(fallback[key]);
    if (TrimSpace(c[key]).empty() && !fb.empty()) c[key] = std::string(fb);
  }
  return c;
}

bool PublicPageOverlayConfigured(std::string_view lang, std::string_view stem) {
  std::string path = PublicPageOverlayPath(lang, stem);
  if (path.empty()) return false;
  struct stat st;
  // A missing file fails stat and gives false. A folder at that path also counts as no overlay.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Status SavePublicPageOverlay(std::string_view lang, std::string_view stem, const PageContent* values) {
  if (!IsPublicPageOverlayStem(stem)) return InvalidArgument("invalid public page stem");
  std::string path = PublicPageOverlayPath(lang, stem);
  if (path.empty()) return InvalidArgument("unknown content language");
  auto value = [values](const char* key) -> std::string {
    if (values == nullptr) return "";
    auto it = values->find(key);
    return it == values->end() ? "" : std::string(TrimSpace(it->second));
  };
  std::string title = value(kTitleKey);
  std::string body = value(kBodyKey);
  // The title limit counts characters and the body limit counts bytes: 120 CJK characters pass
  // even though they take 360 bytes.
  if (internal::RuneCount(title) > kMaxPageTitleChars) return InvalidArgument("page title too long");
  if (body.size() > kMaxPublicPageBodyBytes) return InvalidArgument(kPageBodyTooLong);
  // A body the sanitiser refuses returns its status, and no file is written.
  Result<std::string> clean = SanitizePublicPageHTML(body);
  if (!clean.ok()) return clean.status();
  Json doc = Json::object();
  doc[kBodyKey] = *clean;
  doc[kTitleKey] = title;
  return WriteFileAtomic(path, EncodeJSONIndent(doc, "  "), 0644, true);
}

Status DeletePublicPageOverlay(std::string_view lang, std::string_view stem) {
  if (!IsPublicPageOverlayStem(stem)) return InvalidArgument("invalid public page stem");
  std::string path = PublicPageOverlayPath(lang, stem);
  if (path.empty()) return InvalidArgument("unknown content language");
  // A file that is already absent (ENOENT) counts as success.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return ErrnoStatus("remove", path, errno);
  return Status::OK();
}

void HandlePublicSitePage(const Request& req, Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return WritePlainError(res, 405, "method not allowed");
  const std::string path = NormalizeURLPath(req.path);
  const std::string stem = path.substr(1);
  const std::string canonical = CanonicalStem(stem);
  // The route must equal the normalised path exactly, so a stem that needed trimming to match, or
  // a differently cased built-in stem, gets 404.
  if (canonical.empty() || PublicPageRoutePath(stem) != path) return NotFound(req, res);

  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.SiteName = AppSiteName();
  PageContent content = ResolvePublicPageContent(d.Lang, canonical);
  std::string title(TrimSpace(content[kTitleKey]));
  Result<std::string> body = SanitizePublicPageHTML(content[kBodyKey]);
  // If sanitising fails, the body is shown as escaped plain text rather than dropped.
  std::string html = body.ok() ? *body : HTMLEscape(TrimSpace(content[kBodyKey]));
  // The compliance text is added after sanitising, so it does not pass through the sanitiser.
  if (canonical == "privacy") html = ApplyComplianceToPrivacyBody(html);
  // Title and Description both take the title, or the stem when the title is blank.
  d.Title = d.Description = title.empty() ? canonical : title;
  d.PageBodyHTML = std::move(html);
  d.CurrentPage = "site-" + canonical;
  render::RenderTemplateR(res, req, "site_page.html", std::move(d));
}

}  // namespace tq::site
