/*
 * Builds the search-engine metadata of document pages: base URLs taken from the request under the
 * trust-forwarded setting, canonical paths, keywords, breadcrumbs, date strings and JSON-LD.
 * applyDocumentPageSEO drives the rest. It fills the template record in order, so that Title,
 * Description and dates are settled before keywords, breadcrumbs and structured data are derived
 * from them. It resolves the base URL once and passes it along. The JSON-LD is written by
 * ObjectWriter, which appends members to one shared string in the order the caller gives.
 */
#include "site/seo.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/product.h"
#include "core/request_origin.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "render/i18n.h"
#include "site/folder_listing.h"

namespace tq::site {

namespace {

constexpr const char* kSchemaContext = "https://schema.org";

// The configuration is read on every call. Without a published configuration, forwarded headers
// are ignored.
bool TrustForwarded() {
  std::shared_ptr<const Config> cfg = GetConfig();
  return cfg != nullptr && cfg->App.TrustForwardedHost;
}

// The listener speaks plain HTTP; TLS ends in front of it.
bool ConnectionIsTLS(const Request&) { return false; }

// Without a comma, find gives npos and the whole value is kept, so "https, http" gives "https" and
// " https " gives "https".
std::string FirstCommaItem(std::string_view v) {
  return std::string(TrimSpace(v.substr(0, v.find(','))));
}

// Every leading and trailing slash is removed: "//a/b/" gives "a/b", and "///" gives "".
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string BaseWithSlash(std::string_view base) { return TrimRightChar(base, '/') + "/"; }

// A compact JSON object written member by member; the caller gives the keys
// in ascending byte order. Strings go through the JSON writer's escaping.
class ObjectWriter {
 public:
  // The opening brace is written at once. Close must be called exactly once, or the text stays
  // unbalanced. Keys are not sorted or checked here.
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  ObjectWriter& Str(std::string_view key, std::string_view value) {
    Key(key);
    AppendJSONString(*out_, value);
    return *this;
  }
  ObjectWriter& Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_->append(json);
    return *this;
  }
  // Starts a member whose value the caller writes next.
  std::string* Open(std::string_view key) {
    // This returns the shared buffer positioned after the key and colon. The caller must write
    // exactly one complete JSON value before the next member, since the writer keeps no track of
    // it.
    Key(key);
    return out_;
  }
  void Close() { out_->push_back('}'); }

 private:
  void Key(std::string_view key) {
    // A comma precedes every key except the first, which first_ records.
    if (!first_) out_->push_back(',');
    first_ = false;
    AppendJSONString(*out_, key);
    out_->push_back(':');
  }
  std::string* out_;
  bool first_ = true;
};

// The "url" member is left out when url is empty, as it is for the author.
void TypedObject(std::string* out, std::string_view type, std::string_view name,
                 std::string_view url) {
  ObjectWriter o(out);
  o.Str("@type", type).Str("name", name);
  if (!url.empty()) o.Str("url", url);
  o.Close();
}

// strftime returns 0 when the text does not fit the 64-byte buffer, which would give an empty
// string. The layouts used here are far shorter.
std::string FormatTime(int64_t t, bool local, const char* layout) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  size_t n = strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

}  // namespace

// This uses the server's local time zone, while UTCISOTime uses UTC, so near midnight the two can
// show different days.
std::string LocalDate(int64_t unix_seconds) { return FormatTime(unix_seconds, true, "%Y-%m-%d"); }

std::string UTCISOTime(int64_t unix_seconds) {
  return FormatTime(unix_seconds, false, "%Y-%m-%dT%H:%M:%SZ");
}

