/*
 * Serves the directories page and its JSON endpoint. listAdminDirectoryRows merges three sources
 * into AdminDirectoryRow values: table rows, the top-level folders under the document root and the
 * per-directory settings files. The page filters those rows by tab and renders them. The endpoint
 * lists raw rows and folders on GET. On POST it parses a JSON body and either saves display
 * settings (settings file first, then table row) or purges; DELETE purges the slug in the query
 * string. Saving requires the folder on disk, while purging requires it to be gone.
 */
#include "admin/directories.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>

#include "admin/audit_log.h"
#include "admin/console.h"
#include "admin/console_store.h"
#include "admin/directories_store.h"
#include "admin/internal/request_body.h"
#include "admin/internal/rows.h"
#include "admin/session.h"
#include "core/config.h"
#include "core/directory_settings.h"
#include "core/envelope.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "engine/indexer.h"
#include "engine/job_status.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// Used wherever an icon is empty after trimming or normalisation.
constexpr const char* kDefaultIcon = "bx bx-folder";

void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

void WriteOK(Response& res, Json data, const std::string& message) {
  SuccessResponse ok;
  ok.Data = std::move(data);
  ok.Message = message;
  writeJSON(res, 200, ok);
}

std::string Tr(const Request& req, const char* key) {
  return render::GetI18n().TLang(render::ResolveLanguage(&req), key);
}

// Steps shared by table rows and folders without row: the settings file
// wins where it has a value, then icon and colour are normalised.
void ApplySettings(const DirectoryMap& settings, AdminDirectoryRow* r) {
  // Settings file values override the row only when set. An empty alias, icon or colour, an order
  // of 0 or less, or an absent visible flag keeps the row's value.
  auto it = settings.find(r->slug);
  if (it != settings.end()) {
    const NavDirectory& s = it->second;
    if (!s.Alias.empty()) r->alias = s.Alias;
    if (!s.Icon.empty()) r->icon = s.Icon;
    if (!s.IconColor.empty()) r->icon_color = s.IconColor;
    if (s.Order > 0) r->sort_order = s.Order;
    if (s.Visible.has_value()) r->visible = *s.Visible;
  }
  // Normalisation runs after the merge so values from either source pass through it; an icon left
  // empty by both becomes bx bx-folder.
  r->icon = normalizeDirectoryIcon(r->icon);
  r->icon_color = NormalizeDirectoryIconColor(r->icon_color);
}

// Fields of the POST body. visible stays unset when the key is absent, and the save then treats it
// as true.
struct SaveBody {
  std::string action, slug, alias, icon, icon_color;
  int64_t order = 0;
  std::optional<bool> visible;
};

Result<SaveBody> ParseSaveBody(const Request& req) {
  std::optional<Json> doc = JSONObjectBody(req);
  if (!doc) return InvalidArgument("invalid json");
  SaveBody b;
  // Every field is read without checking each call; the reader's status is checked once after all
  // reads, and any failure is reported as invalid json.
  JsonReader r(&*doc, "");
  r.Str("action", &b.action);
  r.Str("slug", &b.slug);
  r.Str("alias", &b.alias);
  r.Str("icon", &b.icon);
  r.Str("icon_color", &b.icon_color);
  r.Int("order", &b.order);
  r.OptBool("visible", &b.visible);
  if (!r.status().ok()) return InvalidArgument("invalid json");
  return b;
}

