// The site settings file and the site part of the configuration record.
#include "core/site_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "core/directory_settings.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/site_identity.h"
#include "core/strutil.h"

namespace tq {
namespace {

// Fallbacks that applySiteSettingsDefaults and NormalizeReindexSchedule use when a stored value is
// empty, invalid or below 1.
constexpr const char* kDefaultReindexTime = "03:00";
constexpr int64_t kDefaultMaxDepth = 4;
constexpr int64_t kDefaultMaxFileSize = 10485760;

// Merged into a non-empty media extension list, so saved lists gain these audio types; an empty
// list takes the full default list.
const std::vector<std::string>& AudioExts() {
  static const std::vector<std::string>* exts = new std::vector<std::string>{
      ".mp3", ".wav", ".m4a", ".aac", ".flac", ".oga", ".opus"};
  return *exts;
}

// Serialises whole site settings saves (write, then publish), so that the
// file and the published record always come from the same save.
std::mutex& SaveMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// A decimal integer with an optional sign, the whole text.
bool ParseDecimal(std::string_view s, int* out) {
  // The sign is stripped first; "+" or "-" alone leaves nothing and fails. A value out of int
  // range makes from_chars fail.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // Trailing characters are refused, so "7a" fails. Leading blanks also fail, which is why callers
  // trim each part.
  if (ec != std::errc() || p != end) return false;
  *out = neg ? -v : v;
  return true;
}

template <typename T>
void StableSortByOrder(std::vector<T>* items) {
  // The sort is stable, so items with equal Order keep their stored order.
  std::stable_sort(items->begin(), items->end(),
                   [](const T& a, const T& b) { return a.Order < b.Order; });
}

}  // namespace

// ---- JSON ----

Json ToJSON(const SiteSettings& v) {
  Json j = Json::object();
  j["app"] = ToJSON(v.App);
  j["document"] = ToJSON(v.Document);
  j["language"] = ToJSON(v.Language);
  j["template"] = ToJSON(v.Template);
  j["nav"] = ToJSON(v.Nav);
  j["share"] = ToJSON(v.Share);
  j["reindex_schedule"] = ToJSON(v.ReindexSchedule);
  return j;
}

void FromJSON(JsonReader& r, SiteSettings* out) {
  r.Object("app", [out](JsonReader& s) { FromJSON(s, &out->App); });
  r.Object("document", [out](JsonReader& s) { FromJSON(s, &out->Document); });
  r.Object("language", [out](JsonReader& s) { FromJSON(s, &out->Language); });
  r.Object("template", [out](JsonReader& s) { FromJSON(s, &out->Template); });
  r.Object("nav", [out](JsonReader& s) { FromJSON(s, &out->Nav); });
  r.Object("share", [out](JsonReader& s) { FromJSON(s, &out->Share); });
  r.Object("reindex_schedule", [out](JsonReader& s) { FromJSON(s, &out->ReindexSchedule); });
}

// ---- Reindex time ----

ReindexTime ParseReindexScheduleTime(std::string_view text) {
  // Example: " 7 : 5 " splits into two parts, each trimmed, giving hour 7 and minute 5; "1:2:3"
  // has three parts and leaves t unset.
  std::vector<std::string> parts = Split(TrimSpace(text), ':');
  ReindexTime t;
  if (parts.size() != 2) return t;
  int hour = 0;
  int minute = 0;
  if (!ParseDecimal(TrimSpace(parts[0]), &hour) || !ParseDecimal(TrimSpace(parts[1]), &minute)) {
    return t;
  }
  // Hours outside 0..23 or minutes outside 0..59, such as "24:00", are refused.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return t;
  return ReindexTime{hour, minute, true};
}

void NormalizeReindexSchedule(ReindexScheduleConfig* schedule) {
  if (schedule == nullptr) return;
  ReindexTime t = ParseReindexScheduleTime(schedule->Time);
  if (!t.valid) {
    // An unparseable time becomes the default rather than staying as it was.
    schedule->Time = kDefaultReindexTime;
    return;
  }
  char buf[8];
  // Rewrites to two-digit form: "7:5" is stored as "07:05". The buffer holds the five characters
  // and the terminator.
  std::snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  schedule->Time = buf;
}

// ---- Building blocks ----

SiteSettings defaultSiteSettings() {
  const Config d = DefaultConfig();
  SiteSettings s;
  s.App = d.App;
  s.Document = d.Document;
  s.Language = d.Language;
  s.Template = d.Template;
  // The share section is normalised from empty, so every platform and the bar start switched on;
  // Nav stays default-constructed.
  normalizeShareConfig(&s.Share);
  s.ReindexSchedule.Time = kDefaultReindexTime;
  return s;
}

std::vector<std::string> mergeMissingMediaExt(const std::vector<std::string>& list,
                                              const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  // Each entry is trimmed, lower-cased and given a leading dot, so " MP3" becomes ".mp3". Empty
  // entries are skipped, and a duplicate keeps its first position.
  auto add = [&out](const std::string& raw) {
    std::string e = AsciiLower(TrimSpace(raw));
    if (e.empty()) return;
    if (e[0] != '.') e.insert(e.begin(), '.');
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  };
  // Entries of `list` come first and keep their order; `extra` only appends what is missing.
  for (const std::string& e : list) add(e);
  for (const std::string& e : extra) add(e);
  return out;
}

void applySiteSettingsDefaults(SiteSettings* s) {
  if (s == nullptr) return;
  const Config d = DefaultConfig();
  AppConfig& app = s->App;
  // The name is settled before the logo fallback below, so an empty logo takes the stock name
  // rather than a name from either family.
  if (isStockSiteLogo(app.Name) || isOppositeBrandPackLogo(app.Name)) app.Name = StockSiteName();
  NormalizeAppLogoFields(&app);
  if (app.Logo.empty()) app.Logo = app.Name;

  DocumentConfig& doc = s->Document;
  if (doc.Root.empty()) doc.Root = "docbase";
  // An empty root is first given the fallback, then passed through NormalizeDocumentRoot like any
  // other root.
  doc.Root = NormalizeDocumentRoot(doc.Root);
  if (doc.MaxDepth < 1) doc.MaxDepth = kDefaultMaxDepth;
  if (doc.MaxFileSize < 1) doc.MaxFileSize = kDefaultMaxFileSize;
  if (doc.AllowedExtensions.empty()) doc.AllowedExtensions = d.Document.AllowedExtensions;
  if (doc.BlockedExtensions.empty()) doc.BlockedExtensions = d.Document.BlockedExtensions;
  if (doc.AllowedMediaExt.empty()) {
    doc.AllowedMediaExt = d.Document.AllowedMediaExt;
  } else {
    doc.AllowedMediaExt = mergeMissingMediaExt(doc.AllowedMediaExt, AudioExts());
  }

  if (s->Language.Default.empty()) s->Language.Default = d.Language.Default;
  if (s->Language.Path.empty()) s->Language.Path = d.Language.Path;
  if (s->Template.Path.empty()) s->Template.Path = d.Template.Path;

  normalizeShareConfig(&s->Share);
  NormalizeReindexSchedule(&s->ReindexSchedule);
}

SiteSettings extractSiteSettings(const Config* cfg) {
  if (cfg == nullptr) return defaultSiteSettings();
  SiteSettings s;
  s.App = cfg->App;
  s.Document = cfg->Document;
  s.Language = cfg->Language;
  s.Template = cfg->Template;
  s.Nav = cfg->Nav;
  // Directories are not copied from the configuration into the settings record; callers that need
  // them save and restore them, as EnsureRuntimeDefaults and SaveSiteSettings do.
  s.Nav.Directories.clear();
  s.Share = cfg->Share;
  normalizeShareConfig(&s.Share);
  s.ReindexSchedule = cfg->ReindexSchedule;
  NormalizeReindexSchedule(&s.ReindexSchedule);
  return s;
}

void applySiteSettingsToConfig(Config* cfg, const SiteSettings& s) {
  if (cfg == nullptr) return;
  // The current root is captured before the copy and put back at the end, so applying settings
  // never changes cfg's document root.
  const std::string root = NormalizeDocumentRoot(cfg->Document.Root);
  cfg->App = s.App;
  cfg->Document = s.Document;
  cfg->Language = s.Language;
  cfg->Template = s.Template;
  cfg->Nav = s.Nav;
  cfg->Share = s.Share;
  normalizeShareConfig(&cfg->Share);
  cfg->ReindexSchedule = s.ReindexSchedule;
  NormalizeReindexSchedule(&cfg->ReindexSchedule);
  cfg->Document.Root = root;
}

Result<std::optional<SiteSettings>> loadSiteSettingsFile() {
  Result<std::string> text = ReadFile(kSiteSettingsPath);
  if (!text.ok()) {
    // A missing file is not an error: an empty optional tells EnsureSiteSettings to create the
    // file.
    if (text.status().code() == Code::kNotFound) return std::optional<SiteSettings>();
    return text.status();
  }
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok()) return doc.status().Wrap("parse site settings");
  SiteSettings s;
  // A file holding JSON null gives an all-default record; any non-object value is refused.
  if (!doc->is_null()) {
    if (!doc->is_object()) return InvalidArgument("parse site settings: expected an object");
    JsonReader r(&*doc, "");
    FromJSON(r, &s);
    if (!r.status().ok()) return r.status().Wrap("parse site settings");
  }
  applySiteSettingsDefaults(&s);
  return std::optional<SiteSettings>(std::move(s));
}

