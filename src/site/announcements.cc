// The announcements store: every read and write of the `announcements` table.
#include "site/announcements.h"

#include <re2/re2.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

#include "core/database.h"
#include "core/strutil.h"
#include "engine/html_entities.h"
#include "site/internal/runes.h"
#include "site/page_sanitizer.h"

namespace tq::site {

namespace {

// Columns of the summary reads. SummaryOf looks each one up by name, so a column dropped here
// reads as 0 or "".
constexpr const char* kSummaryColumns = "id, title, published_at, show_in_nav, sort_order, nav_text_color";
// Columns of the admin reads. AdminRowOf matches them by name, so their order here does not
// matter.
constexpr const char* kAdminColumns =
    "id, show_in_nav, nav_text_color, sort_order, status, title, body, published_at, created_at, "
    "updated_at, created_by";

Status Unavailable() { return Status(Code::kUnavailable, "database unavailable"); }

// The table name carries the database's prefix, taken from the handle at each query.
std::string Table(const Database& db) { return db.Prefix() + "announcements"; }

// The navigation list as last read, and the store's generation, which every
// write through the store bumps after it committed.
struct NavCache {
  // Bumped by InvalidateAnnouncementsNav and compared with generation_read to tell whether the
  // cached list predates a write.
  std::atomic<uint64_t> generation{0};
  std::mutex mu;
  std::shared_ptr<const std::vector<AnnouncementSummary>> list;  // guarded by mu
  // The generation loaded before the read that filled list, not after it; see
  // ListAnnouncementsNav.
  uint64_t generation_read = 0;                                  // guarded by mu
  int limit = 0;                                                 // guarded by mu
  // Held weakly so the cache keeps no database alive. A handle that was replaced or destroyed no
  // longer compares equal, which forces a fresh read.
  std::weak_ptr<Database> db;                                    // guarded by mu
};

NavCache& TheNavCache() {
  // Allocated once and never freed, so it stays usable from any thread until the process ends.
  static NavCache* cache = new NavCache();
  return *cache;
}

// Declared here so ListAnnouncementsNav can call it. Its definition sits in a later
// unnamed-namespace block of this file, which is the same namespace.
Result<std::vector<AnnouncementSummary>> ReadAnnouncementsNav(Database& db, int limit);

// from_chars takes no '+' sign, no spaces and no trailing characters: "42" gives 42, while " 42",
// "42x" and a value past int64 all give 0.
int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A value of a row as an integer: NULL 0, a float truncated toward zero,
// text parsed as a whole decimal integer (0 when it is not one).
int64_t annToInt64(const DBValue& v) {
  const DBValue::Variant& raw = v.raw();
  if (const int64_t* i = std::get_if<int64_t>(&raw)) return *i;
  // 9.2e18 lies just under the int64 maximum (about 9.22e18), so the truncating cast below stays
  // in range. NaN, infinities and larger magnitudes give 0.
  if (const double* d = std::get_if<double>(&raw)) {
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(*d));
  }
  if (const std::string* s = std::get_if<std::string>(&raw)) return ParseDecimal(*s);
  return 0;
}

// A column absent from the row reads as 0, the same as NULL.
int64_t Int(const DBRow& row, std::string_view col) {
  auto it = row.find(col);
  return it == row.end() ? 0 : annToInt64(it->second);
}

// A column absent from the row reads as "".
std::string annAsString(const DBRow& row, std::string_view col) {
  auto it = row.find(col);
  return it == row.end() ? "" : ToString(it->second);
}

// The title is trimmed and the colour normalised at read time, so a stored colour that is not a
// valid hex form reaches the caller as "".
AnnouncementSummary SummaryOf(const DBRow& row) {
  AnnouncementSummary s;
  s.ID = Int(row, "id");
  s.Title = TrimSpaceCopy(annAsString(row, "title"));
  s.PublishedAt = Int(row, "published_at");
  s.ShowInNav = Int(row, "show_in_nav") != 0;
  s.SortOrder = Int(row, "sort_order");
  s.NavTextColor = NormalizeNavTextColor(annAsString(row, "nav_text_color"));
  return s;
}

// The body is returned as stored, without the sanitising the public detail applies.
AnnouncementAdminRow AdminRowOf(const DBRow& row) {
  AnnouncementAdminRow a;
  a.ID = Int(row, "id");
  a.ShowInNav = Int(row, "show_in_nav") != 0;
  a.NavTextColor = NormalizeNavTextColor(annAsString(row, "nav_text_color"));
  a.SortOrder = Int(row, "sort_order");
  a.Status = Int(row, "status");
  a.Title = TrimSpaceCopy(annAsString(row, "title"));
  a.Body = annAsString(row, "body");
  a.PublishedAt = Int(row, "published_at");
  a.CreatedAt = Int(row, "created_at");
  a.UpdatedAt = Int(row, "updated_at");
  a.CreatedBy = Int(row, "created_by");
  return a;
}

// The offset of a page, or nothing when the page lies beyond `total` (so
// that no product can overflow).
std::optional<int64_t> PageOffset(int64_t page, int64_t size, int64_t total) {
  // Pages 1 and below all start at 0. Example with total 50 and size 20: total/size is 2, so page
  // 3 passes (2 is not above 2) and gives 40, while page 4 fails. Because page-1 is at most
  // total/size, (page-1)*size is at most total and cannot overflow. size must be at least 1; the
  // callers clamp it.
  if (page <= 1) return 0;
  if (page - 1 > total / size) return std::nullopt;
  return (page - 1) * size;
}

// Latin-1 mode treats each byte as a character. '<' and '>' are ASCII, so multibyte UTF-8 text
// between tags is untouched. A tag needs at least one inner character, so "<>" stays.
const RE2& TagPattern() {
  static const RE2* re = new RE2("<[^>]+>", RE2::Latin1);
  return *re;
}

// where is either "" or a clause with one "?", which is always bound to 1 (published). Both
// queries must bind it, hence the two checks on where[0].
template <typename Row, typename F>
Result<AnnouncementPage<Row>> ListPage(const char* where, const char* columns, const char* order,
                                       int64_t page, int64_t size, F&& convert) {
  std::shared_ptr<Database> db = GetDB();
  // With no database the result is an empty page with Total 0 and no error.
  if (db == nullptr) return AnnouncementPage<Row>{};
  DBArgs count_args;
  if (where[0]) count_args.emplace_back(1);
  Result<DBValue> count =
      db->GetOnePrepared(std::string("SELECT COUNT(*) FROM ") + Table(*db) + where, count_args);
  if (!count.ok()) return count.status();
  AnnouncementPage<Row> out;
  out.Total = annToInt64(*count);
  std::optional<int64_t> offset = PageOffset(page, size, out.Total);
  // A page past the end returns Total with no rows and skips the second query.
  if (!offset) return out;
  DBArgs args;
  if (where[0]) args.emplace_back(1);
  args.emplace_back(size);
  args.emplace_back(*offset);
  Result<std::vector<DBRow>> rows = db->GetAllPrepared(std::string("SELECT ") + columns + " FROM " + Table(*db) +
                                                           where + order + " LIMIT ? OFFSET ?",
                                                       args);
  if (!rows.ok()) return rows.status();
  for (const DBRow& r : *rows) out.Rows.push_back(convert(r));
  return out;
}

}  // namespace

