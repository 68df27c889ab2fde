/*
 * Serves the public document tree. HandleDocbasePath normalizes the request path, hands media and
 * PDFs to serveDocMedia, refuses blocked extensions and resolves the rest through
 * engine::ResolveDocFile, falling back to RenderFolderPage when no file resolves. A resolved file
 * is loaded as a cached rendered record keyed by its file signature. It is then answered either as
 * raw text by WriteRaw or as "doc.html" by RenderDocPage. The date helpers turn front-matter dates
 * into Unix seconds for the page's published time.
 */
#include "site/doc_page.h"

#include <chrono>
#include <ctime>

#include "core/config.h"
#include "core/ai_settings.h"
#include "core/file_server.h"
#include "core/file_guard.h"
#include "core/paths.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "engine/doc_resolve.h"
#include "engine/doc_types.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/ai_usage.h"
#include "site/engagement.h"
#include "site/folder_listing.h"
#include "site/internal/doc_cache.h"
#include "site/internal/file_state.h"
#include "site/internal/tree_watch.h"
#include "site/nav.h"
#include "site/pages.h"
#include "site/seo.h"
#include "site/services.h"

namespace tq::site {

namespace {

// Strips every leading and trailing slash: "//a/b/" gives "a/b".
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool IsMarkdownExt(std::string_view ext) { return ext == ".md" || ext == ".markdown"; }


// ---- Dates ----

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  // Reads exactly n ASCII digits starting at pos; it is false when the text is too short or any
  // character is not a digit, and *out is left untouched in that case.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // February gets 29 days only in a leap year, so 2023-02-29 fails and 2024-02-29 passes.
  int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= max;
}

// "YYYY{sep}MM{sep}DD" at the start of `s`.
bool ParseDate(std::string_view s, char sep, int* y, int* m, int* d) {
  // Only the first ten characters are checked, and callers decide whether anything may follow. The
  // date must exist, so "2024-13-01" and "2024-04-31" fail.
  return s.size() >= 10 && Digits(s, 0, 4, y) && s[4] == sep && Digits(s, 5, 2, m) &&
         s[7] == sep && Digits(s, 8, 2, d) && ValidDate(*y, *m, *d);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Worked check: 1970-01-01 becomes year 1969, since January and February count in the previous
  // year. That gives era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 = 0.
  // Negative years take the other branch so that the era division rounds down.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The fields are taken in the server's local zone; a tm_isdst of -1 lets mktime decide whether
// daylight time applies.
std::optional<int64_t> LocalTime(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime reports failure as -1, but -1 is also the valid result for one second before the epoch.
  // It is therefore accepted when the date is 1969-12-31 and treated as failure otherwise.
  if (t == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Reads "HH:MM" at pos, plus ":SS" after it when seconds is set; seconds stay 0 otherwise. Hours
// above 23 and minutes or seconds above 59 fail, so "24:00" and "23:59:60" are refused.
bool ParseClock(std::string_view s, size_t pos, bool seconds, int* h, int* mi, int* sec) {
  *sec = 0;
  if (!Digits(s, pos, 2, h) || s.size() <= pos + 2 || s[pos + 2] != ':' ||
      !Digits(s, pos + 3, 2, mi)) {
    return false;
  }
  if (seconds && (s.size() <= pos + 5 || s[pos + 5] != ':' || !Digits(s, pos + 6, 2, sec))) {
    return false;
  }
  return *h <= 23 && *mi <= 59 && *sec <= 59;
}

std::optional<int64_t> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Twenty characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", and the separator
  // must be an upper-case T.
  if (!ParseDate(s, '-', &y, &mo, &d) || s.size() < 20 || s[10] != 'T') return std::nullopt;
  if (!ParseClock(s, 11, true, &h, &mi, &sec)) return std::nullopt;
  size_t pos = 19;
  // A fraction needs at least one digit and is skipped, so the result is in whole seconds: ".5" is
  // dropped, and "." alone fails.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || s.size() <= pos + 3 || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // A positive offset means local time is ahead of UTC, so it is subtracted below:
    // "2024-01-01T10:00:00+02:00" gives 08:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, so a lower-case "z" or any trailing text fails.
  if (pos != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return days * 86400 + h * 3600 + mi * 60 + sec - offset;
}

// ---- Document page ----

void WriteRaw(const Request& req, Response& res, const internal::RenderedDoc& doc, bool markdown,
              const std::string& doc_path, std::chrono::steady_clock::time_point start) {
  // The body is the record's text, typed as Markdown for .md and .markdown files and as plain text
  // otherwise; nosniff tells browsers not to guess another type.
  res.status = 200;
  SetHeader(res, "X-Content-Type-Options", "nosniff");
  SetBody(res, doc.text,
          markdown ? "text/markdown; charset=utf-8" : "text/plain; charset=utf-8");
  // Each raw view is recorded as an "md_view" usage event with the client, the document path and
  // the time since the handler started; the result of recording is not checked.
  AIUsageEvent ev;
  ev.Feature = "md_view";
  ev.Action = "view";
  ev.OK = true;
  ev.IP = getClientIP(req);
  ev.UserAgent = HeaderValue(req, "User-Agent");
  ev.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  ev.Meta = {{"path", doc_path}};
  RecordAIUsage(ev);
}

// A single list item holding the message translated into the page language, HTML-escaped.
std::string EmptyTocItem(const std::string& lang, const char* key) {
  return "<li class=\"toc-empty\"><span class=\"text-muted\">" +
         HTMLEscape(render::GetI18n().TLang(lang, key)) + "</span></li>";
}

// Fills the template from the kept record, so kept_doc must not be null. The template shares the
// record's HTML, which keeps the record alive while the page renders.
void RenderDocPage(const Request& req, Response& res, const std::shared_ptr<const Config>& cfg,
                   const std::shared_ptr<const internal::RenderedDoc>& kept_doc,
                   const std::string& slug, const std::string& rel_path,
                   const std::string& doc_path, bool markdown) {
  const internal::RenderedDoc& doc = *kept_doc;
  SharedDocNav nav = buildSharedDocNav(slug, doc_path);

  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.SiteName = AppSiteName();
  render::ApplyLogoFields(&d, cfg.get());
  d.SiteDescription = AppSiteDescription();
  d.Description = d.SiteDescription;
  d.Keywords = AppSiteKeywords();
  d.Title = doc.title;
  // The document's HTML is shared with its kept record, not copied.
  d.SharedContentHTML = std::shared_ptr<const std::string>(kept_doc, &kept_doc->content_html);
  d.SharedNavHTML = std::move(nav.html);
  if (nav.prev) {
    d.PrevDocURL = SitePathHref(nav.prev->URL);
    d.PrevDocTitle = nav.prev->Name;
  }
  if (nav.next) {
    d.NextDocURL = SitePathHref(nav.next->URL);
    d.NextDocTitle = nav.next->Name;
  }
  // A table of contents that is empty, or already holds the empty marker, gets the translated
  // placeholder; "has_toc" is set only for a real one.
  if (doc.toc_html.empty() || Contains(doc.toc_html, "toc-empty")) {
    d.TocHTML = EmptyTocItem(d.Lang, "nav.toc_empty");
  } else {
    d.TocHTML = doc.toc_html;
    d.Extra["has_toc"] = true;
  }
  d.CurrentDir = slug;
  d.CurrentPath = "/" + doc_path;

  // Converts the nanosecond mtime to seconds, rounding down rather than toward zero:
  // -1,500,000,000 ns first gives -1, then -2.
  int64_t updated = doc.sig.mtime_ns / 1'000'000'000;
  if (doc.sig.mtime_ns < 0 && doc.sig.mtime_ns % 1'000'000'000 != 0) --updated;
  // The published time defaults to the mtime. For Markdown, a front-matter date that parses
  // replaces it, and one that does not parse leaves the mtime.
  int64_t published = updated;
  std::string description;
  if (markdown) {
    if (!doc.author.empty()) d.AuthorName = doc.author;
    description = doc.fm_description;
    if (!TrimSpace(doc.fm_date).empty()) {
      if (std::optional<int64_t> t = parseDocDate(doc.fm_date)) published = *t;
    }
  }
  // The description falls back from the front matter to the record's own description; non-Markdown
  // files only ever use the latter.
  if (description.empty()) description = doc.description;
  applyDocumentPageSEO(&d, req, slug, rel_path, d.Title, published, description, updated);
  d.HasDocSummary = false;
  d.ShowArticleLead = false;
  DocEngagement eng = LoadDocEngagement(d.CurrentPath);
  d.ViewCount = eng.Views;
  d.LikeCount = eng.Likes;
  d.IsLiked = isDocLiked(req, d.CurrentPath);
  injectSharePageFlags(&d);
  d.Extra["copy_for_ai_enabled"] = GetAIConfig().CopyForAIEnabled;
  // The template prints its own title only when the document has no top-level heading, so the
  // title never shows twice.
  d.Extra["show_title"] = !doc.has_h1;
  d.Extra["section_href"] = FolderHref(slug, "");
  d.Extra["doc_href"] = SitePathHref(d.CurrentPath);
  render::RenderKeptTemplate(res, req, req.path, "doc.html", std::move(d));
}

// The page of a folder that no document stands for: its documents and
// sub-folders in the page frame. False when `rel` is no folder of the section.
bool RenderFolderPage(const Request& req, Response& res, const std::shared_ptr<const Config>& cfg,
                      const std::string& slug, const std::string& rel) {
  // No listing means rel is not a folder of the section, and the caller then falls back to not
  // found.
  std::optional<std::vector<FolderEntry>> entries = ListDocFolder(cfg->Document.Root, slug, rel);
  if (!entries.has_value()) return false;
  const std::string doc_path = rel.empty() ? slug : slug + "/" + rel;
  SharedDocNav nav = buildSharedDocNav(slug, doc_path);

  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.SiteName = AppSiteName();
  render::ApplyLogoFields(&d, cfg.get());
  d.SiteDescription = AppSiteDescription();
  d.Description = d.SiteDescription;
  d.Keywords = AppSiteKeywords();
  const size_t last = rel.rfind('/');
  // The page name is the last segment of rel, or the slug at the section root: "intro/setup" gives
  // "setup".
  const std::string name = rel.empty() ? slug : rel.substr(last == std::string::npos ? 0 : last + 1);
  d.ContentHTML = RenderFolderListingHTML(
      *entries, render::GetI18n().TLang(d.Lang, "listing.empty"));
  d.SharedNavHTML = std::move(nav.html);
  d.TocHTML = EmptyTocItem(d.Lang, "nav.toc_empty");
  d.CurrentDir = slug;
  // The folder crumbs come from the path; the folder itself is the page.
  applyDocumentPageSEO(&d, req, slug, rel.empty() ? "" : rel + "/", name, 0, "", 0);
  // At the section root the final crumb is dropped, and whichever crumb is then last is marked as
  // the current one.
  if (rel.empty() && !d.Breadcrumbs.empty()) d.Breadcrumbs.pop_back();
  if (!d.Breadcrumbs.empty()) d.Breadcrumbs.back()["current"] = "1";
  // A listing is not an article: it is typed "website" and carries no structured-data scripts, and
  // the published and updated times passed above are 0.
  d.OGType = "website";
  d.JSONLDScripts.clear();
  d.Extra["listing"] = true;
  d.Extra["show_title"] = true;
  d.Extra["section_href"] = FolderHref(slug, "");
  render::RenderKeptTemplate(res, req, req.path, "doc.html", std::move(d));
  return true;
}

}  // namespace

// Only the last segment counts: "a.b/c" has no extension, "x/Readme.MD" gives ".md", ".bashrc"
// gives ".bashrc" and "file." gives ".".
std::string RequestExt(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return AsciiLower(last.substr(dot));
}

bool wantsMarkdown(const Request& req) {
  std::string format = AsciiLower(TrimSpace(QueryFirst(req, "format")));
  if (format == "md" || format == "markdown" || format == "raw") return true;
  std::string accept = AsciiLower(HeaderValue(req, "Accept"));
  if (accept.empty()) return false;
  // Only positions are compared, not q-values: "text/html, text/markdown" gives false, while
  // "text/markdown, text/html" gives true.
  size_t md = accept.find("text/markdown");
  if (md == std::string::npos) return false;
  size_t html = accept.find("text/html");
  if (html == std::string::npos) return true;
  return md < html;
}

// The name goes inside a quoted Content-Disposition value, so quotes and line breaks are removed:
// a/b/"x".zip/ gives x.zip.
std::string safeDownloadFilename(std::string_view name) {
  std::string_view s = name;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  std::string out;
  for (char c : s) {
    if (c != '"' && c != '\n' && c != '\r') out.push_back(c);
  }
  out = std::string(TrimSpace(out));
  if (out.empty() || out == "." || out == "..") return "download";
  return out;
}

std::optional<int64_t> parseDocDate(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  // RFC 3339 is tried first. The other layouts each need an exact length (10, 19 or 16), so
  // "2024-01-02 10:00" and "2024-01-02 10:00:00" never mix, and the date-only forms mean local
  // midnight.
  if (std::optional<int64_t> t = ParseRFC3339(s)) return t;
  int y, mo, d, h, mi, sec;
  if (s.size() == 10 && ParseDate(s, '-', &y, &mo, &d)) return LocalTime(y, mo, d, 0, 0, 0);
  if (s.size() == 10 && ParseDate(s, '/', &y, &mo, &d)) return LocalTime(y, mo, d, 0, 0, 0);
  if (s.size() == 19 && ParseDate(s, '-', &y, &mo, &d) && s[10] == ' ' &&
      ParseClock(s, 11, true, &h, &mi, &sec)) {
    return LocalTime(y, mo, d, h, mi, sec);
  }
  if (s.size() == 16 && ParseDate(s, '-', &y, &mo, &d) && s[10] == ' ' &&
      ParseClock(s, 11, false, &h, &mi, &sec)) {
    return LocalTime(y, mo, d, h, mi, 0);
  }
  return std::nullopt;
}

void serveDocMedia(const Request& req, Response& res, const std::string& root,
                   const std::string& doc_path) {
  // The checks run in order: a path that cannot be placed under the root is 403, a missing file or
  // a folder is not found, and a file reached through a link leaving the root is 403.
  Result<std::string> abs = ResolveUnderRoot(root, doc_path);
  if (!abs.ok()) return WritePlainError(res, 403, "Forbidden");
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return NotFoundHandler(req, res);
  if (!RealPathUnder(root, *abs)) {
    return WritePlainError(res, 403, "Forbidden");
  }
  std::string type;
  // Attachment types are forced to download as an octet stream with a cleaned filename; every
  // other file passes an empty type to ServeFile.
  if (engine::extInList(AsciiLower(PathExt(*abs)), engine::AttachmentExts())) {
    type = "application/octet-stream";
    std::string base = abs->substr(abs->rfind('/') + 1);
    SetHeader(res, "Content-Disposition",
              "attachment; filename=\"" + safeDownloadFilename(base) + "\"");
    SetHeader(res, "X-Content-Type-Options", "nosniff");
  }
  ServeFile(req, res, *abs, type);
}

void HandleDocbasePath(const Request& req, Response& res) {
  // Every link and tree of the page is checked against one read of the notices.
  internal::TreeWatch::Pin pin(internal::TreeWatch::Get());
  // This start time is what WriteRaw reports as the latency of a raw view.
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return WritePlainError(res, 503, "not configured");
  // For example, "/guide/intro/" becomes "guide/intro"; an empty result goes to the home page.
  const std::string doc_path(TrimSlashes(NormalizeURLPath(req.path)));
  if (doc_path.empty()) return HandleHome(req, res);
  const std::string& root = cfg->Document.Root;

  const std::string req_ext = RequestExt(doc_path);
  // Media and PDFs are served as files before any document lookup, so they never reach the
  // blocked-type check.
  if (engine::IsAllowedMediaExt(req_ext) || engine::extInList(req_ext, engine::PdfExts())) {
    return serveDocMedia(req, res, root, doc_path);
  }
  // A blocked requested extension is refused before the tree is looked at.
  if (!req_ext.empty() && engine::IsBlockedDocExt(req_ext)) {
    return WritePlainError(res, 403, "Forbidden");
  }

  // The first segment is the section slug and the rest is the path inside it: "guide/intro/setup"
  // gives "guide" and "intro/setup".
  size_t slash = doc_path.find('/');
  const std::string slug = doc_path.substr(0, slash);
  const std::string sub = slash == std::string::npos ? "" : doc_path.substr(slash + 1);
  engine::DocFile file = engine::ResolveDocFile(root, slug, sub);
  if (!file.found) {
    // A missing file falls back to a folder page only when the request has no extension or one
    // that is not a document type, so a missing "guide/x.md" is plainly not found.
    if (req_ext.empty() || !engine::IsAllowedDocExt(req_ext)) {
      if (RenderFolderPage(req, res, cfg, slug, sub)) return;
    }
    return NotFoundHandler(req, res);
  }

  // The extension is checked again on the resolved file, whose path can differ from the request.
  // Markdown passes even when it is absent from the allowed list.
  const std::string file_ext = RequestExt(file.rel_path);
  const bool markdown = IsMarkdownExt(file_ext);
  if (engine::IsBlockedDocExt(file_ext) || (!engine::IsAllowedDocExt(file_ext) && !markdown)) {
    return WritePlainError(res, 403, "Forbidden");
  }
  const internal::FileSig sig = internal::SigOf(file.st);
  // Checked in the root's own form (the path below it as asked): no working
  // folder to ask for.
  if (!S_ISREG(sig.mode) || !RealPathUnder(root, JoinPath(root, slug + "/" + file.rel_path))) {
    return NotFoundHandler(req, res);
  }
  // base_path is the section plus the folder of the file: rel path "intro/setup.md" in "guide"
  // gives "/guide/intro", while a top-level file gives "/guide".
  std::string base_path = "/" + slug;
  size_t rel_slash = file.rel_path.rfind('/');
  if (rel_slash != std::string::npos) {
    std::string dir = file.rel_path.substr(0, rel_slash);
    if (!dir.empty() && dir != ".") base_path += "/" + dir;
  }
  std::shared_ptr<const internal::RenderedDoc> doc =
      internal::LoadRenderedDoc(cfg, file.abs_path, file.rel_path, base_path, sig);
  if (doc == nullptr) return NotFoundHandler(req, res);

  // Raw text is chosen per request after loading, so both kinds of answer use the same cached
  // record.
  if (wantsMarkdown(req)) return WriteRaw(req, res, *doc, markdown, doc_path, start);
  RenderDocPage(req, res, cfg, doc, slug, file.rel_path, doc_path, markdown);
}

}  // namespace tq::site
