/*
 * Tests choosing the product agreement file by language and turning its text into HTML. Headings
 * become h1 to h3 tags, and other text is kept or escaped and wrapped in pre. File tests run in a
 * work-directory fixture, so relative "install/" paths resolve there.
 */
#include "setup/agreement.h"

#include <gtest/gtest.h>

#include "core/work_dir_fixture.h"

namespace tq::setup {
namespace {

TEST(FormatProductAgreementHTML, HeadingsOrPreformatted) {
  // Only one to three "#" followed by text form a heading, and heading text is escaped. Input
  // without a heading is escaped inside pre, except text given as HTML, which the last row returns
  // unchanged. CRLF becomes LF, trailing line breaks are dropped, and whitespace-only input yields
  // "".
  const struct { const char* in; const char* want; } kCases[] = {
      {"# Title\n\nText with <b>bold</b>", "<h1>Title</h1>\n\nText with <b>bold</b>"},
      {"Plain text with a < sign\nand two lines", "<pre class=\"product-agreement-pre\">Plain text with a &lt; sign\nand two lines</pre>"},
      {"#### Deep\nplain", "<pre class=\"product-agreement-pre\">#### Deep\nplain</pre>"},
      {"#   \ntext", "<pre class=\"product-agreement-pre\">#   \ntext</pre>"},
      {"## A & \"B\"\r\n### C\r\nbody\r\n", "<h2>A &amp; &#34;B&#34;</h2>\n<h3>C</h3>\nbody"},
      {"  \r\n ", ""},
      {"<p>already html</p>", "<p>already html</p>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FormatProductAgreementHTML(c.in), c.want) << c.in;
  EXPECT_EQ(FormatProductAgreementHTML("# T\r\n\r\nx"), FormatProductAgreementHTML("# T\n\nx"));
}

class AgreementFiles : public WorkDirTest {};

TEST_F(AgreementFiles, ChoosesByLanguage) {
  // A language-specific file is used only when the trimmed, lowercased language equals its suffix
  // exactly, so "en-US" falls back to the default file. With the default gone, loading fails,
  // reports the default path and returns no HTML.
  Write("install/product_agreement.md", "# 协议");
  EXPECT_EQ(InstallAgreementPath("en"), "./install/product_agreement.md");
  Write("install/product_agreement_en.md", "# Agreement");
  EXPECT_EQ(InstallAgreementPath(" EN "), "./install/product_agreement_en.md");
  EXPECT_EQ(InstallAgreementPath("en-US"), "./install/product_agreement.md");
  EXPECT_EQ(InstallAgreementPath("zh-cn"), "./install/product_agreement.md");
  AgreementHTML a = LoadProductAgreementHTML("en");
  EXPECT_TRUE(a.status.ok());
  EXPECT_EQ(a.html, "<h1>Agreement</h1>");
  std::filesystem::remove("install/product_agreement.md");
  AgreementHTML missing = LoadProductAgreementHTML("fr");
  EXPECT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.path, "./install/product_agreement.md");
  EXPECT_EQ(missing.html, "");
}

}  // namespace
}  // namespace tq::setup