std::string NormalizeNavTextColor(std::string_view color) {
  // "(?i)" after "^" makes the whole match case-insensitive: " #ABC " gives "#abc", while "#abcd"
  // or "abc" give "".
  static const RE2* re = new RE2("^(?i)#([0-9a-f]{3}|[0-9a-f]{6})$");
  std::string c(TrimSpace(color));
  if (!RE2::FullMatch(c, *re)) return "";
  return AsciiLower(c);
}

// Tags are stripped before character references are decoded, so "&lt;b&gt;" ends as the literal
// text "<b>". The cut counts characters through RuneCount and CutRunes, not bytes.
std::string sanitizeAnnouncementTitle(std::string_view title) {
  std::string t(TrimSpace(title));
  RE2::GlobalReplace(&t, TagPattern(), "");
  t = TrimSpaceCopy(engine::UnescapeHTML(t));
  if (internal::RuneCount(t) > kMaxAnnouncementTitleChars) t = internal::CutRunes(t, kMaxAnnouncementTitleChars);
  return t;
}

Result<std::vector<AnnouncementSummary>> ListAnnouncementsNav(int limit) {
  // Any limit outside 1..20, including 0, becomes 8.
  if (limit < 1 || limit > 20) limit = 8;
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return std::vector<AnnouncementSummary>{};
  // Every page shows this list: it is read once per change of the store and
  // shared, as long as the same database handle answers.
  NavCache& cache = TheNavCache();
  // Loaded before the read. A write that lands during ReadAnnouncementsNav bumps the generation
  // past this value, so the list stored below is already stale and the next call reads again
  // instead of keeping pre-write data.
  const uint64_t generation = cache.generation.load(std::memory_order_acquire);
  {
    std::lock_guard lock(cache.mu);
    // A hit needs the same generation, the same limit and the same live handle. Only one list is
    // kept, so asking with a different limit replaces it.
    if (cache.list != nullptr && cache.generation_read == generation && cache.limit == limit &&
        cache.db.lock() == db) {
      // Returns a copy of the shared list, taken under the lock.
      return *cache.list;
    }
  }
  // The read runs without the lock, so concurrent misses may each query. The last one to store its
  // list wins.
  Result<std::vector<AnnouncementSummary>> fresh = ReadAnnouncementsNav(*db, limit);
  if (!fresh.ok()) return fresh;
  std::lock_guard lock(cache.mu);
  cache.list = std::make_shared<const std::vector<AnnouncementSummary>>(*fresh);
  cache.generation_read = generation;
  cache.limit = limit;
  cache.db = db;
  return fresh;
}