void handleAdminDirectorySave(const Request& req, Response& res, const SaveBody& body) {
  const std::string slug = TrimSpaceCopy(body.slug);
  // The slug is trimmed before the check, so " docs " is saved as docs.
  if (!isSafeDirectorySlug(slug)) return WriteError(res, 400, "invalid slug");
  if (GetConfig() == nullptr) return WriteError(res, 503, "not configured");
  const bool on_disk = directoryDocbaseDirExists(slug);
  std::shared_ptr<Database> db = GetDB();
  std::optional<DBRow> row;
  if (db != nullptr) {
    Result<std::optional<DBRow>> found = FindDirectoryRow(*db, slug);
    // A failed lookup is treated like a missing row, which leads to an insert below rather than an
    // update.
    if (found.ok()) row = std::move(*found);
  }
  // Only folders present on disk can be edited. Without a folder, the answer is 404 when there is
  // no row either, and 409 when only the row remains.
  if (!on_disk) {
    if (!row) return WriteError(res, 404, "directory not found");
    return WriteError(res, 409, Tr(req, "admin.dir_edit_only_present"));
  }

  DirectoryDisplay d;
  d.visible = body.visible.value_or(true);
  d.alias = TrimSpaceCopy(body.alias);
  if (d.alias.empty()) d.alias = slug;
  d.icon = normalizeDirectoryIcon(body.icon);
  // An order below 1 becomes 100; for example 0 or -5 is stored as 100, while 3 stays 3.
  d.order = body.order < 1 ? 100 : body.order;
  NavDirectory nav;
  nav.Alias = d.alias;
  nav.Icon = d.icon;
  // The colour goes only to the settings file; DirectoryDisplay carries just alias, icon, order
  // and visibility to the table.
  nav.IconColor = NormalizeDirectoryIconColor(body.icon_color);
  nav.Order = d.order;
  nav.Visible = d.visible;
  // The settings file is written first. If this fails the table is untouched, but if the table
  // write below fails the file keeps the new values.
  if (Status s = SaveDirectoryOverride(slug, nav); !s.ok()) return WriteError(res, 500, s.message());

  if (db != nullptr) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // An existing row is updated; otherwise a row with index_status pending is inserted.
    Status s = row ? UpdateDirectoryDisplay(*db, slug, d, now)
                   : InsertPendingDirectory(*db, slug, d, now);
    if (!s.ok()) return WriteError(res, 500, s.message());
  }
  writeAdminLog(req, "directory_save:" + slug);
  WriteOK(res, Json{{"slug", slug}}, Tr(req, "admin.saved"));
}

void handleAdminDirectoryPurge(const Request& req, Response& res, const std::string& raw_slug) {
  const std::string slug = TrimSpaceCopy(raw_slug);
  if (!isSafeDirectorySlug(slug)) return WriteError(res, 400, "invalid slug");
  // Purging is refused while the folder still exists, so only directories whose folder has gone
  // can be removed.
  if (directoryDocbaseDirExists(slug)) {
    return WriteError(res, 409, Tr(req, "admin.dir_purge_dir_exists"));
  }
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return WriteError(res, 503, "database not ready");
  Result<std::optional<DBRow>> row = FindDirectoryRow(*db, slug);
  // With no row, or a failed lookup, the slug's settings file is still deleted before the 404.
  if (!row.ok() || !row->has_value()) {
    (void)DeleteDirectoryOverride(slug);
    return WriteError(res, 404, "directory not found");
  }
  Result<DirectoryPurgeStats> purged = purgeMissingDirectory(*db, **row);
  // After a successful purge the settings file is deleted too, and its error is ignored; a failed
  // purge leaves the file in place.
  if (!purged.ok()) return WriteError(res, 500, purged.status().message());
  (void)DeleteDirectoryOverride(slug);
  writeAdminLog(req, "directory_purge:" + slug);
  WriteOK(res, ToJSON(*purged), Tr(req, "admin.dir_purged"));
}

void handleAdminDirectoryPost(const Request& req, Response& res) {
  // The size is checked before parsing, so an oversized body never reaches the JSON parser.
  if (BodyTooLarge(req)) return WriteError(res, 413, "request body too large");
  Result<SaveBody> body = ParseSaveBody(req);
  if (!body.ok()) return WriteError(res, 400, body.status().message());
  // The action is matched trimmed and without regard to case, so " Purge " purges; any other
  // action, including an empty one, saves.
  if (EqualFoldAscii(TrimSpace(body->action), "purge")) {
    return handleAdminDirectoryPurge(req, res, body->slug);
  }
  handleAdminDirectorySave(req, res, *body);
}

}  // namespace

std::string normalizeDirectoriesTab(std::string_view tab) {
  // For example " Lost " gives missing, "ACTIVE" gives normal and "foo" gives all.
  const std::string t = AsciiLower(TrimSpace(tab));
  if (t == "ok" || t == "active" || t == "normal") return "normal";
  if (t == "lost" || t == "orphan" || t == "missing") return "missing";
  return "all";
}

