/*
 * Builds the console dashboard. LoadDashboardView gathers directory rows, recent jobs and site
 * totals from console_store, turns every failure into an empty list or 0, and adds the section
 * folders on disk that have no row. renderAdminDashboard puts that view into the page template.
 * HandleAdminDashboardAPI returns a smaller JSON answer after the admin gate.
 */
#include "admin/dashboard.h"

#include <set>

#include "admin/console.h"
#include "admin/console_store.h"
#include "admin/internal/rows.h"
#include "admin/session.h"
#include "core/envelope.h"
#include "engine/indexer.h"
#include "engine/job_status.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

template <typename T>
T ValueOr(Result<T> r, T fallback) {
  // The Result is taken by value, so a successful payload is moved out instead of copied; any
  // error is dropped in favour of the fallback.
  return r.ok() ? std::move(*r) : fallback;
}

}  // namespace

DashboardView LoadDashboardView(Database* db, const Config* cfg, const std::string& lang) {
  DashboardView v;
  v.directories = ValueOr(ListDashboardDirectories(db), std::vector<DBRow>{});
  // Slugs that already have a table row, so a folder with a row is not added a second time below.
  std::set<std::string> known;
  for (DBRow& row : v.directories) {
    known.insert(ToString(row, "slug"));
    // The column is overwritten in place with text, so table rows carry a formatted time while the
    // folder rows added below keep the number 0.
    row["last_indexed_at"] = DBValue(formatUnixTime(ToInt64(row, "last_indexed_at")));
  }
  if (cfg != nullptr) {
    std::vector<std::string> on_disk =
        ValueOr(engine::ListTopDirectories(cfg->Document.Root), std::vector<std::string>{});
    for (const std::string& name : on_disk) {
      if (known.count(name) > 0) continue;
      DBRow row;
      row["slug"] = DBValue(name);
      row["alias"] = DBValue(name);
      row["icon"] = DBValue("");
      row["doc_count"] = DBValue(0);
      row["last_indexed_at"] = DBValue(0);
      row["index_status"] = DBValue("pending");
      v.directories.push_back(std::move(row));
    }
  }
  // Enrichment runs after the merge, so the added pending rows get the same display fields as
  // table rows.
  engine::EnrichDirectoriesForDisplay(lang, &v.directories);
  v.jobs = ValueOr(ListRecentIndexJobs(db, 20), std::vector<DBRow>{});
  engine::EnrichIndexJobsForDisplay(lang, &v.jobs);
  v.doc_count = ValueOr(CountPublishedDocuments(db), int64_t{0});
  v.view_count = ValueOr(SumDocViews(db), int64_t{0});
  v.like_count = ValueOr(SumDocLikes(db), int64_t{0});
  v.last_indexed_at = ValueOr(MaxDirectoryLastIndexed(db), int64_t{0});
  return v;
}

void renderAdminDashboard(const Request& req, Response& res) {
  const ConsolePage* page = FindConsolePage("/");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  std::shared_ptr<const Config> cfg = GetConfig();
  std::shared_ptr<Database> db = GetDB();
  DashboardView v = LoadDashboardView(db.get(), cfg.get(), d.Lang);
  d.Directories = ToTemplateMaps(v.directories);
  d.Extra["jobs"] = ToTemplateList(v.jobs);
  d.Extra["doc_count"] = v.doc_count;
  // Counts the merged list, so pending folders without a row are included.
  d.Extra["dir_count"] = static_cast<int>(v.directories.size());
  d.Extra["view_count"] = v.view_count;
  d.Extra["like_count"] = v.like_count;
  d.Extra["last_indexed"] = formatUnixTime(v.last_indexed_at);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

void HandleAdminDashboardAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  std::shared_ptr<Database> db = GetDB();
  Json data = Json::object();
  data["directories"] = RowsToJSONOrNull(ValueOr(ListAllDirectories(db.get()), std::vector<DBRow>{}));
  data["doc_count"] = ValueOr(CountPublishedDocuments(db.get()), int64_t{0});
  SuccessResponse ok;
  ok.Data = std::move(data);
  ok.Message = "ok";
  writeJSON(res, 200, ok);
}

}  // namespace tq::admin