void InvalidateAnnouncementsNav() {
  // Called after each insert, update and delete whether or not it succeeded, so no cached list
  // outlives a write attempt.
  TheNavCache().generation.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

Result<std::vector<AnnouncementSummary>> ReadAnnouncementsNav(Database& db_ref, int limit) {
  Database* db = &db_ref;
  // status is bound to 1, so only published rows with show_in_nav 1 are read. Ties on sort_order
  // go to the higher id.
  Result<std::vector<DBRow>> rows = db->GetAllPrepared(
      std::string("SELECT ") + kSummaryColumns + " FROM " + Table(*db) +
          " WHERE status = ? AND show_in_nav = 1 ORDER BY sort_order ASC, id DESC LIMIT ?",
      {1, limit});
  if (!rows.ok()) return rows.status();
  std::vector<AnnouncementSummary> out;
  for (const DBRow& r : *rows) {
    AnnouncementSummary s = SummaryOf(r);
    // Blank titles are dropped after the LIMIT, so the list can be shorter than limit even when
    // more qualifying rows exist.
    if (s.Title.empty()) continue;
    // The query already required show_in_nav = 1.
    s.ShowInNav = true;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<AnnouncementPage<AnnouncementSummary>> ListAnnouncementsPublic(int64_t page, int64_t page_size) {
  // A page size outside 1..100 becomes 20.
  if (page_size < 1 || page_size > 100) page_size = 20;
  return ListPage<AnnouncementSummary>(" WHERE status = ?", kSummaryColumns, " ORDER BY published_at DESC, id DESC",
                                       page, page_size, SummaryOf);
}

Result<AnnouncementDetail> GetAnnouncementPublic(int64_t id) {
  std::shared_ptr<Database> db = GetDB();
  // The database is checked before the id, so with no database even id 0 reports unavailable.
  if (db == nullptr) return Unavailable();
  if (id <= 0) return InvalidArgument("invalid id");
  Result<std::optional<DBRow>> row = db->GetRowPrepared(
      "SELECT id, title, body, published_at FROM " + Table(*db) + " WHERE id = ? AND status = ?", {id, 1});
  if (!row.ok()) return row.status();
  // A row without a usable id counts as missing too.
  if (!row->has_value() || Int(**row, "id") == 0) return NotFoundError("not found");
  AnnouncementDetail d;
  d.ID = Int(**row, "id");
  d.Title = TrimSpaceCopy(annAsString(**row, "title"));
  d.PublishedAt = Int(**row, "published_at");
  std::string body = annAsString(**row, "body");
  // The stored body is sanitised again on every read. If the sanitiser refuses it, the whole body
  // is escaped and shown as text.
  Result<std::string> clean = SanitizePublicPageHTML(body);
  d.Body = clean.ok() ? *clean : HTMLEscape(body);
  return d;
}

Result<AnnouncementPage<AnnouncementAdminRow>> ListAnnouncementsAdmin(int64_t page, int64_t page_size) {
  // A size outside 1..200 becomes 100. The empty where lists rows of every status.
  if (page_size < 1 || page_size > 200) page_size = 100;
  return ListPage<AnnouncementAdminRow>("", kAdminColumns, " ORDER BY id DESC", page, page_size, AdminRowOf);
}

Result<AnnouncementAdminRow> GetAnnouncementAdmin(int64_t id) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Unavailable();
  if (id <= 0) return InvalidArgument("invalid id");
  Result<std::optional<DBRow>> row =
      db->GetRowPrepared(std::string("SELECT ") + kAdminColumns + " FROM " + Table(*db) + " WHERE id = ?", {id});
  if (!row.ok()) return row.status();
  if (!row->has_value() || Int(**row, "id") == 0) return NotFoundError("not found");
  return AdminRowOf(**row);
}

Result<int64_t> SaveAnnouncementAdmin(int64_t id, int64_t admin_id, bool show_in_nav,
                                      std::string_view nav_text_color, int64_t sort_order, int64_t status,
                                      std::string_view title, std::string_view body) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Unavailable();
  // The title is checked before the body, so an empty title is reported even when the body is also
  // refused.
  std::string t = sanitizeAnnouncementTitle(title);
  if (t.empty()) return InvalidArgument(kAnnouncementTitleEmpty);
  Result<std::string> clean = SanitizePublicPageHTML(body);
  if (!clean.ok()) return clean.status();
  std::string text = *clean;
  // Tags become spaces only in this copy, which tests for visible text: "<p></p>" leaves two
  // spaces and is refused. The row stores *clean with its tags.
  RE2::GlobalReplace(&text, TagPattern(), " ");
  if (TrimSpace(text).empty()) return InvalidArgument(kAnnouncementBodyEmpty);
  const std::string color = NormalizeNavTextColor(nav_text_color);
  // Any status other than 1, such as 2 or -1, is stored as 0 (unpublished).
  const int64_t st = status == 1 ? 1 : 0;
  const int64_t nav = show_in_nav ? 1 : 0;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // An id below 1 creates a row. published_at is now when the row is created published, else 0.
  if (id < 1) {
    Result<int64_t> inserted = db->InsertPrepared(
        "INSERT INTO " + Table(*db) +
            " (show_in_nav, nav_text_color, sort_order, status, title, body, published_at, created_at, "
            "updated_at, created_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {nav, color, sort_order, st, t, *clean, st == 1 ? now : 0, now, now, admin_id});
    InvalidateAnnouncementsNav();
    if (!inserted.ok()) return inserted.status();
    return *inserted;
  }
  // Read first so that a missing id gives "not found" before any write, and so the first
  // publication time can be kept.
  Result<AnnouncementAdminRow> stored = GetAnnouncementAdmin(id);
  if (!stored.ok()) return stored.status();
  int64_t published_at = stored->PublishedAt;
  // published_at is set only the first time the item is published. Unpublishing keeps the old
  // value, and republishing does not move it.
  if (st == 1 && published_at < 1) published_at = now;
  Result<int64_t> updated = db->UpdatePrepared(
      "UPDATE " + Table(*db) +
          " SET show_in_nav = ?, nav_text_color = ?, sort_order = ?, status = ?, title = ?, body = ?, "
          "published_at = ?, updated_at = ? WHERE id = ?",
      {nav, color, sort_order, st, t, *clean, published_at, now, id});
  InvalidateAnnouncementsNav();
  if (!updated.ok()) return updated.status();
  // Returns the given id, not the driver's count of changed rows.
  return id;
}

Status DeleteAnnouncementAdmin(int64_t id) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Unavailable();
  if (id <= 0) return InvalidArgument("invalid id");
  // A missing row is no error; only the driver's status decides.
  Result<int64_t> deleted = db->DeletePrepared("DELETE FROM " + Table(*db) + " WHERE id = ?", {id});
  InvalidateAnnouncementsNav();
  return deleted.ok() ? Status::OK() : deleted.status();
}

}  // namespace tq::site