std::string resolveRequestBaseURL(const Request& req) {
  const bool trust = TrustForwarded();
  std::string scheme = "http";
  // ConnectionIsTLS is always false here, so the scheme is "http" unless a trusted
  // X-Forwarded-Proto gives one.
  if (ConnectionIsTLS(req)) {
    scheme = "https";
  } else if (trust) {
    std::string proto = HeaderValue(req, "X-Forwarded-Proto");
    if (!proto.empty()) scheme = FirstCommaItem(proto);
  }
  // The host comes from the first item of the forwarded host list. publicSiteBaseURL uses the
  // whole value instead.
  const std::string host = RequestURLHost(req, ForwardedHostForm::kFirstItem);
  if (host.empty()) return FallbackSiteBase("http://localhost");
  // Unlike publicSiteBaseURL, trailing slashes are removed from the result.
  return TrimRightChar(scheme + "://" + host, '/');
}

std::string publicSiteBaseURL(const Request& req) {
  const bool trust = TrustForwarded();
  std::string scheme = ConnectionIsTLS(req) ? "https" : "http";
  if (trust) {
    // The header is trimmed before its first comma item is taken. An all-blank header leaves the
    // connection's scheme in place.
    std::string proto(TrimSpace(HeaderValue(req, "X-Forwarded-Proto")));
    if (!proto.empty()) scheme = FirstCommaItem(proto);
  }
  const std::string host = RequestURLHost(req, ForwardedHostForm::kWholeValue);
  if (host.empty()) return FallbackSiteBase("http://localhost");
  return scheme + "://" + host;
}

std::string langToHTMLTag(std::string_view code) {
  // Matching uses the trimmed, lower-cased code. An unmatched code is returned as given,
  // untrimmed: " EN-US " gives "en", and "fr-FR " stays "fr-FR ".
  std::string c = AsciiLower(TrimSpace(code));
  if (c.empty() || c == "cn" || c == "zh" || c == "zh-cn" || c == "zh_cn" || c == "zh-hans") {
    return "zh-CN";
  }
  if (c == "en" || c == "en-gb" || c == "en-us" || c == "en_us") return "en";
  return std::string(code);
}

std::string CanonicalDocPath(std::string_view slug, std::string_view rel_path) {
  // Slug "guide" with rel "/a/b.md/" gives "/guide/a/b.md". An empty slug and rel give "//", which
  // trims to "/".
  std::string p = "/" + std::string(slug) + "/" + std::string(TrimSlashes(rel_path));
  p = "/" + std::string(TrimSlashes(p));
  p = CleanPath(p);
  // This guards against CleanPath returning an empty or relative path.
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

std::string buildDocKeywords(std::string_view title, std::string_view slug,
                             std::string_view rel_path, std::string_view site_name,
                             std::string_view product_name) {
  std::vector<std::string> out;
  // Each value is trimmed. Blank values and exact, case-sensitive repeats are skipped, with the
  // first occurrence keeping its place.
  auto add = [&out](std::string_view s) {
    std::string t(TrimSpace(s));
    if (t.empty()) return;
    for (const std::string& e : out) {
      if (e == t) return;
    }
    out.push_back(std::move(t));
  };
  add(title);
  add(slug);
  std::string_view rel = TrimSlashes(rel_path);
  // Only the folders are used, not the file name: "a/b/c.md" adds "a" and "b". A path without "/"
  // adds nothing here, and empty segments from "a//b" are dropped by add.
  size_t last = rel.rfind('/');
  if (last != std::string_view::npos) {
    for (const std::string& seg : Split(rel.substr(0, last), '/')) add(seg);
  }
  add(site_name);
  add(product_name);
  add("documentation");
  add("docs");
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined += out[i];
  }
  return joined;
}

