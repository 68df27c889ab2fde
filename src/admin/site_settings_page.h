// The console's site settings: the page "/admin/settings" and the endpoint
// "/api/admin/settings" (GET the settings view, POST a save). A save is
// checked and applied on a copy of the published configuration and handed
// to SaveSiteSettings whole; a refusal changes nothing. Keys a save leaves
// out keep their stored values. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/http.h"
#include "core/json.h"
#include "core/status.h"
#include "core/urlutil.h"

namespace tq::admin {

// Bodies of the settings endpoint beyond this are refused.
inline constexpr size_t kMaxSettingsBody = 256 * 1024;

// A save as sent; an empty optional is a key left out (or JSON null).
struct adminSettingsBody {
  std::optional<std::string> name, logo_type, logo, logo_icon, logo_icon_color, logo_icon_shape,
      logo_text_color, keywords, description, custom_meta_html, custom_footer_html, lang_default,
      default_directory;
  std::optional<int64_t> logo_icon_size, logo_font_size, max_depth, max_file_size,
      max_file_size_mb;
  std::optional<bool> debug, footer_show_dev_version, lang_enable_switch;
  std::optional<std::vector<std::string>> allowed_extensions, blocked_extensions,
      allowed_media_extensions;
  std::optional<std::string> allowed_extensions_text, blocked_extensions_text,
      allowed_media_extensions_text;
};

// A JSON object body; unknown keys ignored. Failure: "invalid json" (not an
// object, or a value of the wrong type).
Result<adminSettingsBody> ParseSettingsJSON(std::string_view body);
// Form fields (body fields before query fields): texts as sent, integers in
// decimal (unparsable: 0, beyond the range: the nearest limit), `debug` only
// when not empty, `lang_enable_switch` and `default_directory` whenever
// present; the three list fields carry their text form.
adminSettingsBody ParseSettingsForm(const QueryValues& fields);

// What a successful apply changed beyond the record.
struct SettingsApplied {
  std::optional<std::string> default_lang;  // the stored default language
  std::optional<bool> enable_switch;
};

// Applies the body to `cfg` (a private copy) in the documented order.
// `lang_folder` holds the language packs. Refusals (InvalidArgument, with
// the message the endpoint answers): "Please upload a logo image.", "SEO
// Keywords cannot exceed 256 characters", "SEO Description cannot exceed 512
// characters", "Head Meta HTML validation failed: ...", "Footer HTML
// validation failed: ...", "language pack not found", "default directory
// not found".
Status applyAdminSettings(const adminSettingsBody& body, const std::string& lang_folder,
                          Config* cfg, SettingsApplied* applied);

// The 33-key settings view of the published record.
Json AdminSettingsView(const Config& cfg);

// Replaces "，", "、", "；" and ";" by ",", splits at commas, blanks, tabs and
// line breaks, then normalizeExtList.
std::vector<std::string> parseExtText(std::string_view text);
// Lower-cased, trimmed, one leading "." dropped, empty entries skipped, "."
// put in front, repeats skipped (the first wins), order kept.
std::vector<std::string> normalizeExtList(const std::vector<std::string>& list);
// The entries without their dot joined by "," (repeats kept); "" when empty.
std::string formatExtDisplayCSV(const std::vector<std::string>& list);

// The page (behind the console's gate): "admin_settings.html".
void renderAdminSettings(const Request& req, Response& res);

// "/api/admin/settings": the gate, then 503 "not configured", GET the view
// ("ok"), POST a save ("saved", {"cache_path"}), else 405 "GET/POST only".
void HandleAdminSettingsAPI(const Request& req, Response& res);

}  // namespace tq::admin
