// Site identity for display: the stock site name, keywords and description of
// the product identity, the logo-field normalisers, and the share bar (the
// fixed platform catalogue, its normaliser and two read operations).
// Everything here is safe from any thread; the readers take the published
// configuration and never change it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace tq {

struct SiteSettings;

// ---- Stock values of the identity in force ----
// The second identity is in force when ProductID() is exactly "quenlyx".

// "Tolvanic", or "澄衡手册(Quenlyx)" under the second identity.
std::string StockSiteName();
std::string DefaultSiteKeywords();
std::string DefaultSiteDescription();

// True when `text`, trimmed, is empty or belongs to the name family of the
// identity in force (first: "tolvanic" in any ASCII case; second: "quenlyx",
// "澄衡手册" or "澄衡手册(quenlyx)" after ASCII lower-casing).
bool isStockSiteLogo(std::string_view text);
// True when `text`, trimmed, is not empty and belongs to the other identity's
// name family.
bool isOppositeBrandPackLogo(std::string_view text);

// ---- Readers of the published configuration ----

// The trimmed app.name; the stock name when it is empty, belongs to either
// name family, or no configuration is published.
std::string AppSiteName();
// The trimmed app.keywords, or the identity's default keywords when empty or
// unpublished.
std::string AppSiteKeywords();
// The trimmed app.description, or the identity's default description when
// empty or unpublished.
std::string AppSiteDescription();
// The trimmed logo text, or the stock site name when it is empty.
std::string ResolveDisplayLogoText(std::string_view logo);

// ---- Logo normalisers (pure) ----

// An icon class "bx-…", "bxs-…" or "bxl-…" (lower case, [a-z0-9-]); "" for an
// empty text; "bx-book" for anything else. "bx bx-home" gives "bx-home"; of
// several words the last one is taken.
std::string NormalizeLogoIcon(std::string_view text);
// "#rrggbb" in lower case (three digits doubled, "#" optional on input);
// "#2563eb" for an empty or invalid text.
std::string NormalizeLogoIconColor(std::string_view text);
// As NormalizeLogoIconColor, but "" for an empty or invalid text.
std::string NormalizeLogoTextColor(std::string_view text);
// "circle" for "circle" in any case with blanks around it; else "square".
std::string NormalizeLogoIconShape(std::string_view text);
// Normalises the logo fields in place: logo_type "image" or "text"; icon,
// colours and shape through the normalisers above (an empty icon stays
// empty); icon size 0 or less -> 28, then clamped to 16..48; font size 0 or
// less -> 16, then clamped to 12..36; logo trimmed. A null record is ignored.
void NormalizeAppLogoFields(AppConfig* app);
void NormalizeAppLogoFields(SiteSettings* settings);

// ---- Share bar ----

struct SharePlatform {
  const char* key;    // "link", "x", "wechat", ...
  const char* group;  // "general", "messaging", "global" or "chinese"
};

// The twenty platforms in display order with their groups.
const std::vector<SharePlatform>& SharePlatformCatalog();

// Normalises in place: without platforms the section is reset (bar on, every
// catalogue platform on); otherwise an absent bar_enabled becomes true and
// the map holds exactly the catalogue keys, each taking its old value when it
// had one and true otherwise (keys outside the catalogue are dropped).
// A null section is ignored.
void normalizeShareConfig(ShareConfig* share);

// The published share.bar_enabled; true when absent or unpublished.
bool IsShareBarEnabled();
// A new map of the twenty catalogue keys to their switches from the
// normalised published share section; all true when unpublished. The caller
// owns the map.
std::map<std::string, bool> GetSharePlatforms();

}  // namespace tq
