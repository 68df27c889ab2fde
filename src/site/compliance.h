// The privacy-compliance settings of the first product identity: two footer
// links (data rights under the GDPR, California privacy under the CCPA), a
// cookie notice, and two sections appended to the privacy page. Stored in
// "cache/compliance_settings.json" beside the configuration file, loaded
// once and published whole behind a read-write lock; a save writes the file
// before it publishes. Under the second identity the set is never on and
// cannot be saved. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "render/page_data.h"

namespace tq::site {

struct ComplianceSettings {
  bool Enabled = false;     // enabled
  std::string GDPRLink;     // gdpr_link
  std::string GDPRTitle;    // gdpr_title
  std::string GDPRBody;     // gdpr_body (HTML)
  std::string CCPALink;     // ccpa_link
  std::string CCPATitle;    // ccpa_title
  std::string CCPABody;     // ccpa_body (HTML)
  std::string CookieTitle;  // cookie_title
  std::string CookieBody;   // cookie_body (text)
  bool operator==(const ComplianceSettings&) const = default;
};

inline constexpr const char* kComplianceSettingsFile = "cache/compliance_settings.json";
inline constexpr const char* kComplianceUnsupported = "intl compliance is not available on this edition";

// A copy of the published settings (loaded on first use).
ComplianceSettings LoadComplianceSettings();
// The form's flag and eight texts, every text trimmed.
ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link,
                                                   std::string_view gdpr_title, std::string_view gdpr_body,
                                                   std::string_view ccpa_link, std::string_view ccpa_title,
                                                   std::string_view ccpa_body, std::string_view cookie_title,
                                                   std::string_view cookie_body);
// Fills empty texts with the defaults, sanitises the two bodies, checks the
// limits, writes the file and publishes it again. Refusals, nothing written:
// "intl compliance is not available on this edition" (second identity);
// "page body too long"; "内容过长" (links over 80, titles over 120, the
// cookie text over 960 characters); "正文不能为空" (a body empty after
// sanitising). Then the folder or write error.
Status SaveComplianceSettings(const ComplianceSettings& s);

// What public pages show: both flags and the four texts while the settings
// are on under the first identity; all empty otherwise.
render::CompliancePublicView CompliancePublicViewForTemplate();

// The two privacy sections ("" while off): <section id="data-rights"> and
// <section id="ccpa">, each an escaped title in <h2> and the body, which
// passes the sanitiser again (escaped when refused).
std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s);
// Removes every data-rights and ccpa section (the whole element up to its
// first closing tag, any case, any attribute order) and trims.
std::string StripCompliancePrivacySections(std::string_view html);
// The privacy page body: stored sections removed, the current ones appended
// (after one line feed) while the settings are on.
std::string ApplyComplianceToPrivacyBody(std::string_view html);

// The same operations with the product identity given, for tests of both.
namespace internal {
ComplianceSettings LoadComplianceSettingsAs(bool second_identity);
Status SaveComplianceSettingsAs(bool second_identity, const ComplianceSettings& s);
render::CompliancePublicView CompliancePublicViewAs(bool second_identity);
std::string ApplyComplianceToPrivacyBodyAs(bool second_identity, std::string_view html);
}  // namespace internal

// Tests only: forgets the published settings so that the next use loads again.
void TestResetCompliance();

}  // namespace tq::site
