/*
 * Checks the product identity: the getters of the default build, NormalizeBrandDefaults switching
 * a BrandSettings to the second identity's defaults when product_id names it, AppendUTMSource link
 * tagging, and the choice of official hub. Derived getters are compared with other getters, so the
 * test still holds when base values change together.
 */
#include "core/product.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(Product, FirstIdentityGetters) {
  EXPECT_FALSE(IsQuenlyx());
  EXPECT_EQ(GetProductName(), "Tolvanic");
  EXPECT_EQ(GetBrandTeam(), "Dovrentix Team");
  EXPECT_EQ(GetBrandName(), "Dovrentix");
  EXPECT_EQ(GetSiteLogoText(), GetProductName());
  EXPECT_EQ(GetProductDisplayName(), "Tolvanic");
  EXPECT_EQ(GetDefaultLocale(), "en");
  EXPECT_EQ(GetGeneratorMeta(), "Tolvanic (" + GetBrandHost() + ")");
  EXPECT_EQ(GetOfficialLinkURL(), GetBrandURL() + "/?utm_source=tolvanic");
  EXPECT_EQ(GetProductDetailURL(), GetBrandURL() + "/product-detail?id=tolvanic&utm_source=tolvanic");
}

TEST(NormalizeBrandDefaults, SecondIdentityTakesItsOwnValues) {
  BrandSettings s = BuildBrandSettings();
  // The surrounding blanks and capital letter do not stop product_id from selecting the second
  // identity.
  s.product_id = " Quenlyx ";
  BrandSettings n = NormalizeBrandDefaults(s);
  EXPECT_EQ(n.product_name, "澄衡手册系统");
  EXPECT_EQ(n.brand_name, "Morvex");
  EXPECT_EQ(n.brand_team, "Morvex");
  EXPECT_EQ(n.default_locale, "zh-cn");
  EXPECT_NE(n.brand_url, s.brand_url);
  EXPECT_NE(n.brand_host, s.brand_host);
  // Values a packager set on purpose stay.
  s.brand_name = "Acme";
  EXPECT_EQ(NormalizeBrandDefaults(s).brand_name, "Acme");
}

// Query keys come out sorted (b, utm_source, z), and an existing utm_source is replaced. The
// source is lowercased and a blank becomes '+'. A fragment stays at the end, and a bare host gains
// "/". A blank URL gives "", while a blank source returns the URL with its trailing slashes
// trimmed.
TEST(AppendUTMSource, TagsLinks) {
  const struct {
    const char* url;
    const char* source;
    const char* want;
  } kCases[] = {
      {"https://docs.example", "Tolvanic", "https://docs.example/?utm_source=tolvanic"},
      {"https://docs.example/a?utm_source=x&b=2", "t", "https://docs.example/a?b=2&utm_source=t"},
      {"https://docs.example/p?z=1#frag", "t", "https://docs.example/p?utm_source=t&z=1#frag"},
      {"docs/page?x=1", "tolvanic", "docs/page?x=1&utm_source=tolvanic"},
      {"docs/page/", "tolvanic", "docs/page/?utm_source=tolvanic"},
      {"  ", "tolvanic", ""},
      {"https://docs.example///", " ", "https://docs.example"},
      {"https://docs.example", "a b", "https://docs.example/?utm_source=a+b"},
  };
  for (const auto& c : kCases) EXPECT_EQ(AppendUTMSource(c.url, c.source), c.want) << c.url;
}

// A product id beginning with "QU" maps to the second hub. A brand URL under the second identity's
// domain picks that hub even when the product is the default one.
TEST(ResolveOfficialHub, FollowsProductAndBrand) {
  std::string maker = resolveOfficialHubByProduct("tolvanic", "");
  std::string second = resolveOfficialHubByProduct("quenlyx", "");
  EXPECT_NE(maker, second);
  EXPECT_EQ(resolveOfficialHubByProduct("QU-something", ""), second);
  EXPECT_EQ(resolveOfficialHubByProduct("tolvanic", "https://X." + std::string("morvex.example")),
            second);
}

}  // namespace
}  // namespace tq
