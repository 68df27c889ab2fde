// The footer navigation of the site pages: the list in
// "cache/site_pages_nav.json", its normalisation and defaults, and the
// footer links of one page.
#include <algorithm>
#include <map>
#include <mutex>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "render/i18n.h"
#include "site/internal/published_record.h"
#include "site/internal/runes.h"
#include "site/internal/site_pages_internal.h"
#include "site/site_pages.h"

namespace tq::site {

namespace {

// One save at a time (a save normalises, writes and publishes).
std::mutex g_save_mu;

// A stable sort by Sort, then by stem; items equal in both keep their incoming order.
void SortItems(std::vector<SitePageNavItem>* items) {
  std::stable_sort(items->begin(), items->end(), [](const SitePageNavItem& a, const SitePageNavItem& b) {
    if (a.Sort != b.Sort) return a.Sort < b.Sort;
    return a.Stem < b.Stem;
  });
}

// A missing file quietly gives the defaults, and any other read error is logged before the
// defaults are used. A file that fails to parse, is not an object, has unreadable items or fails
// normalisation is set aside through KeepDamagedFileAside, and the defaults stand in, so a damaged
// file never leaves the footer empty.
std::vector<SitePageNavItem> loadSitePagesNavFromDisk() {
  Result<std::string> data = ReadFile(kSitePagesNavFile);
  if (!data.ok()) {
    if (data.status().code() != Code::kNotFound) Logf("site pages: {}", data.status().message());
    return defaultSitePageNavItems();
  }
  Result<Json> doc = ParseJSON(internal::SkipBOM(*data));
  Status st = doc.status();
  std::vector<SitePageNavItem> raw;
  if (doc.ok()) {
    if (!doc->is_object()) {
      st = InvalidArgument("not an object");
    } else {
      JsonReader r(&*doc, "");
      // Each object of "items" is read field by field; a field of the wrong type shows up in
      // r.status() and makes the whole file count as damaged.
      r.ObjectList("items", [&raw](JsonReader& item, size_t) {
        SitePageNavItem it;
        item.Str("stem", &it.Stem);
        item.Bool("enabled", &it.Enabled);
        item.Str("label", &it.Label);
        item.Str("url", &it.URL);
        item.Int("sort", &it.Sort);
        raw.push_back(std::move(it));
      });
      st = r.status();
    }
  }
  if (st.ok()) {
    Result<std::vector<SitePageNavItem>> list = normalizeSitePageNavItems(raw);
    if (list.ok()) return std::move(*list);
    st = list.status();
  }
  internal::KeepDamagedFileAside(kSitePagesNavFile, "footer navigation", st.message());
  return defaultSitePageNavItems();
}

// The first Get loads the list through loadSitePagesNavFromDisk. The record is created with new
// and never deleted, so it is still usable during static destruction.
internal::PublishedRecord<std::vector<SitePageNavItem>>& Items() {
  static auto* items =
      new internal::PublishedRecord<std::vector<SitePageNavItem>>(loadSitePagesNavFromDisk);
  return *items;
}

// Requires: g_save_mu held.
Status SaveLocked(const std::vector<SitePageNavItem>& items) {
  // Normalising first means the list written to disk and the list published are the same.
  // Publishing comes only after a successful write, so a failed write leaves the old list both on
  // disk and in memory.
  Result<std::vector<SitePageNavItem>> list = normalizeSitePageNavItems(items);
  if (!list.ok()) return list.status();
  Json arr = Json::array();
  for (const SitePageNavItem& it : *list) {
    Json j = Json::object();
    j["stem"] = it.Stem;
    j["enabled"] = it.Enabled;
    j["label"] = it.Label;
    j["url"] = it.URL;
    j["sort"] = it.Sort;
    arr.push_back(std::move(j));
  }
  Json doc = Json::object();
  doc["items"] = std::move(arr);
  Status s = WriteFileAtomic(kSitePagesNavFile, EncodeJSONIndent(doc, "  "), 0644, true);
  if (!s.ok()) return s;
  Items().Publish(std::move(*list));
  return Status::OK();
}

// A custom page uses its own label. Other stems look up the translation "footer.link_<stem>"; a
// blank result, or one equal to the key (no translation found), falls back to the bare stem.
std::string defaultFooterLabel(std::string_view lang, const std::string& stem) {
  if (IsCustomPublicPageStem(stem)) return CustomPublicPageLabel(stem);
  const std::string key = "footer.link_" + stem;
  std::string t(TrimSpace(render::GetI18n().TLang(lang, key)));
  if (!t.empty() && t != key) return t;
  return stem;
}

bool IsExternalURL(std::string_view url) {
  std::string low = AsciiLower(url);
  return StartsWith(low, "http://") || StartsWith(low, "https://");
}

// Position n (from 0) of the editable stems gets (n + 1) * 10.
int64_t DefaultSort(size_t n) { return static_cast<int64_t>(n + 1) * 10; }

}  // namespace

namespace internal {

// Holds g_save_mu across the load, the edit and the save, so two concurrent edits cannot start
// from the same list and lose one of the changes.
Status UpdateSitePagesNav(const std::function<void(std::vector<SitePageNavItem>*)>& edit) {
  std::lock_guard save(g_save_mu);
  std::vector<SitePageNavItem> items = LoadSitePagesNav();
  edit(&items);
  return SaveLocked(items);
}

}  // namespace internal

// Every editable stem appears, enabled and linked to "/stem", with Sort values 10, 20, 30 … in the
// order of AllEditablePublicPageStems. Only custom pages get a label; the others stay empty so
// that defaultFooterLabel supplies one.
std::vector<SitePageNavItem> defaultSitePageNavItems() {
  std::vector<SitePageNavItem> out;
  std::vector<std::string> stems = AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) {
    const std::string& s = stems[i];
    out.push_back({s, true, IsCustomPublicPageStem(s) ? CustomPublicPageLabel(s) : "", "/" + s, DefaultSort(i)});
  }
  return out;
}

