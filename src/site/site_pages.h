// Site pages: the five built-in pages (help, terms, privacy, contact, about)
// and up to twenty custom ones, each at "/" + its stem. Their texts come from
// the language packs ("<language folder>/<lang>/public/<stem>.json") and the
// administrator's overlays ("cache/public_pages/<lang>/<stem>.json"); the
// custom pages are listed in "cache/site_pages_custom.json" and the footer
// links in "cache/site_pages_nav.json". The two lists are loaded once and kept
// in memory behind read-write locks, replaced whole after their file was
// written; the content files are read anew on every use. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/status.h"
#include "render/page_data.h"

namespace tq::site {

using render::FooterNavLink;
using render::SitePageNavItem;

// A page's texts: "page.title" (plain text) and "page.body" (HTML), and any
// other key a file holds, carried along unchanged.
using PageContent = std::map<std::string, std::string>;

inline constexpr const char* kPublicPagesOverlayDir = "cache/public_pages";
inline constexpr const char* kSitePagesCustomFile = "cache/site_pages_custom.json";
inline constexpr const char* kSitePagesNavFile = "cache/site_pages_nav.json";
inline constexpr size_t kMaxCustomPublicPages = 20;
inline constexpr size_t kMaxPageTitleChars = 120;
inline constexpr size_t kMaxSitePageLabelChars = 64;

// ---- Stems and routes ----

// "help", "terms", "privacy", "contact", "about", in this order.
const std::vector<std::string>& BuiltinPageStems();
// The 34 stems no custom page may take (the built-in ones among them).
bool IsReservedPublicPageStem(std::string_view stem);
// The trimmed stem is built-in (exactly) or names a custom page (any case).
bool IsPublicPageOverlayStem(std::string_view stem);
// "/" + the trimmed stem for a page stem (its case kept), else "".
std::string PublicPageRoutePath(std::string_view stem);
// The router's test of a normalised path: one segment that is a page stem
// ("/help", "/help/"); "/Help" and "/help/x" are not.
bool IsPublicSitePagePath(std::string_view path);

// ---- Content and overlays ----

// The overlay file of a page in a language: "cache/public_pages/<lang>/<stem>.json"
// with the language in normal form and a custom stem in lower case. "" when
// the stem is no page stem or the language is not an installed language pack,
// so that no request value can name another file.
std::string PublicPageOverlayPath(std::string_view lang, std::string_view stem);
// The pack's texts of the page in `lang` overlaid by the overlay (a key of
// the overlay wins, also when empty); both keys always present. Empty for a
// stem that is no page.
PageContent EffectivePublicPageContent(std::string_view lang, std::string_view stem);
// What the public page shows: EffectivePublicPageContent, with a blank title
// or body taken (trimmed) from the other languages: the packs and overlays of
// "en", "zh-cn" and the identity's default language, later ones winning.
PageContent ResolvePublicPageContent(std::string_view lang, std::string_view stem);
// Whether an overlay file exists (not a folder) for the page and language.
bool PublicPageOverlayConfigured(std::string_view lang, std::string_view stem);
// Writes the overlay from the trimmed "page.title" and "page.body" of
// `values` (null: both empty), the body sanitised. Failures, nothing written:
// "invalid public page stem"; "unknown content language" (not an installed
// pack); "page title too long" (more than 120 characters); "page body too
// long" (more than 32768 bytes); a folder or write error.
Status SavePublicPageOverlay(std::string_view lang, std::string_view stem, const PageContent* values);
// Removes the overlay; a missing file is no error. "invalid public page
// stem", "unknown content language", or the removal's error.
Status DeletePublicPageOverlay(std::string_view lang, std::string_view stem);

// GET or HEAD "/<stem>": "site_page.html" (other methods: 405 "method not
// allowed"; a path that is no page: 404 "404 page not found").
void HandlePublicSitePage(const Request& req, Response& res);

// ---- Custom pages ----

struct SitePageCustomItem {
  std::string Stem;   // lower case, valid, unique
  std::string Label;  // trimmed, at most 64 characters; may be empty
  int64_t Sort = 0;
};

// A copy of the list (loaded on first use; a damaged file is renamed
// "<file>.damaged-<unix seconds>", logged, and counts as an empty list).
std::vector<SitePageCustomItem> LoadSitePagesCustom();
bool IsCustomPublicPageStem(std::string_view stem);
// The built-in stems, then the custom stems in list order.
std::vector<std::string> AllEditablePublicPageStems();
// A custom page's trimmed label, its stem when the label is empty; "" for
// any other stem.
std::string CustomPublicPageLabel(std::string_view stem);
// The stem rule on the trimmed, lower-cased stem: "page stem is required",
// "page stem too long", "page stem must be lowercase letters, digits,
// hyphen; start with a letter", "page stem is reserved".
Status ValidateCustomPublicPageStem(std::string_view stem);
// Adds a page, its enabled footer entry and a first overlay in `lang` (title
// the label, body "<p></p>"). Refusals, nothing written: the stem rule,
// "label too long", "custom page limit reached", "page stem already exists".
// Then the list's write error, or the overlay's. Creations and deletions are
// serialised, so two at once both take effect.
Status CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view lang);
// Removes a page, its footer entry and its overlays in every language.
// "not a custom page", or the list's write error.
Status DeleteCustomPublicPage(std::string_view stem);

// ---- Footer navigation ----

// A copy of the list (loaded on first use, else the defaults; a damaged file
// is renamed as above and logged).
std::vector<SitePageNavItem> LoadSitePagesNav();
// Normalises, writes and publishes the list. Refusals, nothing written:
// "label too long", "unsafe url scheme", "invalid external url", "url path
// traversal denied", "invalid url characters", "protocol-relative url
// denied", "url must start with / or http(s)://"; then the write error.
Status SaveSitePagesNav(const std::vector<SitePageNavItem>& items);
// The enabled entries as the footer links of a page in `lang`.
std::vector<FooterNavLink> ResolveFooterNavLinks(std::string_view lang);

// One entry per editable stem, enabled, at "/" + stem, sorts 10, 20, ...
std::vector<SitePageNavItem> defaultSitePageNavItems();
// The URL of an entry as stored, or the refusal (see SaveSitePagesNav).
Result<std::string> normalizeSitePageNavURL(std::string_view url, std::string_view stem);
Result<std::vector<SitePageNavItem>> normalizeSitePageNavItems(const std::vector<SitePageNavItem>& items);

// Installs the page-record hooks of the public site: the footer links, the
// compliance notices and the navigation-bar announcements.
void InstallSitePageHooks();

// Tests only: forgets the two lists so that the next use loads them again.
void TestResetSitePages();

}  // namespace tq::site
