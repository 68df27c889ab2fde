/*
 * Serves the console's site settings page and its JSON endpoint. A save arrives as JSON or as form
 * fields, and both are parsed into one adminSettingsBody whose empty optionals mean "leave as
 * stored". applyAdminSettings checks each present field and writes it onto a clone of the
 * published Config, stopping at the first refusal. Only a fully applied clone goes to
 * SaveSiteSettings, after which the live i18n default language and switch are updated from
 * SettingsApplied. Reads go the other way: AdminSettingsView builds the API view, and
 * SettingsPageMap reuses most of it for the HTML form, showing extension lists as comma text.
 */
#include "admin/site_settings_page.h"

#include <algorithm>
#include <limits>

#include "admin/audit_log.h"
#include "admin/console.h"
#include "admin/internal/request_body.h"
#include "admin/internal/rows.h"
#include "admin/oauth_flow.h"
#include "admin/session.h"
#include "core/custom_html.h"
#include "core/envelope.h"
#include "core/favicon_state.h"
#include "core/site_identity.h"
#include "core/site_settings.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/indexer.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// Bytes in one mebibyte (1024 × 1024), used to turn a megabyte count into a byte limit and back
// for display.
constexpr int64_t kMiB = 1048576;
// An image logo must be a path under this prefix, and a text logo holding such a path is replaced
// by the site name when no new logo is sent.
constexpr const char* kUploadedLogoPrefix = "/cache/logo/";

// Counts UTF-8 code points so the SEO limits are in characters, not bytes. Advancing by at least
// one byte keeps the loop finite even if DecodeRune reports a size of 0.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(1, utf8::DecodeRune(s).size));
    ++n;
  }
  return n;
}

// Zero or negative means unset and gives the default (28 here, 16 for fonts). Other values are
// clamped: an icon size of 60 becomes 48, and 10 becomes 16.
int64_t IconSize(int64_t v) { return v <= 0 ? 28 : std::clamp<int64_t>(v, 16, 48); }
// For fonts, 10 becomes 12 and 40 becomes 36.
int64_t FontSize(int64_t v) { return v <= 0 ? 16 : std::clamp<int64_t>(v, 12, 36); }

// Language packs are read from ./language unless the config names another folder.
std::string LangFolder(const Config& cfg) {
  return cfg.Language.Path.empty() ? "./language" : cfg.Language.Path;
}

// A listing error yields an empty list, so callers see "no directories" rather than a failure.
std::vector<std::string> TopDirectories(const Config& cfg) {
  Result<std::vector<std::string>> dirs = engine::ListTopDirectories(cfg.Document.Root);
  return dirs.ok() ? *dirs : std::vector<std::string>{};
}

// Rounds down to whole MiB but never shows a positive size as 0. For example, 500000 bytes gives
// 1, 3145728 gives 3, and 3500000 also gives 3. Zero or negative gives 0.
int64_t MiBOf(int64_t bytes) {
  if (bytes <= 0) return 0;
  return bytes < kMiB ? 1 : bytes / kMiB;
}

// One entry per installed pack, with Active set by ListLanguagePackInfos from the configured
// default.
Json LanguagePacksJSON(const Config& cfg) {
  Json list = Json::array();
  for (const render::LanguagePackInfo& p :
       render::ListLanguagePackInfos(LangFolder(cfg), cfg.Language.Default)) {
    list.push_back(Json{{"Code", p.Code}, {"NativeName", p.NativeName},
                        {"FlagIconURL", p.FlagIconURL}, {"Active", p.Active}});
  }
  return list;
}

// ---- JSON bodies ----