Status writeSiteSettingsFile(SiteSettings* s) {
  if (s == nullptr) return Error("nil site settings");
  // Defaults are applied to the caller's record before it is encoded, so the caller holds exactly
  // what was written.
  applySiteSettingsDefaults(s);
  return WriteFileAtomic(kSiteSettingsPath, EncodeJSONIndent(ToJSON(*s), "    "), 0644,
                         /*make_dir=*/true);
}

void migrateNavFromDocConfig(std::string_view root, NavConfig* nav) {
  // Best effort: a blank root, an unreadable or malformed legacy file, or a read error leaves
  // `nav` unchanged.
  if (TrimSpace(root).empty() || nav == nullptr) return;
  Result<std::string> text = ReadFile(std::string(root) + "/doc_config.json");
  if (!text.ok()) return;
  Result<Json> doc = ParseJSON(*text);
  if (!doc.ok() || !doc->is_object()) return;
  NavConfig legacy;
  JsonReader r(&*doc, "");
  FromJSON(r, &legacy);
  if (!r.status().ok()) return;
  // Legacy values fill only fields that are still empty, so settings already present win.
  if (nav->DefaultDirectory.empty() && !legacy.DefaultDirectory.empty()) {
    nav->DefaultDirectory = legacy.DefaultDirectory;
  }
  if (nav->Directories.empty() && !legacy.Directories.empty()) {
    nav->Directories = std::move(legacy.Directories);
  }
  if (nav->TopNav.Links.empty() && !legacy.TopNav.Links.empty()) {
    nav->TopNav.Links = std::move(legacy.TopNav.Links);
  }
}

