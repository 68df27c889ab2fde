// The home page and the list of sections a visitor sees.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/config.h"
#include "core/database.h"
#include "core/directory_settings.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "engine/doc_resolve.h"
#include "engine/index_generation.h"
#include "engine/indexer.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/folder_listing.h"
#include "site/internal/file_state.h"
#include "site/internal/folder_doc_cache.h"
#include "site/internal/tree_watch.h"
#include "site/nav.h"
#include "site/pages.h"

namespace tq::site {

namespace {

using tpl::Value;
using tpl::ValueMap;

Value FromDB(const DBValue& v) {
  const DBValue::Variant& r = v.raw();
  if (std::holds_alternative<int64_t>(r)) return Value(std::get<int64_t>(r));
  if (std::holds_alternative<double>(r)) return Value(std::get<double>(r));
  if (std::holds_alternative<std::string>(r)) return Value(std::get<std::string>(r));
  return Value();
}

int64_t IntOf(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  const Value& v = it->second;
  switch (v.kind()) {
    case Value::Kind::kInt: return v.AsInt();
    case Value::Kind::kFloat: return ToInt64(DBValue(v.AsFloat()));
    case Value::Kind::kString: return ToInt64(DBValue(v.AsString()));
    default: return 0;
  }
}

std::string TextOf(const ValueMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second.ToText();
}

struct Effective {
  std::string alias;
  std::string icon;
  std::string color;
  int64_t order = 0;
  bool visible = true;
};

// A display-settings entry overrides the alias and icon when not empty, the
// colour always, the order when above 0 and the visibility when set.
void ApplySettings(const engine::DocConfig& settings, const std::string& slug, Effective* e) {
  auto it = settings.Directories.find(slug);
  if (it == settings.Directories.end()) return;
  const engine::DocConfigDirectory& s = it->second;
  if (!s.Alias.empty()) e->alias = s.Alias;
  if (!s.Icon.empty()) e->icon = s.Icon;
  e->color = s.IconColor;
  if (s.Order > 0) e->order = s.Order;
  if (s.Visible.has_value()) e->visible = *s.Visible;
}

}  // namespace

bool directoryRowVisible(const DBValue& v) {
  const DBValue::Variant& r = v.raw();
  if (std::holds_alternative<int64_t>(r)) return std::get<int64_t>(r) == 1;
  if (std::holds_alternative<double>(r)) {
    double d = std::get<double>(r);
    return d >= 1.0 && d < 2.0;
  }
  if (std::holds_alternative<std::string>(r)) {
    std::string t = AsciiLower(TrimSpace(std::get<std::string>(r)));
    return t == "1" || t == "true" || t == "yes";
  }
  return ToInt64(v) == 1;
}

std::vector<ValueMap> listVisibleDirectories() {
  std::vector<ValueMap> out;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return out;
  const std::string& root = cfg->Document.Root;
  Result<std::vector<std::string>> listed = engine::ListTopDirectories(root);
  std::vector<std::string> disk = listed.ok() ? *listed : std::vector<std::string>{};
  const std::set<std::string> on_disk(disk.begin(), disk.end());
  const engine::DocConfig settings = engine::LoadDocConfig(root);
  std::set<std::string> seen;

  if (std::shared_ptr<Database> db = GetDB()) {
    Result<std::vector<DBRow>> rows = db->GetAllPrepared(
        "SELECT slug, alias, icon, sort_order, visible, doc_count, last_indexed_at, index_status FROM " +
        db->Prefix() + "directories ORDER BY sort_order ASC, slug ASC");
    if (rows.ok()) {
      for (const DBRow& row : *rows) {
        std::string slug = ToString(row, "slug");
        seen.insert(slug);
        if (on_disk.count(slug) == 0) continue;
        if (EqualFoldAscii(ToString(row, "index_status"), "missing")) continue;
        Effective e;
        e.alias = ToString(row, "alias");
        e.icon = ToString(row, "icon");
        e.order = ToInt64(row, "sort_order");
        auto vis = row.find("visible");
        e.visible = directoryRowVisible(vis == row.end() ? DBValue() : vis->second);
        ApplySettings(settings, slug, &e);
        if (!e.visible) continue;
        ValueMap m;
        for (const auto& [k, v] : row) m.emplace(k, FromDB(v));
        m["alias"] = e.alias;
        m["icon"] = e.icon;
        m["icon_color"] = NormalizeDirectoryIconColor(e.color);
        m["sort_order"] = e.order;
        m["url"] = SitePathHref(internal::KeptFolderLinkPath(root, slug, ""));
        out.push_back(std::move(m));
      }
    }
  }

  for (const std::string& slug : disk) {
    if (seen.count(slug) != 0) continue;
    Effective e;
    e.alias = slug;
    e.icon = "bx bx-folder";
    e.order = 100;
    ApplySettings(settings, slug, &e);
    if (!e.visible) continue;
    out.push_back(ValueMap{{"slug", slug},
                           {"alias", e.alias},
                           {"icon", e.icon},
                           {"icon_color", NormalizeDirectoryIconColor(e.color)},
                           {"sort_order", e.order},
                           {"doc_count", int64_t{0}},
                           {"last_indexed_at", int64_t{0}},
                           {"url", SitePathHref(internal::KeptFolderLinkPath(root, slug, ""))}});
  }

  std::stable_sort(out.begin(), out.end(), [](const ValueMap& a, const ValueMap& b) {
    int64_t oa = IntOf(a, "sort_order");
    int64_t ob = IntOf(b, "sort_order");
    if (oa != ob) return oa < ob;
    return TextOf(a, "slug") < TextOf(b, "slug");
  });
  return out;
}

namespace {

// The sections of the home page with the sidebar made from them, built once
// and shared by every page made while nothing they come from changed.
struct HomeListing {
  Value directories;  // the list of maps of listVisibleDirectories
  std::shared_ptr<const std::string> nav_html;
};

// The listing is what listVisibleDirectories gives while the same
// configuration record and database handle are published, the index
// generation (directory rows: alias, order, counts) and the change notices of
// the watched folders (the root's entries and doc_config.json, the display
// settings files, each listed section's index files) stayed put, and the
// root's path and the settings folder's still name the folders watched.
// Without change notices nothing is kept.
class KeptHomeListing {
 public:
  std::shared_ptr<const HomeListing> Get() {
    std::shared_ptr<const Config> cfg = GetConfig();
    std::shared_ptr<Database> db = GetDB();
    internal::TreeWatch& watch = internal::TreeWatch::Get();
    if (cfg == nullptr || !watch.Usable()) return Build();
    const std::string& root = cfg->Document.Root.empty() ? std::string(".") : cfg->Document.Root;
    const uint64_t index_generation = engine::IndexGeneration();
    const internal::FolderId root_before = internal::FolderIdOf(root);
    const internal::FolderId settings_before = internal::FolderIdOf(kDirectoryConfigDir);
    const uint64_t seen_generation = watch.Generation();
    {
      std::shared_lock lock(mu_);
      if (listing_ != nullptr && cfg_.get() == cfg.get() && SameDB(db) &&
          index_generation_ == index_generation && watch_generation_ == seen_generation &&
          root_ == root_before && settings_ == settings_before) {
        return listing_;
      }
    }
    // Watched, then the numbers read, then the listing built: a change before
    // the numbers shows in the listing, every later one in the numbers.
    bool keep = root_before.present && watch.Watch(root) &&
                (!settings_before.present || watch.Watch(kDirectoryConfigDir));
    const uint64_t watch_generation = watch.Generation();
    std::shared_ptr<const HomeListing> listing = Build();
    keep = keep && internal::FolderIdOf(root) == root_before && internal::FolderIdOf(kDirectoryConfigDir) == settings_before;
    std::unique_lock lock(mu_);
    if (keep) {
      listing_ = listing;
      cfg_ = cfg;
      db_ = db;
      had_db_ = db != nullptr;
      index_generation_ = index_generation;
      watch_generation_ = watch_generation;
      root_ = root_before;
      settings_ = settings_before;
    } else {
      listing_ = nullptr;
    }
    return listing;
  }