std::vector<render::TextMap> buildDocBreadcrumbs(std::string_view base_url, std::string_view slug,
                                                 std::string_view rel_path, std::string_view title,
                                                 std::string_view lang) {
  std::vector<render::TextMap> out;
  const std::string base(base_url);
  std::string home = render::GetI18n().TLang(lang, "doc.breadcrumb_home");
  // A missing translation may come back empty or as the key itself. Both cases fall back to
  // "Home".
  if (home.empty() || home == "doc.breadcrumb_home") home = "Home";
  out.push_back({{"name", home}, {"url", base + "/"}});
  const std::string s(slug);
  if (!s.empty()) out.push_back({{"name", s}, {"url", base + FolderHref(s, "")}});
  std::string rel(rel_path);
  // Backslashes become folder separators before trimming, so "a\\b.md" yields the folder "a".
  // buildDocKeywords does not do this.
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  rel = std::string(TrimSlashes(rel));
  size_t last = rel.rfind('/');
  if (last != std::string::npos) {
    std::string so_far;
    for (const std::string& raw : Split(std::string_view(rel).substr(0, last), '/')) {
      std::string seg(TrimSpace(raw));
      if (seg.empty()) continue;
      // so_far accumulates the path. For "a/b/c.md" the crumbs are "a" linking to FolderHref(slug,
      // "a") and "b" linking to FolderHref(slug, "a/b").
      so_far = so_far.empty() ? seg : so_far + "/" + seg;
      out.push_back({{"name", seg}, {"url", base + FolderHref(s, so_far)}});
    }
  }
  if (!title.empty()) {
    // With an empty slug, "/x" trims to "x". The document link is always "/" followed by slug and
    // path.
    std::string tail(TrimSlashes(s + "/" + rel));
    out.push_back({{"name", std::string(title)},
                   {"url", base + SitePathHref("/" + tail)},
                   {"current", "1"}});
  }
  // Positions are numbered after every crumb is pushed, so Home is "1". Crumbs without a "current"
  // entry get "0".
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].find("current") == out[i].end()) out[i]["current"] = "0";
    out[i]["position"] = std::to_string(i + 1);
  }
  return out;
}

// The members below are written in ascending byte order ("@" sorts before lower-case letters, and
// "dateModified" before "datePublished"). Any member added must keep that order. The result holds
// the article, the breadcrumb list when there are crumbs, and the page: two or three texts.
std::vector<std::string> buildDocJSONLDScripts(const JSONLDInput& in) {
  std::vector<std::string> out;
  const std::string site_url = BaseWithSlash(in.base_url);
  // dateModified falls back to the published time. When both are empty, neither date member is
  // written.
  const std::string& modified = !in.updated_iso.empty() ? in.updated_iso : in.published_iso;

  std::string article;
  article.reserve(1024);
  {
    ObjectWriter o(&article);
    o.Str("@context", kSchemaContext).Str("@type", "TechArticle");
    TypedObject(o.Open("author"), "Person", in.author, "");
    if (!modified.empty()) o.Str("dateModified", modified);
    if (!in.published_iso.empty()) o.Str("datePublished", in.published_iso);
    o.Str("description", in.description).Str("headline", in.title).Str("inLanguage", in.lang_tag);
    o.Raw("isAccessibleForFree", "true");
    std::string* m = o.Open("mainEntityOfPage");
    // A temporary writer on the same buffer writes the nested object, closed at once.
    ObjectWriter(m).Str("@id", in.full_url).Str("@type", "WebPage").Close();
    TypedObject(o.Open("publisher"), "Organization", in.site_name, site_url);
    o.Str("url", in.full_url);
    o.Close();
  }
  out.push_back(std::move(article));

  if (!in.breadcrumbs.empty()) {
    std::string crumbs;
    ObjectWriter o(&crumbs);
    o.Str("@context", kSchemaContext).Str("@type", "BreadcrumbList");
    std::string* list = o.Open("itemListElement");
    list->push_back('[');
    // Positions are counted here from 1, independent of the "position" entries in the maps.
    // Missing "url" or "name" entries become "".
    int64_t pos = 1;
    for (const render::TextMap& b : in.breadcrumbs) {
      auto get = [&b](const char* k) {
        auto it = b.find(k);
        return it == b.end() ? std::string() : it->second;
      };
      // Each item has a fresh writer, so the commas between array elements are written by hand.
      if (pos > 1) list->push_back(',');
      ObjectWriter item(list);
      item.Str("@type", "ListItem").Str("item", get("url")).Str("name", get("name"));
      // The position goes in as a bare number, not a string.
      item.Raw("position", std::to_string(pos++));
      item.Close();
    }
    list->push_back(']');
    o.Close();
    out.push_back(std::move(crumbs));
  }

  std::string page;
  {
    ObjectWriter o(&page);
    o.Str("@context", kSchemaContext).Str("@type", "WebPage");
    o.Str("description", in.description).Str("inLanguage", in.lang_tag);
    TypedObject(o.Open("isPartOf"), "WebSite", in.site_name, site_url);
    o.Str("name", in.title).Str("url", in.full_url);
    o.Close();
  }
  out.push_back(std::move(page));
  return out;
}