tpl::ValueMap ToTemplateMap(const AdminDirectoryRow& r) {
  return {{"id", r.id},
          {"slug", r.slug},
          {"alias", r.alias},
          {"icon", r.icon},
          {"icon_color", r.icon_color},
          {"sort_order", r.sort_order},
          {"visible", r.visible},
          {"doc_count", r.doc_count},
          {"last_indexed_at", r.last_indexed_at},
          {"last_indexed_display", r.last_indexed_display},
          {"index_status", r.index_status},
          {"is_missing", r.is_missing},
          {"on_disk", r.on_disk},
          {"url", r.url},
          {"status_label", r.status_label}};
}

std::vector<AdminDirectoryRow> filterAdminDirectoriesByTab(
    const std::vector<AdminDirectoryRow>& rows, std::string_view tab) {
  if (tab.empty() || tab == "all") return rows;
  std::vector<AdminDirectoryRow> out;
  // An unknown tab yields no rows rather than all; the page first passes its tab through
  // normalizeDirectoriesTab.
  if (tab != "missing" && tab != "normal") return out;
  const bool want_missing = tab == "missing";
  for (const AdminDirectoryRow& r : rows) {
    if (r.is_missing == want_missing) out.push_back(r);
  }
  return out;
}

std::string normalizeDirectoryIcon(std::string_view icon) {
  std::string text(TrimSpace(icon));
  if (text.empty()) return kDefaultIcon;
  // Decoding is tried only when % appears, and its result is kept only if not blank. For example
  // bx%20bx-book becomes bx bx-book, while text that fails to decode is kept as typed.
  if (Contains(text, "%")) {
    std::optional<std::string> decoded = Unescape(text, true);
    if (decoded && !TrimSpace(*decoded).empty()) text = std::string(TrimSpace(*decoded));
  }
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A separator is marked only after some output, and emitted only before the next visible
      // character. Leading and trailing white space is therefore dropped, and each run in between
      // becomes one space: "  a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out.empty() ? kDefaultIcon : out;
}

bool directoryDocbaseDirExists(std::string_view slug) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return false;
  // A slug that does not resolve under the root counts as absent, as does a failed stat or a path
  // that is not a directory.
  Result<std::string> path = ResolveUnderRoot(cfg->Document.Root, slug);
  if (!path.ok()) return false;
  struct stat st {};
  return stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<AdminDirectoryRow> listAdminDirectoryRows() {
  std::shared_ptr<const Config> cfg = GetConfig();
  std::shared_ptr<Database> db = GetDB();
  const DirectoryMap settings = LoadAllDirectoryConfigFiles();
  std::vector<std::string> folders;
  if (cfg != nullptr) {
    Result<std::vector<std::string>> listed = engine::ListTopDirectories(cfg->Document.Root);
    if (listed.ok()) folders = std::move(*listed);
  }
  const std::set<std::string> on_disk(folders.begin(), folders.end());

  std::vector<AdminDirectoryRow> rows;
  std::set<std::string> seen;
  if (db != nullptr) {
    Result<std::vector<DBRow>> table = ListDirectoryRows(*db);
    // A failed table read is treated as an empty table, so only the folders are listed.
    for (const DBRow& t : table.ok() ? *table : std::vector<DBRow>{}) {
      AdminDirectoryRow r;
      r.id = ToInt64(t, "id");
      r.slug = ToString(t, "slug");
      seen.insert(r.slug);
      r.alias = ToString(t, "alias");
      r.icon = ToString(t, "icon");
      r.sort_order = ToInt64(t, "sort_order");
      r.visible = ToInt64(t, "visible") == 1;
      r.doc_count = ToInt64(t, "doc_count");
      r.last_indexed_at = ToInt64(t, "last_indexed_at");
      r.on_disk = on_disk.count(r.slug) > 0;
      r.is_missing = !r.on_disk;
      // A row without a folder shows missing instead of its stored status.
      r.index_status = r.on_disk ? AsciiLower(TrimSpace(ToString(t, "index_status"))) : "missing";
      r.url = "/" + r.slug + "/index.md";
      ApplySettings(settings, &r);
      // Set after ApplySettings, so a settings file cannot make a missing directory visible.
      if (r.is_missing) r.visible = false;
      r.last_indexed_display = formatUnixTime(r.last_indexed_at);
      rows.push_back(std::move(r));
    }
  }
  // Folders without a row are appended with status pending, id 0 and sort_order 100, unless their
  // settings file sets another order.
  for (const std::string& name : folders) {
    if (seen.count(name) > 0) continue;
    AdminDirectoryRow r;
    r.slug = name;
    r.alias = name;
    r.icon = kDefaultIcon;
    r.index_status = "pending";
    r.on_disk = true;
    r.url = "/" + name + "/index.md";
    r.last_indexed_display = formatUnixTime(0);
    ApplySettings(settings, &r);
    rows.push_back(std::move(r));
  }
  // Rows are ordered by sort_order, then by slug. For example order 5 "b", order 5 "a" and order 1
  // "z" sort as z, a, b.
  std::stable_sort(rows.begin(), rows.end(), [](const AdminDirectoryRow& a, const AdminDirectoryRow& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.slug < b.slug;
  });
  return rows;
}

