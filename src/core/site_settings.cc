// In-memory completion of the site part of the configuration record.
#include "core/site_settings.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/strutil.h"

namespace tq {
namespace {

constexpr const char* kSiteSettingsPath = "./cache/site_settings.json";

// A decimal integer with an optional sign, the whole text.
bool ParseDecimal(std::string_view s, int* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

// "HH:MM" for a valid "hour:minute" text (blanks around each part allowed),
// otherwise "03:00".
std::string NormalizedTime(std::string_view text) {
  std::vector<std::string> parts = Split(TrimSpace(text), ':');
  int hour = 0;
  int minute = 0;
  if (parts.size() != 2 || !ParseDecimal(TrimSpace(parts[0]), &hour) ||
      !ParseDecimal(TrimSpace(parts[1]), &minute) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59) {
    return "03:00";
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
  return buf;
}

}  // namespace

Status EnsureSiteSettings(Config* cfg) {
  if (cfg == nullptr) return Error("nil config");
  const Config defaults = DefaultConfig();
  cfg->Document.Root = NormalizeDocumentRoot(cfg->Document.Root);
  if (cfg->Document.MaxDepth < 1) cfg->Document.MaxDepth = defaults.Document.MaxDepth;
  if (cfg->Template.Path.empty()) cfg->Template.Path = defaults.Template.Path;
  if (cfg->Language.Path.empty()) cfg->Language.Path = defaults.Language.Path;
  if (cfg->Language.Default.empty()) cfg->Language.Default = defaults.Language.Default;
  cfg->ReindexSchedule.Time = NormalizedTime(cfg->ReindexSchedule.Time);
  if (PathExists(kSiteSettingsPath)) return Status::OK();
  Json file = Json::object();
  file["app"] = ToJSON(cfg->App);
  file["document"] = ToJSON(cfg->Document);
  file["language"] = ToJSON(cfg->Language);
  file["template"] = ToJSON(cfg->Template);
  NavConfig nav = cfg->Nav;
  nav.Directories.clear();
  file["nav"] = ToJSON(nav);
  file["share"] = ToJSON(cfg->Share);
  file["reindex_schedule"] = ToJSON(cfg->ReindexSchedule);
  return WriteFileAtomic(kSiteSettingsPath, EncodeJSONIndent(file, "    "), 0644,
                         /*make_dir=*/true);
}

}  // namespace tq