std::vector<TopNavChild> filterVisibleChildren(const std::vector<TopNavChild>& children) {
  std::vector<TopNavChild> sorted = children;
  StableSortByOrder(&sorted);
  std::vector<TopNavChild> out;
  // Children are sorted before hidden ones are dropped; a visible child without a target gets
  // "_self".
  for (TopNavChild& c : sorted) {
    if (!c.Visible) continue;
    if (c.Target.empty()) c.Target = "_self";
    out.push_back(std::move(c));
  }
  return out;
}

// ---- Operations on the record ----

void EnsureRuntimeDefaults(Config* cfg) {
  if (cfg == nullptr) return;
  // The directories are saved because extractSiteSettings clears them and
  // applySiteSettingsToConfig overwrites Nav; they are reloaded from the directory config files
  // only when cfg had none.
  DirectoryMap dirs = cfg->Nav.Directories;
  SiteSettings s = extractSiteSettings(cfg);
  applySiteSettingsDefaults(&s);
  applySiteSettingsToConfig(cfg, s);
  cfg->Nav.Directories = dirs.empty() ? LoadAllDirectoryConfigFiles() : std::move(dirs);
}

Status EnsureSiteSettings(Config* cfg) {
  if (cfg == nullptr) return Error("nil config");
  // The root is normalised before the defaults and the file are applied, so later comparisons use
  // the normalised form.
  cfg->Document.Root = NormalizeDocumentRoot(cfg->Document.Root);
  EnsureRuntimeDefaults(cfg);

  Result<std::optional<SiteSettings>> loaded = loadSiteSettingsFile();
  if (!loaded.ok()) return loaded.status();
  SiteSettings settings;
  if (loaded->has_value()) {
    settings = std::move(**loaded);
    applySiteSettingsDefaults(&settings);
  } else {
    // With no file yet, the current configuration and any legacy nav become the first saved
    // settings.
    settings = extractSiteSettings(cfg);
    migrateNavFromDocConfig(cfg->Document.Root, &settings.Nav);
    Status s = writeSiteSettingsFile(&settings);
    if (!s.ok()) return s;
  }

  // The count is taken before EnsureDirectoryConfigs; if the file held directories and none are
  // left afterwards, the file is rewritten without them.
  const size_t inline_count = settings.Nav.Directories.size();
  Status s = EnsureDirectoryConfigs(cfg, &settings.Nav.Directories);
  if (!s.ok()) return s;
  if (inline_count > 0 && settings.Nav.Directories.empty()) {
    s = writeSiteSettingsFile(&settings);
    if (!s.ok()) return s;
  }

  applySiteSettingsToConfig(cfg, settings);
  SyncNavDirectoriesFromCache(cfg);

  // The file's root is never applied, because applySiteSettingsToConfig keeps cfg's root. When the
  // two differ, the file is brought into line, and a failed write is ignored.
  if (NormalizeDocumentRoot(settings.Document.Root) != cfg->Document.Root) {
    settings.Document.Root = cfg->Document.Root;
    (void)writeSiteSettingsFile(&settings);  // the old file stays on failure
  }
  return Status::OK();
}

