/*
 * Supplies the program's branding. Build-time macros fill a BrandSettings that
 * NormalizeBrandDefaults completes and S() caches once. Every getter reads that cache and falls
 * back to the default or the second identity's value when a field is blank, and the two link
 * getters cache their URLs too. Separately, SetOfficialBrand sets a runtime product id and hub
 * base in plain globals, returned by reference; the build-time getters never read them.
 */
#include "core/product.h"

#include "build_info.h"
#include "core/strutil.h"
#include "core/urlutil.h"

namespace tq {
namespace {

constexpr const char* kMakerURL = TQ_BUILD_BRAND_URL;
constexpr const char* kMakerHost = TQ_BUILD_BRAND_HOST;
constexpr const char* kSecondURL = TQ_BUILD_SECOND_BRAND_URL;
constexpr const char* kSecondHost = TQ_BUILD_SECOND_BRAND_HOST;
constexpr const char* kSecondProductName = "澄衡手册系统";

bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

// Built on first use; the language runs a function-local static's initializer once, even with
// concurrent first calls.
const BrandSettings& S() {
  static const BrandSettings s = NormalizeBrandDefaults(BuildBrandSettings());
  return s;
}

std::string OrDefault(const std::string& v, const char* fallback) {
  std::string t = TrimSpaceCopy(v);
  return t.empty() ? std::string(fallback) : t;
}

std::string g_product_id = "tolvanic";
std::string g_hub_base = kMakerURL;

}  // namespace

// Positional: the order must match BrandSettings' fields, product_id through default_locale.
BrandSettings BuildBrandSettings() {
  return BrandSettings{TQ_BUILD_PRODUCT_ID, TQ_BUILD_PRODUCT_NAME, TQ_BUILD_BRAND_NAME,
                       TQ_BUILD_BRAND_TEAM, TQ_BUILD_BRAND_URL,    TQ_BUILD_BRAND_HOST,
                       TQ_BUILD_DEFAULT_LOCALE};
}

// For the second identity, blank fields and the default identity's stock values are replaced by
// the second identity's own, so a build that sets only the id gets consistent branding.
// Comparisons are exact: a brand_url equal to kMakerURL is swapped, but the same URL with a
// trailing '/' is kept. Otherwise only the team and a blank name are filled.
BrandSettings NormalizeBrandDefaults(BrandSettings s) {
  bool second = EqualFoldAscii(TrimSpace(s.product_id), "quenlyx");
  if (second) {
    if (Blank(s.product_name) || s.product_name == "Tolvanic" || s.product_name == "Quenlyx") {
      s.product_name = kSecondProductName;
    }
    if (Blank(s.brand_name) || s.brand_name == "Dovrentix") s.brand_name = "Morvex";
    if (Blank(s.brand_team) || s.brand_team == "Dovrentix Team" || s.brand_team == "Dovrentix") {
      s.brand_team = "Morvex";
    }
    if (Blank(s.brand_url) || s.brand_url == kMakerURL) s.brand_url = kSecondURL;
    if (Blank(s.brand_host) || s.brand_host == kMakerHost) s.brand_host = kSecondHost;
    if (Blank(s.default_locale) || s.default_locale == "en") s.default_locale = "zh-cn";
  } else {
    if (Blank(s.brand_team) || s.brand_team == "Dovrentix") s.brand_team = "Dovrentix Team";
    if (Blank(s.product_name)) s.product_name = "Tolvanic";
  }
  return s;
}

bool IsQuenlyx() { return EqualFoldAscii(TrimSpace(S().product_id), "quenlyx"); }

std::string BuildProductID() { return IsQuenlyx() ? "quenlyx" : "tolvanic"; }

std::string GetReleaseBinaryName() { return IsQuenlyx() ? "quenlyx" : "tolvanic"; }

std::string GetProductName() {
  return OrDefault(S().product_name, IsQuenlyx() ? kSecondProductName : "Tolvanic");
}

std::string GetSiteLogoText() { return IsQuenlyx() ? "澄衡手册(Quenlyx)" : GetProductName(); }

std::string GetProductDisplayName() {
  return IsQuenlyx() ? GetProductName() + "(quenlyx)" : GetProductName();
}

std::string GetBrandName() { return OrDefault(S().brand_name, IsQuenlyx() ? "Morvex" : "Dovrentix"); }

std::string GetBrandTeam() {
  return OrDefault(S().brand_team, IsQuenlyx() ? "Morvex" : "Dovrentix Team");
}

std::string GetBrandURL() {
  // Trailing '/' is trimmed, so a URL that was only "/" falls back to the identity's URL.
  std::string u = TrimRightChar(TrimSpace(S().brand_url), '/');
  if (u.empty()) return IsQuenlyx() ? kSecondURL : kMakerURL;
  return u;
}

std::string GetBrandHost() { return OrDefault(S().brand_host, IsQuenlyx() ? kSecondHost : kMakerHost); }

std::string GetDefaultLocale() { return OrDefault(S().default_locale, IsQuenlyx() ? "zh-cn" : "en"); }

std::string IMConfigGuideLabel() { return IsQuenlyx() ? "配置教程" : "Setup guide"; }

std::string IMConfigGuideURL() {
  return IsQuenlyx() ? TQ_BUILD_SECOND_FORUM_URL : TQ_BUILD_FORUM_URL;
}

std::string GetGeneratorMeta() { return GetProductName() + " (" + GetBrandHost() + ")"; }

// Both links come from the build's identity alone: made once.
std::string GetOfficialLinkURL() {
  // Built from S() alone, so SetOfficialBrand never changes it.
  static const std::string url = AppendUTMSource(GetBrandURL(), BuildProductID());
  return url;
}

std::string GetProductDetailURL() {
  static const std::string url = [] {
    std::string id = AsciiLower(TrimSpace(BuildProductID()));
    std::string base = TrimRightChar(TrimSpace(GetBrandURL()), '/');
    if (id.empty() || base.empty()) return std::string();
    return AppendUTMSource(base + "/product-detail?id=" + QueryEscape(id), id);
  }();
  return url;
}

// A URL that parses as absolute has utm_source set, replacing any earlier value, and an empty path
// becomes "/". Otherwise text is appended after trimming the trailing '/': "&" when a '?' is
// present, else "/?", so "h" with source "X" gives "h/?utm_source=x".
std::string AppendUTMSource(std::string_view url_in, std::string_view source_in) {
  std::string url = TrimSpaceCopy(url_in);
  std::string source = AsciiLower(TrimSpace(source_in));
  if (url.empty()) return "";
  if (source.empty()) return TrimRightChar(url, '/');
  if (auto u = ParseAbsoluteURL(url)) {
    QueryValues q = ParseQuery(u->raw_query);
    q["utm_source"] = {source};
    u->raw_query = EncodeQuery(q);
    u->has_query = true;
    if (u->path.empty()) u->path = "/";
    return u->String();
  }
  std::string base = TrimRightChar(url, '/');
  base += Contains(base, "?") ? "&" : "/?";
  return base + "utm_source=" + QueryEscape(source);
}

std::string resolveOfficialHubByProduct(std::string_view product_id, std::string_view brand_url) {
  std::string id = AsciiLower(TrimSpace(product_id));
  std::string url = AsciiLower(TrimSpace(brand_url));
  // The id or the brand URL alone can select the second hub; any id starting with "qu" does, e.g.
  // "qux".
  if (id == "quenlyx" || StartsWith(id, "qu") || Contains(url, AsciiLower(kSecondHost))) {
    return kSecondURL;
  }
  return kMakerURL;
}

// A blank id keeps the previous one. The hub is always one of the two build constants, and
// brand_url only chooses between them through its host.
void SetOfficialBrand(std::string_view product_id, std::string_view brand_url) {
  std::string id = AsciiLower(TrimSpace(product_id));
  if (!id.empty()) g_product_id = id;
  std::string url = TrimRightChar(TrimSpace(brand_url), '/');
  g_hub_base = resolveOfficialHubByProduct(g_product_id, url);
}

// These return references to the globals, so a holder sees later SetOfficialBrand changes.
const std::string& ProductID() { return g_product_id; }
const std::string& OfficialHubBase() { return g_hub_base; }

}  // namespace tq