// An empty URL gives the page's own route. Unsafe schemes are refused regardless of case
// ("JavaScript:x"). An absolute http(s) URL needs a host. A site path must not be
// protocol-relative, contain ".." or carry blanks, quotes or angle brackets. Anything else, such
// as "mailto:x" or "page", is refused.
Result<std::string> normalizeSitePageNavURL(std::string_view url, std::string_view stem) {
  std::string u(TrimSpace(url));
  if (u.empty()) return PublicPageRoutePath(stem);
  std::string low = AsciiLower(u);
  for (const char* scheme : {"javascript:", "data:", "vbscript:"}) {
    if (StartsWith(low, scheme)) return InvalidArgument("unsafe url scheme");
  }
  if (IsExternalURL(u)) {
    std::optional<URLParts> parts = ParseAbsoluteURL(u);
    if (!parts || parts->host.empty()) return InvalidArgument("invalid external url");
    return u;
  }
  if (StartsWith(u, "/")) {
    // "//host" and "/\host" lead browsers to another site.
    if (u.size() > 1 && (u[1] == '/' || u[1] == '\\')) return InvalidArgument("protocol-relative url denied");
    if (Contains(u, "..")) return InvalidArgument("url path traversal denied");
    if (u.find_first_of(" \t\r\n<>\"'") != std::string::npos) return InvalidArgument("invalid url characters");
    return u;
  }
  return InvalidArgument("url must start with / or http(s)://");
}