void renderAdminDirectories(const Request& req, Response& res) {
  const ConsolePage* page = FindConsolePage("/directories");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  const std::string tab = normalizeDirectoriesTab(QueryFirst(req, "tab"));
  std::vector<AdminDirectoryRow> rows = listAdminDirectoryRows();
  render::I18n& i18n = render::GetI18n();
  const std::string missing_label = i18n.TLang(d.Lang, "admin.dir_tab_missing");
  const std::string normal_label = i18n.TLang(d.Lang, "admin.dir_tab_normal");
  int64_t missing = 0;
  for (AdminDirectoryRow& r : rows) {
    // Missing rows are counted over all rows before filtering, so the tab counts do not depend on
    // the tab shown. For example, 7 rows with 2 missing give all 7, normal 5 and missing 2.
    r.status_label = r.is_missing ? missing_label : normal_label;
    if (r.is_missing) ++missing;
  }
  const int64_t all = static_cast<int64_t>(rows.size());
  std::vector<AdminDirectoryRow> shown = filterAdminDirectoriesByTab(rows, tab);
  tpl::ValueList list;
  for (const AdminDirectoryRow& r : shown) {
    tpl::ValueMap m = ToTemplateMap(r);
    m["index_status_label"] = engine::FormatDirectoryIndexStatusLabel(d.Lang, r.index_status);
    list.emplace_back(m);
    // Each map goes both to Extra "directories" and to Directories; the list takes a copy before m
    // is moved.
    d.Directories.push_back(std::move(m));
  }
  d.Extra["directories"] = std::move(list);
  d.Extra["directories_tab"] = tab;
  d.Extra["directories_count_all"] = all;
  d.Extra["directories_count_normal"] = all - missing;
  d.Extra["directories_count_missing"] = missing;
  const char* empty_key = tab == "normal"    ? "admin.no_directories_normal"
                          : tab == "missing" ? "admin.no_directories_missing"
                                             : "admin.no_directories";
  d.Extra["directories_empty"] = i18n.TLang(d.Lang, empty_key);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

void HandleAdminDirectoriesAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  if (req.method == "GET") {
    std::shared_ptr<Database> db = GetDB();
    std::shared_ptr<const Config> cfg = GetConfig();
    Json data = Json::object();
    Result<std::vector<DBRow>> rows = ListAllDirectories(db.get());
    // A query error becomes null here, while a successful result goes through RowsToJSONOrNull.
    data["indexed"] = rows.ok() ? RowsToJSONOrNull(*rows) : Json(nullptr);
    data["filesystem"] = nullptr;
    if (cfg != nullptr) {
      Result<std::vector<std::string>> folders = engine::ListTopDirectories(cfg->Document.Root);
      if (folders.ok()) data["filesystem"] = StringListJSON(*folders);
    }
    return WriteOK(res, std::move(data), "ok");
  }
  if (req.method == "POST") return handleAdminDirectoryPost(req, res);
  // DELETE takes the slug from the query string and skips the body size check and parsing of POST.
  if (req.method == "DELETE") return handleAdminDirectoryPurge(req, res, QueryFirst(req, "slug"));
  WriteError(res, 405, "GET, POST or DELETE only");
}

}  // namespace tq::admin