void applyDocumentPageSEO(render::TemplateData* d, const Request& req, std::string_view slug,
                          std::string_view rel_path, std::string_view title, int64_t published,
                          std::string_view description, int64_t updated) {
  if (d == nullptr) return;
  // An empty title keeps the record's existing Title. Keywords, breadcrumbs and JSON-LD all use
  // d->Title after this point.
  if (!title.empty()) d->Title = std::string(title);
  std::string desc(TrimSpace(description));
  // The description falls back to the record's own description, then to the site description, each
  // one trimmed.
  if (desc.empty()) desc = std::string(TrimSpace(d->Description));
  if (desc.empty()) desc = std::string(TrimSpace(d->SiteDescription));
  d->Description = desc;
  // The resolved site name feeds keywords and JSON-LD only. d->SiteName itself is not changed.
  std::string site_name = d->SiteName.empty() ? AppSiteName() : d->SiteName;

  const std::string base = resolveRequestBaseURL(req);
  d->SiteURL = base;
  const std::string canonical = CanonicalDocPath(slug, rel_path);
  d->FullURL = TrimRightChar(base, '/') + SitePathHref(canonical);
  d->CanonicalURL = d->FullURL;
  d->CurrentPath = canonical;
  d->OGType = "article";
  std::string author(TrimSpace(d->AuthorName));
  if (author.empty()) author = GetBrandTeam();
  d->LangTag = langToHTMLTag(d->Lang);
  d->Keywords = buildDocKeywords(d->Title, slug, rel_path, site_name, d->ProductName);

  // A missing date takes the other one. For example, published 0 with updated 1700000000 sets both
  // from 1700000000. When both are below 1, the date fields keep their earlier values.
  if (published < 1) published = updated;
  if (updated < 1) updated = published;
  if (published > 0) {
    d->PublishedAt = LocalDate(published);
    d->PublishedAtISO = UTCISOTime(published);
  }
  if (updated > 0) {
    d->UpdatedAt = LocalDate(updated);
    d->UpdatedAtISO = UTCISOTime(updated);
  }
  d->Breadcrumbs = buildDocBreadcrumbs(base, slug, rel_path, d->Title, d->Lang);

  JSONLDInput in;
  in.title = d->Title;
  in.description = d->Description;
  in.full_url = d->FullURL;
  in.base_url = base;
  in.author = author;
  in.site_name = site_name;
  in.published_iso = d->PublishedAtISO;
  in.updated_iso = d->UpdatedAtISO;
  in.lang_tag = d->LangTag;
  // The crumbs are lent to the structured data and given back.
  in.breadcrumbs = std::move(d->Breadcrumbs);
  d->JSONLDScripts = buildDocJSONLDScripts(in);
  d->Breadcrumbs = std::move(in.breadcrumbs);
}

std::string xmlEscapeSEO(std::string_view s) {
  // All other bytes, including UTF-8 sequences, are copied unchanged. Reserving the input size is
  // only a lower bound on the output.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tq::site