// Items whose stem is not an overlay stem are dropped silently, and a later duplicate stem
// overwrites an earlier one. One bad label or URL fails the whole list. The result has exactly one
// item per default stem: recorded stems keep their saved values, a Sort of 0 takes its default
// slot (the third stem gets 30), and stems not recorded take their defaults.
Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items) {
  std::map<std::string, SitePageNavItem> recorded;
  for (const SitePageNavItem& in : items) {
    std::string stem(TrimSpace(in.Stem));
    if (!IsPublicPageOverlayStem(stem)) continue;
    std::string label(TrimSpace(in.Label));
    // The limit counts characters through RuneCount, not bytes.
    if (internal::RuneCount(label) > kMaxSitePageLabelChars) return InvalidArgument("label too long");
    Result<std::string> url = normalizeSitePageNavURL(in.URL, stem);
    if (!url.ok()) return url.status();
    recorded[stem] = {stem, in.Enabled, label, *url, in.Sort};
  }
  std::vector<SitePageNavItem> defaults = defaultSitePageNavItems();
  std::vector<SitePageNavItem> out;
  for (size_t i = 0; i < defaults.size(); ++i) {
    auto it = recorded.find(defaults[i].Stem);
    if (it == recorded.end()) {
      out.push_back(defaults[i]);
      continue;
    }
    SitePageNavItem item = it->second;
    if (item.Sort == 0) item.Sort = DefaultSort(i);
    out.push_back(std::move(item));
  }
  SortItems(&out);
  return out;
}

// Returns a copy of the published list, so callers can edit it freely.
std::vector<SitePageNavItem> LoadSitePagesNav() {
  return *Items().Get();
}

Status SaveSitePagesNav(const std::vector<SitePageNavItem>& items) {
  std::lock_guard save(g_save_mu);
  return SaveLocked(items);
}

namespace {

std::vector<FooterNavLink> ResolveLinks(const std::vector<SitePageNavItem>& items,
                                        std::string_view lang) {
  std::vector<FooterNavLink> out;
  for (const SitePageNavItem& it : items) {
    if (!it.Enabled) continue;
    FooterNavLink l;
    l.Stem = it.Stem;
    l.Label = std::string(TrimSpace(it.Label));
    if (l.Label.empty()) l.Label = defaultFooterLabel(lang, it.Stem);
    l.URL = std::string(TrimSpace(it.URL));
    if (l.URL.empty()) l.URL = PublicPageRoutePath(it.Stem);
    l.External = IsExternalURL(l.URL);
    out.push_back(std::move(l));
  }
  return out;
}

// The links of the last few languages asked on this thread, each kept with
// what it was made from: the footer list and the custom pages as published
// (held, so that their addresses name them) and the translations' version.
struct KeptLinks {
  std::string lang;
  std::shared_ptr<const std::vector<SitePageNavItem>> items;
  std::shared_ptr<const void> custom;
  uint64_t i18n_version = 0;
  std::vector<FooterNavLink> links;
};

}  // namespace

// A kept entry is reused only when the language, the published list and custom-pages objects
// (compared by address) and the translations' version all match. Holding the shared_ptrs keeps
// those addresses from being reused by a newer record. The cache is thread_local and needs no
// lock.
std::vector<FooterNavLink> ResolveFooterNavLinks(std::string_view lang) {
  std::shared_ptr<const std::vector<SitePageNavItem>> items = Items().Get();
  std::shared_ptr<const void> custom = internal::PublishedCustomPages();
  const uint64_t i18n_version = render::GetI18n().Version();
  thread_local std::vector<KeptLinks> kept;
  for (const KeptLinks& k : kept) {
    if (k.lang == lang && k.items == items && k.custom == custom && k.i18n_version == i18n_version) {
      return k.links;
    }
  }
  std::vector<FooterNavLink> links = ResolveLinks(*items, lang);
  // The version is read before the links are made: a pack loaded meanwhile
  // shows on the next page.
  constexpr size_t kLanguages = 4;
  // Each thread keeps at most four languages and drops the oldest-inserted first; a hit does not
  // move an entry, so the order is by insertion, not by recent use.
  if (kept.size() >= kLanguages) kept.erase(kept.begin());
  kept.push_back({std::string(lang), std::move(items), std::move(custom), i18n_version, links});
  return links;
}

void TestResetSitePages() {
  Items().Forget();
  internal::ResetCustomPages();
}

}  // namespace tq::site