Status SaveSiteSettings(Config* cfg) {
  if (cfg == nullptr) return Error("nil config");
  // Held across the write and the publish, so two saves cannot interleave their file and their
  // published record.
  std::lock_guard<std::mutex> lock(SaveMutex());
  DirectoryMap dirs = cfg->Nav.Directories;
  EnsureRuntimeDefaults(cfg);
  SiteSettings settings = extractSiteSettings(cfg);
  Status s = writeSiteSettingsFile(&settings);
  if (!s.ok()) return s;
  applySiteSettingsToConfig(cfg, settings);
  cfg->Nav.Directories = dirs.empty() ? LoadAllDirectoryConfigFiles() : std::move(dirs);
  // A copy is published, so later changes to *cfg do not reach readers of the published record.
  PublishConfig(std::make_shared<const Config>(*cfg));
  return Status::OK();
}

std::vector<TopNavLink> GetTopNavLinks() {
  std::shared_ptr<const Config> cfg = GetConfig();
  // Links are copied from the published record, sorted and filtered; hidden links are dropped with
  // their children, and targets default to "_self".
  if (cfg == nullptr || cfg->Nav.TopNav.Links.empty()) return {};
  std::vector<TopNavLink> sorted = cfg->Nav.TopNav.Links;
  StableSortByOrder(&sorted);
  std::vector<TopNavLink> out;
  for (TopNavLink& l : sorted) {
    if (!l.Visible) continue;
    if (l.Target.empty()) l.Target = "_self";
    l.Children = filterVisibleChildren(l.Children);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace tq
