// Announcements: short news items of the site (a title, an HTML body, a
// published or unpublished state, an optional place in the navigation bar)
// stored in the `announcements` table, which only this store reads or
// writes; and the public page "/announcements" that lists and shows the
// published ones. The store keeps no state: every call takes the published
// database handle. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/status.h"
#include "render/tpl/value.h"

namespace tq::site {

struct AnnouncementSummary {
  int64_t ID = 0;
  std::string Title;
  int64_t PublishedAt = 0;
  bool ShowInNav = false;
  int64_t SortOrder = 0;
  std::string NavTextColor;
};

struct AnnouncementDetail {
  int64_t ID = 0;
  std::string Title;
  std::string Body;  // HTML safe to show
  int64_t PublishedAt = 0;
};

struct AnnouncementAdminRow {
  int64_t ID = 0;
  bool ShowInNav = false;
  std::string NavTextColor;
  int64_t SortOrder = 0;
  int64_t Status = 0;
  std::string Title;
  std::string Body;  // as stored
  int64_t PublishedAt = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  int64_t CreatedBy = 0;
};

// One page of a list and the count of all rows the list is drawn from.
template <typename Row>
struct AnnouncementPage {
  std::vector<Row> Rows;
  int64_t Total = 0;
};

inline constexpr size_t kMaxAnnouncementTitleChars = 200;
inline constexpr const char* kAnnouncementTitleEmpty = "标题不能为空";
inline constexpr const char* kAnnouncementBodyEmpty = "正文不能为空";

// The trimmed text in lower case when it is "#" and 3 or 6 hexadecimal
// digits (any case), else "".
std::string NormalizeNavTextColor(std::string_view color);

// Published items marked for the navigation bar, by sort order then newest
// id; the limit is 8 unless it lies in 1..20. Items with a blank title are
// dropped after the limit. No database: an empty list.
Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit);
// One page of published items, newest first (page size 20 unless in 1..100;
// a page of 0 or below is the first). No database: an empty page.
Result<AnnouncementPage<AnnouncementSummary>> ListAnnouncementsPublic(int64_t page, int64_t page_size);
// One published item, its body sanitised again (escaped when refused).
// "invalid id" (below 1), "not found", "database unavailable", or the
// driver's error.
Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id);
// One page of all items by newest id (page size 100 unless in 1..200).
Result<AnnouncementPage<AnnouncementAdminRow>> ListAnnouncementsAdmin(int64_t page, int64_t page_size);
// One item in any state; errors as GetAnnouncementPublic.
Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id);
// Creates the item (id below 1) or updates it, and returns its id. The title
// loses its tags and character references and is cut to 200 characters; the
// body is sanitised; the colour normalised; a status other than 1 is 0.
// Refusals, nothing written: "标题不能为空", "page body too long", "正文不能为空",
// "not found" (an update of a missing row), "database unavailable"; then the
// driver's error. Publishing sets published_at once, at the first time.
Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t admin_id, bool show_in_nav,
                                      std::string_view nav_text_color, int64_t sort_order, int64_t status,
                                      std::string_view title, std::string_view body);
// Deletes the row (a missing row is no error). "invalid id", "database
// unavailable", or the driver's error.
Status DeleteAnnouncementAdmin(int64_t id);

// The title as saved: tags removed, references decoded, trimmed, cut.
std::string sanitizeAnnouncementTitle(std::string_view title);

// Any method "/announcements": GET or HEAD the list ("announcements_list.html",
// 25 a page, `page`) or one item (`id`, "announcement_detail.html"); an item
// that cannot be shown gives the list's first page with the not-found notice.
// Other methods: 405 "Method Not Allowed".
void HandlePublicAnnouncements(const Request& req, Response& res);
// The list entries of the page: "ID", "Title", "PublishedAtDisplay".
std::vector<tpl::ValueMap> mapPublicAnnounceList(const std::vector<AnnouncementSummary>& list);

}  // namespace tq::site
