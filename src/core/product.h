// Product identity: the build-time product and brand settings, their getters,
// the brand-link tagger and the build constants. Everything here is fixed
// before the server starts; ProductID/OfficialHubBase are written once by
// start-up (SetOfficialBrand) and only read afterwards, so no lock guards them.
#pragma once

#include <string>
#include <string_view>

namespace tq {

inline constexpr const char* kVersion = "3.54.1";
inline constexpr const char* kReleaseDate = "20261119";
inline constexpr const char* kVariantName = "Free";
inline constexpr const char* kVariantQuery = "free";

// True when the product id setting, trimmed, is "quenlyx" in any case.
bool IsQuenlyx();

std::string GetReleaseBinaryName();
std::string GetProductName();
std::string GetSiteLogoText();
std::string GetProductDisplayName();
std::string GetBrandName();
std::string GetBrandTeam();
std::string GetBrandURL();
std::string GetBrandHost();
std::string GetDefaultLocale();
std::string IMConfigGuideLabel();
std::string IMConfigGuideURL();
// "<product name> (<brand host>)", the generator meta content.
std::string GetGeneratorMeta();
std::string GetOfficialLinkURL();
std::string GetProductDetailURL();

// Tags a link with utm_source (see the algorithm in product.cc).
std::string AppendUTMSource(std::string_view url, std::string_view source);

// Publishes ProductID and OfficialHubBase. Called once by start-up.
void SetOfficialBrand(std::string_view product_id, std::string_view brand_url);
std::string resolveOfficialHubByProduct(std::string_view product_id, std::string_view brand_url);

// Published hub variables (defaults until SetOfficialBrand runs).
const std::string& ProductID();
const std::string& OfficialHubBase();

// The lower-case product id of this build ("tolvanic" or "quenlyx").
std::string BuildProductID();

// The build settings, and their package-start normalisation: a second-identity
// build replaces every blank or first-identity default by its own value; a
// first-identity build fills the brand team and product name.
struct BrandSettings {
  std::string product_id;
  std::string product_name;
  std::string brand_name;
  std::string brand_team;
  std::string brand_url;
  std::string brand_host;
  std::string default_locale;
};
BrandSettings BuildBrandSettings();  // as built, before normalisation
BrandSettings NormalizeBrandDefaults(BrandSettings s);

}  // namespace tq
