// "/announcements": the public list of published announcements and one
// announcement.
#include <charconv>
#include <ctime>

#include "core/paths.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/templates.h"
#include "site/announcements.h"

namespace tq::site {

namespace {

// Passed to ListAnnouncementsPublic, which keeps it because it lies within 1..100. The next-page
// arithmetic in RenderList uses the same value.
constexpr int64_t kPublicPageSize = 25;

// A whole decimal integer of 64 bits, else 0.
int64_t QueryInt(const Request& req, std::string_view key) {
  // The value is trimmed, then parsed whole: "7" gives 7, "7a" or "" give 0, and "-2" gives -2,
  // which callers treat like 0.
  std::string v = TrimSpaceCopy(QueryFirst(req, key));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// Local "YYYY-MM-DD HH:MM", or an em dash before the first publication.
std::string DisplayTime(int64_t seconds) {
  // 0 marks an unpublished item. A time that localtime_r cannot convert also gives the dash.
  if (seconds <= 0) return "\xE2\x80\x94";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "\xE2\x80\x94";
  char buf[32];
  // strftime returns 0 when the text does not fit, which yields "".
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

tpl::ValueList ToList(std::vector<tpl::ValueMap> maps) {
  tpl::ValueList out;
  for (tpl::ValueMap& m : maps) out.emplace_back(std::move(m));
  return out;
}

// The list page; `not_found` turns it into page 1 with the notice.
void RenderList(const Request& req, Response& res, render::TemplateData d, int64_t page, bool not_found) {
  const std::string title = render::GetI18n().TLang(d.Lang, "announcements.page_title");
  d.Title = d.Description = title;
  Result<AnnouncementPage<AnnouncementSummary>> list = ListAnnouncementsPublic(page, kPublicPageSize);
  std::vector<AnnouncementSummary> rows;
  int64_t total = 0;
  if (list.ok()) {
    rows = std::move(list->Rows);
    total = list->Total;
  } else if (!not_found) {
    d.Error = list.status().message();
  }
  d.Extra["AnnouncementList"] = ToList(mapPublicAnnounceList(rows));
  d.Extra["AnnouncementPage"] = page;
  int64_t prev = 0;
  int64_t next = 0;
  if (not_found) {
    d.Message = render::GetI18n().TLang(d.Lang, "announcements.not_found");
  } else {
    prev = page >= 2 ? page - 1 : 0;
    // page * 25 < total, without overflowing.
    next = page < (total + kPublicPageSize - 1) / kPublicPageSize ? page + 1 : 0;
  }
  d.Extra["AnnouncementPrevPage"] = prev;
  d.Extra["AnnouncementNextPage"] = next;
  render::RenderTemplateR(res, req, "announcements_list.html", std::move(d));
}

}  // namespace

std::vector<tpl::ValueMap> mapPublicAnnounceList(const std::vector<AnnouncementSummary>& list) {
  std::vector<tpl::ValueMap> out;
  out.reserve(list.size());
  for (const AnnouncementSummary& a : list) {
    tpl::ValueMap m;
    m["ID"] = a.ID;
    m["Title"] = a.Title;
    m["PublishedAtDisplay"] = DisplayTime(a.PublishedAt);
    out.push_back(std::move(m));
  }
  return out;
}

void HandlePublicAnnouncements(const Request& req, Response& res) {
  // The method is checked before the path, so a POST gets 405 on any path routed here.
  if (req.method != "GET" && req.method != "HEAD") return WritePlainError(res, 405, "Method Not Allowed");
  if (NormalizeURLPath(req.path) != "/announcements") return NotFound(req, res);
  const int64_t id = QueryInt(req, "id");
  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.SiteName = AppSiteName();
  d.CurrentPage = "announcements";
  // An id that is missing, malformed or below 1 means the list. A page below 1 means page 1.
  if (id <= 0) {
    int64_t page = QueryInt(req, "page");
    return RenderList(req, res, std::move(d), page <= 0 ? 1 : page, false);
  }
  Result<AnnouncementDetail> item = GetAnnouncementPublic(id);
  // Every failure of the item, not only a missing one, shows the list's first page with the
  // notice.
  if (!item.ok()) return RenderList(req, res, std::move(d), 1, true);
  d.Title = d.Description = item->Title;
  tpl::ValueMap m;
  m["ID"] = item->ID;
  m["Title"] = item->Title;
  // The body was already sanitised by GetAnnouncementPublic and is handed to the template as HTML,
  // not as text.
  m["BodyHTML"] = tpl::Value::HTML(item->Body);
  m["PublishedAtDisplay"] = DisplayTime(item->PublishedAt);
  d.Extra["AnnouncementDetail"] = std::move(m);
  render::RenderTemplateR(res, req, "announcement_detail.html", std::move(d));
}

}  // namespace tq::site
