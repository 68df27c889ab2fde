// The site part of the configuration record (site name and logo, document
// types, language, templates, navigation, share bar, daily reindex), kept in
// "./cache/site_settings.json" apart from "config.json": its defaults and
// normalisation, the merge into the record at load, and the console's save.
// Safe from any thread; saves are serialised and publish whole records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/status.h"

namespace tq {

inline constexpr const char* kSiteSettingsPath = "./cache/site_settings.json";

// The content of the site settings file. Its sections are those of Config.
// nav.directories is written as an empty object once the overrides have moved
// into their own files; until then it carries the entries still to import.
struct SiteSettings {
  AppConfig App;                          // app
  DocumentConfig Document;                // document
  LanguageConfig Language;                // language
  TemplateConfig Template;                // template
  NavConfig Nav;                          // nav
  ShareConfig Share;                      // share
  ReindexScheduleConfig ReindexSchedule;  // reindex_schedule
  bool operator==(const SiteSettings&) const = default;
};

Json ToJSON(const SiteSettings& v);
void FromJSON(JsonReader& r, SiteSettings* out);

// ---- Operations on the record ----

// Merges the site part into the record LoadConfig is building: normalises
// the document root, fills the runtime defaults, reads the site settings file
// (or, when it is missing, creates it from the record's site keys and a
// legacy "<root>/doc_config.json"), moves inline directory overrides into
// "./cache/directories", applies the settings and reloads the overrides from
// that folder. The document root of the record always wins over the file's;
// a file whose root differs is rewritten (a failure of that rewrite is
// ignored). Failures, record partly merged and nothing published: "nil
// config"; "parse site settings: <cause>" for a damaged file (left as it
// is); read and write errors unchanged.
Status EnsureSiteSettings(Config* cfg);

// Fills and normalises the site part of `cfg` in place, keeping its
// directory overrides when it has any, else taking those of the folder.
// A null record is ignored.
void EnsureRuntimeDefaults(Config* cfg);

// Writes the site part of `cfg` (the caller's changed CloneConfig copy) to the
// site settings file and publishes the record. Directory overrides are never
// written here: the published record keeps cfg's map when it has entries,
// else the folder's content. Failures, nothing published: "nil config"; the
// write error unchanged.
Status SaveSiteSettings(Config* cfg);

// The visible top-navigation links of the published record, stable-sorted by
// order, an empty target made "_self", children filtered the same way. Empty
// without a published record.
std::vector<TopNavLink> GetTopNavLinks();

// ---- Daily reindex time ----

struct ReindexTime {
  int hour = 0;
  int minute = 0;
  bool valid = false;
};

// "H:M" with blanks around the text and each part, each part a decimal
// integer with an optional sign, hour 0..23, minute 0..59.
ReindexTime ParseReindexScheduleTime(std::string_view text);

// The time becomes "HH:MM" when valid, else "03:00"; enabled is untouched.
// A null schedule is ignored.
void NormalizeReindexSchedule(ReindexScheduleConfig* schedule);

// ---- Building blocks (pure unless noted) ----

// DefaultConfig's app, document, language and template; empty nav; share all
// on; reindex off at "03:00".
SiteSettings defaultSiteSettings();

// Normalises in place: stock names of either identity become this identity's
// stock name; logo fields normalised and an empty logo takes the name; root
// normalised; max_depth < 1 -> 4, max_file_size < 1 -> 10485760; empty lists
// take the defaults; the media list gains the missing audio extensions;
// empty language and template fields take the defaults; share and reindex
// normalised. A null record is ignored.
void applySiteSettingsDefaults(SiteSettings* s);

// `list` then `extra`, each entry trimmed, lower-cased and given a leading
// ".", empty entries and repeats dropped (first occurrence kept).
std::vector<std::string> mergeMissingMediaExt(const std::vector<std::string>& list,
                                              const std::vector<std::string>& extra);

// The site part of the record, directories empty and share and reindex
// normalised; the defaults for a null record.
SiteSettings extractSiteSettings(const Config* cfg);

// Replaces the site sections of `cfg` by those of `s` (share and reindex
// normalised), keeping cfg's own normalised document root.
void applySiteSettingsToConfig(Config* cfg, const SiteSettings& s);

// The settings of the file, normalised; nothing when the file is missing.
// Failures: the read error; "parse site settings: <cause>".
Result<std::optional<SiteSettings>> loadSiteSettingsFile();

// Normalises `s` and writes it whole (4-space indent, mode 0644, folder 0755).
// Failures: "nil site settings"; the write error unchanged.
Status writeSiteSettingsFile(SiteSettings* s);

// Fills an empty default directory, an empty directories map and an empty
// link list of `nav` from "<root>/doc_config.json"; a missing or invalid file
// changes nothing.
void migrateNavFromDocConfig(std::string_view root, NavConfig* nav);

// The visible children, stable-sorted by order, an empty target made "_self".
std::vector<TopNavChild> filterVisibleChildren(const std::vector<TopNavChild>& children);

}  // namespace tq