 private:
  static std::shared_ptr<const HomeListing> Build() {
    auto out = std::make_shared<HomeListing>();
    std::vector<ValueMap> dirs = listVisibleDirectories();
    out->nav_html = std::make_shared<const std::string>(buildHomeNavHTML(dirs));
    tpl::ValueList list;
    list.reserve(dirs.size());
    for (ValueMap& m : dirs) list.emplace_back(std::move(m));
    out->directories = Value(std::move(list));
    return out;
  }

  // Requires mu_.
  bool SameDB(const std::shared_ptr<Database>& db) const {
    if (db == nullptr) return !had_db_;
    return had_db_ && !db_.owner_before(db) && !db.owner_before(db_) && !db_.expired();
  }

  std::shared_mutex mu_;
  std::shared_ptr<const HomeListing> listing_;  // guarded by mu_
  std::shared_ptr<const Config> cfg_;           // guarded by mu_; held, so its address names it
  std::weak_ptr<Database> db_;                  // guarded by mu_
  bool had_db_ = false;                         // guarded by mu_
  uint64_t index_generation_ = 0;               // guarded by mu_
  uint64_t watch_generation_ = 0;               // guarded by mu_
  internal::FolderId root_;                               // guarded by mu_
  internal::FolderId settings_;                           // guarded by mu_
};

KeptHomeListing& HomeListings() {
  static auto* kept = new KeptHomeListing();
  return *kept;
}

}  // namespace

void HandleHome(const Request& req, Response& res) {
  // Every link and tree of the page is checked against one read of the notices.
  internal::TreeWatch::Pin pin(internal::TreeWatch::Get());
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg != nullptr) {
    std::string target(TrimSpace(cfg->Nav.DefaultDirectory));
    if (!target.empty() && !Contains(target, "/") && !Contains(target, "\\") &&
        !Contains(target, "..")) {
      Result<std::vector<std::string>> dirs = engine::ListTopDirectories(cfg->Document.Root);
      if (dirs.ok() && std::find(dirs->begin(), dirs->end(), target) != dirs->end()) {
        return Redirect(res, 302, SitePathHref("/" + target + "/"));
      }
    }
  }
  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.Title = render::GetI18n().TLang(d.Lang, "nav.home");
  if (cfg != nullptr) {
    d.SiteName = AppSiteName();
    render::ApplyLogoFields(&d, cfg.get());
    d.SiteDescription = AppSiteDescription();
    d.Description = d.SiteDescription;
    d.Keywords = AppSiteKeywords();
  }
  std::shared_ptr<const HomeListing> listing = HomeListings().Get();
  d.SharedDirectories = listing->directories;
  d.SharedNavHTML = listing->nav_html;
  d.TocHTML = "<li class=\"toc-empty\"><span class=\"text-muted\">" +
              HTMLEscape(render::GetI18n().TLang(d.Lang, "nav.toc_pick_doc")) + "</span></li>";
  render::RenderKeptTemplate(res, req, req.path, "home.html", std::move(d));
}

}  // namespace tq::site