bool ReadStr(const Json& o, const char* key, std::optional<std::string>* out) {
  // The Read helpers share one contract. A missing or null key leaves the optional empty and
  // succeeds, a value of the wrong type returns false so the whole parse fails, and only a
  // well-typed value is stored.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadInt(const Json& o, const char* key, std::optional<int64_t>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Unsigned JSON numbers above INT64_MAX are rejected rather than wrapped.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  // A float such as 10.5 is not an integer and fails the parse.
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

bool ReadBool(const Json& o, const char* key, std::optional<bool>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

bool ReadList(const Json& o, const char* key, std::optional<std::vector<std::string>>* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // Every element must be a string, so one non-string element fails the whole body. An empty array
  // is stored as an empty list.
  if (!it->is_array()) return false;
  std::vector<std::string> list;
  for (const Json& v : *it) {
    if (!v.is_string()) return false;
    list.push_back(v.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

// ---- Form bodies ----

const std::string* FormField(const QueryValues& f, const char* key) {
  // Returns the first value of the key, or null when the key is absent or has no values. Later
  // duplicates are ignored.
  auto it = f.find(key);
  if (it == f.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Trims, takes an optional sign, then decimal digits. Any other character, or a bare sign, yields
// 0. Digits are still checked after overflow, so "99999999999999999999x" yields 0.
int64_t FormInt(std::string_view text) {
  std::string_view s = TrimSpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying whether n * 10 + digit would pass INT64_MAX. Once over, the value
    // saturates: twenty 9s give INT64_MAX, or INT64_MIN with a leading "-".
    if (!over && n > (kMax - (c - '0')) / 10) over = true;
    if (!over) n = n * 10 + (c - '0');
  }
  if (over) return neg ? std::numeric_limits<int64_t>::min() : kMax;
  return neg ? -n : n;
}

// Only "1", "true" and "on" count as true, so any other value, including "TRUE" or "yes", is
// false.
bool FormTrue(std::string_view v) { return v == "1" || v == "true" || v == "on"; }

// ---- Applying ----

void ApplyExtList(const std::optional<std::vector<std::string>>& list,
                  const std::optional<std::string>& text, std::vector<std::string>* stored) {
  // The array form wins when it has entries. An empty array falls through to the text form. When
  // both are absent or empty, the stored list is left unchanged.
  if (list && !list->empty()) {
    *stored = normalizeExtList(*list);
  } else if (text && !text->empty()) {
    *stored = parseExtText(*text);
  }
}

}  // namespace

// ---- Extension lists ----

std::vector<std::string> parseExtText(std::string_view text) {
  // Rewrites each listed separator sequence to ",", then splits on commas and ASCII whitespace.
  // Empty pieces from runs of separators are dropped by normalizeExtList. For example, "MD;
  // .txt,,PNG" becomes .md, .txt, .png.
  std::string s(text);
  for (const char* from : {"\xEF\xBC\x8C", "\xE3\x80\x81", "\xEF\xBC\x9B", ";"}) {
    const std::string f(from);
    for (size_t pos = 0; (pos = s.find(f, pos)) != std::string::npos;) {
      s.replace(pos, f.size(), ",");
      pos += 1;
    }
  }
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return normalizeExtList(parts);
}

// Cleans each entry, then adds the dot back. " .PDF " and "pdf" both become ".pdf", so the second
// is skipped as a repeat. Only one dot is removed, so "..md" stays "..md".
std::vector<std::string> normalizeExtList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    std::string e = AsciiLower(TrimSpace(raw));
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (e.empty()) continue;
    e = "." + e;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

// Cleans like normalizeExtList but leaves the dot off and keeps repeats: {".md", "TXT", ""} gives
// "md,txt".
std::string formatExtDisplayCSV(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& raw : list) {
    std::string e = AsciiLower(TrimSpace(raw));
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (!out.empty()) out += ",";
    out += e;
  }
  return out;
}

// ---- Reading a save ----

Result<adminSettingsBody> ParseSettingsJSON(std::string_view body) {
  // A syntax error and a non-object top level get the same "invalid json" message.
  Result<Json> doc = ParseJSON(body);
  if (!doc.ok() || !doc->is_object()) return InvalidArgument("invalid json");
  const Json& o = *doc;
  adminSettingsBody b;
  // Stops at the first mistyped key, so later keys are not read, and the caller cannot tell which
  // key failed.
  bool ok = ReadStr(o, "name", &b.name) && ReadStr(o, "logo_type", &b.logo_type) &&
            ReadStr(o, "logo", &b.logo) && ReadStr(o, "logo_icon", &b.logo_icon) &&
            ReadStr(o, "logo_icon_color", &b.logo_icon_color) &&
            ReadStr(o, "logo_icon_shape", &b.logo_icon_shape) &&
            ReadStr(o, "logo_text_color", &b.logo_text_color) &&
            ReadStr(o, "keywords", &b.keywords) && ReadStr(o, "description", &b.description) &&
            ReadStr(o, "custom_meta_html", &b.custom_meta_html) &&
            ReadStr(o, "custom_footer_html", &b.custom_footer_html) &&
            ReadStr(o, "lang_default", &b.lang_default) &&
            ReadStr(o, "default_directory", &b.default_directory) &&
            ReadInt(o, "logo_icon_size", &b.logo_icon_size) &&
            ReadInt(o, "logo_font_size", &b.logo_font_size) &&
            ReadInt(o, "max_depth", &b.max_depth) && ReadInt(o, "max_file_size", &b.max_file_size) &&
            ReadInt(o, "max_file_size_mb", &b.max_file_size_mb) && ReadBool(o, "debug", &b.debug) &&
            ReadBool(o, "footer_show_dev_version", &b.footer_show_dev_version) &&
            ReadBool(o, "lang_enable_switch", &b.lang_enable_switch) &&
            ReadList(o, "allowed_extensions", &b.allowed_extensions) &&
            ReadList(o, "blocked_extensions", &b.blocked_extensions) &&
            ReadList(o, "allowed_media_extensions", &b.allowed_media_extensions) &&
            ReadStr(o, "allowed_extensions_text", &b.allowed_extensions_text) &&
            ReadStr(o, "blocked_extensions_text", &b.blocked_extensions_text) &&
            ReadStr(o, "allowed_media_extensions_text", &b.allowed_media_extensions_text);
  if (!ok) return InvalidArgument("invalid json");
  return b;
}

adminSettingsBody ParseSettingsForm(const QueryValues& f) {
  adminSettingsBody b;
  // Form values are always strings, so nothing can fail here.
  auto text = [&f](const char* key, std::optional<std::string>* out) {
    if (const std::string* v = FormField(f, key)) *out = *v;
  };
  auto integer = [&f](const char* key, std::optional<int64_t>* out) {
    // A field that does not parse becomes 0. Apply treats 0 as "no change" for max_depth and file
    // sizes but as "default" for the icon and font sizes.
    if (const std::string* v = FormField(f, key)) *out = FormInt(*v);
  };
  text("name", &b.name);
  text("logo_type", &b.logo_type);
  text("logo", &b.logo);
  text("logo_icon", &b.logo_icon);
  text("logo_icon_color", &b.logo_icon_color);
  text("logo_icon_shape", &b.logo_icon_shape);
  text("logo_text_color", &b.logo_text_color);
  text("keywords", &b.keywords);
  text("description", &b.description);
  text("custom_meta_html", &b.custom_meta_html);
  text("custom_footer_html", &b.custom_footer_html);
  text("lang_default", &b.lang_default);
  text("default_directory", &b.default_directory);
  // Extension fields arrive as free text in the _text members, so the array members stay empty for
  // form saves.
  text("allowed_extensions", &b.allowed_extensions_text);
  text("blocked_extensions", &b.blocked_extensions_text);
  text("allowed_media_extensions", &b.allowed_media_extensions_text);
  integer("logo_icon_size", &b.logo_icon_size);
  integer("logo_font_size", &b.logo_font_size);
  integer("max_depth", &b.max_depth);
  integer("max_file_size", &b.max_file_size);
  integer("max_file_size_mb", &b.max_file_size_mb);
  // debug needs a non-empty value, so an empty field keeps the stored flag. lang_enable_switch is
  // set from any present value, so an empty or unrecognised value turns the switch off.
  if (const std::string* v = FormField(f, "debug"); v != nullptr && !v->empty()) b.debug = FormTrue(*v);
  if (const std::string* v = FormField(f, "lang_enable_switch")) b.lang_enable_switch = FormTrue(*v);
  return b;
}

// ---- Applying a save ----

Status applyAdminSettings(const adminSettingsBody& b, const std::string& lang_folder, Config* cfg,
                          SettingsApplied* applied) {
  // Steps run in this order and return at the first refusal, leaving earlier fields already
  // written to cfg. The caller here passes a clone, so a refusal does not reach the published
  // config.
  AppConfig& app = cfg->App;
  // An empty name keeps the stored one, and a present name is stored trimmed.
  if (b.name && !b.name->empty()) app.Name = TrimSpaceCopy(*b.name);
  // LogoType is rewritten on every save: only the exact word "image" after trimming keeps image
  // mode, and any other value becomes "text".
  app.LogoType = TrimSpace(b.logo_type.value_or(app.LogoType)) == "image" ? "image" : "text";
  if (b.logo_icon) app.LogoIcon = NormalizeLogoIcon(*b.logo_icon);
  if (b.logo_icon_color) app.LogoIconColor = NormalizeLogoIconColor(*b.logo_icon_color);
  if (b.logo_icon_shape) app.LogoIconShape = NormalizeLogoIconShape(*b.logo_icon_shape);
  // Sizes are re-clamped even when the key is absent, so a stored out-of-range value is corrected
  // by any save.
  app.LogoIconSize = IconSize(b.logo_icon_size.value_or(app.LogoIconSize));
  app.LogoFontSize = FontSize(b.logo_font_size.value_or(app.LogoFontSize));
  if (b.logo_text_color) app.LogoTextColor = NormalizeLogoTextColor(*b.logo_text_color);

  // An absent logo falls back to the stored one, so switching the type alone re-checks the
  // existing value.
  std::string logo = TrimSpaceCopy(b.logo.value_or(app.Logo));
  if (app.LogoType == "image") {
    // Image mode requires a path under the upload prefix, so an external URL gets the upload
    // message.
    if (logo.empty() || !StartsWith(logo, kUploadedLogoPrefix)) {
      return InvalidArgument("Please upload a logo image.");
    }
  } else if (logo.empty() || (!b.logo && StartsWith(logo, kUploadedLogoPrefix))) {
    // A text logo names the site unless it has its own text; a kept image
    // path is not a text.
    logo = app.Name;
  }
  app.Logo = logo;

  if (b.keywords) {
    std::string kw = TrimSpaceCopy(*b.keywords);
    // The limit counts code points, so 256 CJK characters pass even though they take 768 bytes.
    if (CodePoints(kw) > 256) return InvalidArgument("SEO Keywords cannot exceed 256 characters");
    app.Keywords = std::move(kw);
  }
  if (b.description) {
    std::string desc = TrimSpaceCopy(*b.description);
    if (CodePoints(desc) > 512) return InvalidArgument("SEO Description cannot exceed 512 characters");
    app.Description = std::move(desc);
  }
  if (b.custom_meta_html) {
    // The stored HTML is the sanitizer's output, not the raw input, and the sanitizer's error text
    // is appended to the refusal.
    Result<std::string> meta = SanitizeCustomMetaHTML(*b.custom_meta_html);
    if (!meta.ok()) {
      return InvalidArgument("Head Meta HTML validation failed: " + meta.status().message());
    }
    app.CustomMetaHTML = *meta;
  }
  if (b.custom_footer_html) {
    Result<std::string> footer = SanitizeCustomFooterHTML(*b.custom_footer_html);
    if (!footer.ok()) {
      return InvalidArgument("Footer HTML validation failed: " + footer.status().message());
    }
    app.CustomFooterHTML = *footer;
  }
  if (b.debug) app.Debug = *b.debug;
  if (b.footer_show_dev_version) app.FooterShowDevVersion = *b.footer_show_dev_version;

  // An empty value keeps the current language. Once LanguagePackExists accepts the code, the
  // stored spelling is that of the first listed pack matching it ignoring ASCII case: typed "EN"
  // with a pack "en" stores "en". With no match, the trimmed input is kept.
  if (b.lang_default && !b.lang_default->empty()) {
    const std::string code = TrimSpaceCopy(*b.lang_default);
    if (!render::LanguagePackExists(lang_folder, code)) {
      return InvalidArgument("language pack not found");
    }
    std::string stored = code;
    for (const std::string& pack : render::ListLanguagePacks(lang_folder)) {
      if (EqualFoldAscii(pack, code)) {
        stored = pack;
        break;
      }
    }
    cfg->Language.Default = stored;
    // Recorded so the caller can update the live i18n state only after the save succeeds.
    applied->default_lang = stored;
  }
  if (b.lang_enable_switch) {
    cfg->Language.EnableSwitch = *b.lang_enable_switch;
    applied->enable_switch = *b.lang_enable_switch;
  }
  // A present but empty value clears the default directory without a check. A non-empty one must
  // exactly match a current top-level directory of the document root.
  if (b.default_directory) {
    const std::string dir = TrimSpaceCopy(*b.default_directory);
    if (!dir.empty()) {
      const std::vector<std::string> dirs = TopDirectories(*cfg);
      if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
        return InvalidArgument("default directory not found");
      }
    }
    cfg->Nav.DefaultDirectory = dir;
  }

  DocumentConfig& doc = cfg->Document;
  // An absent, zero or negative depth keeps the stored value.
  if (b.max_depth.value_or(0) > 0) doc.MaxDepth = *b.max_depth;
  // A MiB value of at least 1 wins over max_file_size. Capping at INT64_MAX / kMiB keeps the
  // product from overflowing; 5 becomes 5242880 bytes.
  if (b.max_file_size_mb.value_or(0) >= 1) {
    constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() / kMiB;
    doc.MaxFileSize = std::min(*b.max_file_size_mb, kMaxMiB) * kMiB;
  } else if (b.max_file_size.value_or(0) > 0) {
    doc.MaxFileSize = *b.max_file_size;
  }
  ApplyExtList(b.allowed_extensions, b.allowed_extensions_text, &doc.AllowedExtensions);
  ApplyExtList(b.blocked_extensions, b.blocked_extensions_text, &doc.BlockedExtensions);
  ApplyExtList(b.allowed_media_extensions, b.allowed_media_extensions_text, &doc.AllowedMediaExt);
  return Status::OK();
}

// ---- Views ----

Json AdminSettingsView(const Config& cfg) {
  // Logo fields and sizes are normalized on the way out, so the view shows what a save would
  // store. The file limit is given both in bytes and rounded through MiBOf.
  const AppConfig& app = cfg.App;
  FaviconState fav = CurrentFaviconState();
  Json v = Json::object();
  v["favicon_url"] = fav.URL;
  v["favicon_href"] = fav.Href;
  v["favicon_type"] = fav.Type;
  v["favicon_custom"] = !fav.URL.empty();
  // A negative revision is shown as 0.
  v["favicon_revision"] = std::max<int64_t>(app.FaviconRevision, 0);
  v["name"] = app.Name;
  v["logo_type"] = TrimSpace(app.LogoType) == "image" ? "image" : "text";
  v["logo"] = app.Logo;
  v["logo_icon"] = NormalizeLogoIcon(app.LogoIcon);
  v["logo_icon_color"] = NormalizeLogoIconColor(app.LogoIconColor);
  v["logo_icon_shape"] = NormalizeLogoIconShape(app.LogoIconShape);
  v["logo_icon_size"] = IconSize(app.LogoIconSize);
  v["logo_font_size"] = FontSize(app.LogoFontSize);
  v["logo_text_color"] = NormalizeLogoTextColor(app.LogoTextColor);
  v["keywords"] = app.Keywords;
  v["description"] = app.Description;
  v["custom_meta_html"] = app.CustomMetaHTML;
  v["custom_footer_html"] = app.CustomFooterHTML;
  v["debug"] = app.Debug;
  v["lang_default"] = cfg.Language.Default;
  v["lang_enable_switch"] = cfg.Language.EnableSwitch;
  // available_languages lists pack codes only, while language_packs adds names, flag icons and the
  // active mark.
  v["available_languages"] = StringListJSON(render::ListLanguagePacks(LangFolder(cfg)));
  v["language_packs"] = LanguagePacksJSON(cfg);
  v["default_directory"] = cfg.Nav.DefaultDirectory;
  v["fs_directories"] = StringListJSON(TopDirectories(cfg));
  v["document_root"] = cfg.Document.Root;
  v["max_depth"] = cfg.Document.MaxDepth;
  v["max_file_size"] = cfg.Document.MaxFileSize;
  v["max_file_size_mb"] = MiBOf(cfg.Document.MaxFileSize);
  v["allowed_extensions"] = StringListJSON(cfg.Document.AllowedExtensions);
  v["blocked_extensions"] = StringListJSON(cfg.Document.BlockedExtensions);
  v["allowed_media_extensions"] = StringListJSON(cfg.Document.AllowedMediaExt);
  v["cache_path"] = kSiteSettingsPath;
  return v;
}

namespace {

// The "settings" map of the page.
Json SettingsPageMap(const Config& cfg) {
  // Copies most fields from AdminSettingsView so both outputs normalize alike. favicon_custom
  // comes from FaviconState.Custom rather than from a non-empty URL.
  const AppConfig& app = cfg.App;
  const Json view = AdminSettingsView(cfg);
  FaviconState fav = CurrentFaviconState();
  Json m = Json::object();
  m["favicon_url"] = fav.URL;
  m["favicon_href"] = fav.Href;
  m["favicon_type"] = fav.Type;
  m["favicon_custom"] = fav.Custom;
  for (const char* key : {"name", "logo_type", "logo", "logo_icon", "logo_icon_color",
                          "logo_icon_shape", "logo_icon_size", "logo_font_size", "logo_text_color",
                          "keywords", "description", "custom_meta_html", "custom_footer_html",
                          "debug"}) {
    m[key] = view[key];
  }
  m["footer_show_dev_version"] = app.IsFooterShowDevVersion();
  m["show_footer_brand_toggle"] = true;
  m["lang_default"] = view["lang_default"];
  m["lang_enable_switch"] = view["lang_enable_switch"];
  m["language_packs"] = view["language_packs"];
  m["default_directory"] = view["default_directory"];
  m["fs_directories"] = view["fs_directories"];
  m["max_depth"] = cfg.Document.MaxDepth;
  // A limit of 0 or less shows the form default of 10, and positive sizes go through MiBOf.
  m["max_file_size_mb"] = cfg.Document.MaxFileSize <= 0 ? 10 : MiBOf(cfg.Document.MaxFileSize);
  m["allowed_extensions"] = formatExtDisplayCSV(cfg.Document.AllowedExtensions);
  m["blocked_extensions"] = formatExtDisplayCSV(cfg.Document.BlockedExtensions);
  // Extension lists become dot-less comma text for the form inputs, the same shape parseExtText
  // reads back.
  m["allowed_media_extensions"] = formatExtDisplayCSV(cfg.Document.AllowedMediaExt);
  m["document_root"] = cfg.Document.Root;
  m["cache_path"] = kSiteSettingsPath;
  return m;
}

// Errors use the shared envelope with success set to false and the HTTP status repeated in the
// body.
void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

// The form fields of the body, then those of the query.
QueryValues FormAndQueryFields(const Request& req) {
  // Query values are appended after body values for the same key, and FormField takes the first
  // value, so the body wins.
  QueryValues fields = FormBody(req);
  for (auto& [key, values] : RequestQuery(req)) {
    auto& dst = fields[key];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return fields;
}

void SaveSettings(const Request& req, Response& res, const Config& current) {
  // The size check comes before parsing, so an oversize body gets 413 whatever its type.
  if (req.body.size() > kMaxSettingsBody) return WriteError(res, 413, "request body too large");
  adminSettingsBody body;
  // Any Content-Type containing "json" is parsed as JSON. Everything else, including a missing
  // header, is read as a form.
  if (Contains(HeaderValue(req, "Content-Type"), "json")) {
    Result<adminSettingsBody> parsed = ParseSettingsJSON(req.body);
    if (!parsed.ok()) return WriteError(res, 400, parsed.status().message());
    body = std::move(*parsed);
  } else {
    body = ParseSettingsForm(FormAndQueryFields(req));
  }
  // All changes go to a clone, so a refusal from apply leaves the published config as it was.
  Config next = CloneConfig(current);
  SettingsApplied applied;
  // Language packs are looked up in the folder named by the current config, not by the one being
  // built.
  if (Status s = applyAdminSettings(body, LangFolder(current), &next, &applied); !s.ok()) {
    return WriteError(res, 400, s.message());
  }
  if (Status s = SaveSiteSettings(&next); !s.ok()) return WriteError(res, 500, s.message());
  // Live i18n state changes only after SaveSiteSettings succeeds, so a failed save does not switch
  // languages.
  if (applied.default_lang) render::GetI18n().SetDefaultLang(*applied.default_lang);
  if (applied.enable_switch) render::GetI18n().SetLanguageSwitchAllowed(*applied.enable_switch);
  writeAdminLog(req, "settings-save");
  SuccessResponse ok;
  ok.Data = Json{{"cache_path", kSiteSettingsPath}};
  ok.Message = "saved";
  writeJSON(res, 200, ok);
}

}  // namespace

void renderAdminSettings(const Request& req, Response& res) {
  render::TemplateData d = ConsolePageData(req, "admin.site_settings", "settings");
  // Without a published config, the page renders without the site fields and the settings map.
  if (std::shared_ptr<const Config> cfg = GetConfig()) {
    d.SiteName = AppSiteName();
    d.SiteDescription = cfg->App.Description;
    render::ApplyLogoFields(&d, cfg.get());
    d.Extra["settings"] = JSONToTemplateValue(SettingsPageMap(*cfg));
  }
  // OAuth settings are attached whether or not a config exists.
  attachAdminOAuthSettingsExtra(req, &d);
  render::RenderTemplateR(res, req, "admin_settings.html", std::move(d));
}

void HandleAdminSettingsAPI(const Request& req, Response& res) {
  // The admin gate answers before the 503 check, so an unauthorized caller gets the gate's
  // response.
  if (!requireAdmin(req, res)) return;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return WriteError(res, 503, "not configured");
  if (req.method == "GET") {
    SuccessResponse ok;
    ok.Data = AdminSettingsView(*cfg);
    ok.Message = "ok";
    return writeJSON(res, 200, ok);
  }
  // The save works against the config snapshot taken above.
  if (req.method == "POST") return SaveSettings(req, res, *cfg);
  WriteError(res, 405, "GET/POST only");
}

}  // namespace tq::admin
