#include "engine/search.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fts_text.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/index_generation.h"
#include "engine/internal/search_totals.h"

namespace tq::engine {
namespace {

constexpr int64_t kDefaultPageSize = 20;
constexpr int64_t kMaxPageSize = 50;
constexpr int64_t kMaxPage = 1000000;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

locale_t UTF8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Unicode simple lower-casing of one character.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  locale_t loc = UTF8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// The characters of a text; an invalid byte is one U+FFFD.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) {
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else {
      utf8::AppendRune(out, r);
    }
  }
  return out;
}

// The first `n` characters of `runes`, then "…".
std::string CutWithEllipsis(std::u32string_view runes, size_t n) {
  return Utf8(runes.substr(0, n)) + kEllipsis;
}

// True when `db`'s FULLTEXT index splits text into n-grams (MySQL's ngram
// parser), so that words of scripts without spaces can match. Asked once
// per handle.
bool FullTextSplitsCJK(const std::shared_ptr<Database>& db) {
  static std::mutex mu;
  static std::weak_ptr<Database> cached;
  static bool value = false;
  std::lock_guard<std::mutex> lock(mu);
  if (!cached.owner_before(db) && !db.owner_before(cached) && !cached.expired()) return value;
  Result<std::vector<DBRow>> rows =
      db->GetAllPrepared("SHOW CREATE TABLE " + db->Prefix() + "documents");
  value = rows.ok() && !rows->empty() &&
          Contains(AsciiLower(ToString(rows->front(), "Create Table")), "ngram");
  cached = db;
  return value;
}

bool HasSegmentedRune(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.invalid && IsFTSSegmentedRune(d.rune)) return true;
    i += d.size;
  }
  return false;
}

struct Filter {
  bool on = false;
  std::string dir;
  // " AND (<col> = ? OR <col> LIKE ?)" with `col` the url_path column.
  std::string Clause(const char* col) const {
    if (!on) return "";
    return std::string(" AND (") + col + " = ? OR " + col + " LIKE ?)";
  }
  void Append(DBArgs* args) const {
    if (!on) return;
    args->push_back(dir);
    args->push_back(dir + "/%");
  }
};

Filter FilterOf(std::string_view directory) {
  Filter f;
  f.dir = TrimSpaceCopy(directory);
  f.on = !f.dir.empty() && !Contains(f.dir, "/") && !Contains(f.dir, "\\") &&
         !Contains(f.dir, "..");
  return f;
}

// The count of `count_sql` with `args` on `db`: the total kept for the
// current index generation, else counted and kept. 0 when the count fails
// (not kept).
int64_t CountMatches(const std::shared_ptr<Database>& db, const std::string& count_sql,
                     const DBArgs& args) {
  internal::SearchTotals& totals = internal::SharedSearchTotals();
  // Read before the count starts: a write committed after this point moves
  // the generation, so its count is never kept as current.
  const uint64_t generation = IndexGeneration();
  const std::string key = internal::SearchTotalKey(count_sql, args);
  if (std::optional<int64_t> kept = totals.Find(db, generation, key)) return *kept;
  Result<DBValue> n = db->GetOnePrepared(count_sql, args);
  if (!n.ok()) return 0;
  const int64_t total = ToInt64(*n);
  totals.Store(db, generation, key, total);
  return total;
}

// Runs one page query and, when the page is full, its count; false when the
// page query failed.
bool RunPage(const std::shared_ptr<Database>& dbp, const std::string& rows_sql,
             const std::string& count_sql, const DBArgs& where_args, int64_t size,
             int64_t offset, std::vector<DBRow>* rows, int64_t* total) {
  Database& db = *dbp;
  DBArgs page_args;
  page_args.reserve(where_args.size() + 2);
  page_args.insert(page_args.end(), where_args.begin(), where_args.end());
  page_args.emplace_back(size);
  page_args.emplace_back(offset);
  Result<std::vector<DBRow>> r = db.GetAllPrepared(rows_sql + " LIMIT ? OFFSET ?", page_args);
  if (!r.ok()) return false;
  *rows = std::move(*r);
  if (rows->empty() && offset == 0) return true;
  // A page that is not full is the last one: the total is known. An empty
  // page past the first still has its total counted.
  if (!rows->empty() && static_cast<int64_t>(rows->size()) < size) {
    *total = offset + static_cast<int64_t>(rows->size());
    return true;
  }
  *total = CountMatches(dbp, count_sql, where_args);
  return true;
}

}  // namespace

namespace {

// FTS5 reads these characters as part of a bareword: letters and digits of
// ASCII, "_", the substitute character and every non-ASCII character.
bool IsFTS5BarewordByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c == '_' || c == 0x1A;
}

// A bareword or the inside of a string, with its segmented characters set
// apart as the stored text has them; `quoted` tells whether it stands in a
// string already.
void AppendFTS5Word(std::string* out, std::string_view word, bool quoted) {
  if (!HasSegmentedRune(word)) {
    out->append(word);
    return;
  }
  std::string seg = FTSSegmentText(word);
  if (quoted) {
    out->append(seg);
    return;
  }
  out->push_back('"');
  out->append(TrimSpace(seg));
  out->push_back('"');
}

}  // namespace

std::string BuildFTS5Query(std::string_view query) {
  std::string out;
  out.reserve(query.size() + 8);
  size_t i = 0;
  while (i < query.size()) {
    const unsigned char c = static_cast<unsigned char>(query[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
      ++i;
    } else if (c == '"') {
      // A string runs to the next lone double quote; "" inside stands for one.
      size_t j = i + 1;
      std::string inner;
      bool closed = false;
      while (j < query.size()) {
        if (query[j] == '"') {
          if (j + 1 < query.size() && query[j + 1] == '"') {
            inner.append("\"\"");
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        const unsigned char k = static_cast<unsigned char>(query[j]);
        inner.push_back(k < 0x20 || k == 0x7F ? ' ' : query[j]);
        ++j;
      }
      out.push_back('"');
      AppendFTS5Word(&out, inner, true);
      if (closed) out.push_back('"');
      i = closed ? j + 1 : j;
    } else if (IsFTS5BarewordByte(c)) {
      size_t j = i;
      while (j < query.size() && IsFTS5BarewordByte(static_cast<unsigned char>(query[j]))) ++j;
      AppendFTS5Word(&out, query.substr(i, j - i), false);
      i = j;
    } else {
      out.push_back(query[i]);
      ++i;
    }
  }
  return TrimSpaceCopy(out);
}

Status CheckSearchQuery(std::string_view query) {
  const std::string_view q = TrimSpace(query);
  int64_t chars = 0;
  int64_t terms = 0;
  bool in_term = false;
  for (size_t i = 0; i < q.size();) {
    utf8::Decoded d = utf8::DecodeRune(q.substr(i));
    i += d.size;
    if (++chars > kMaxSearchQueryChars) {
      return InvalidArgument("search query too long (at most " +
                             std::to_string(kMaxSearchQueryChars) + " characters)");
    }
    const bool blank = !d.invalid && (IsSpaceRune(d.rune) || d.rune < 0x20 || d.rune == 0x7F);
    if (!blank && !in_term) ++terms;
    in_term = !blank;
  }
  if (terms > kMaxSearchQueryTerms) {
    return InvalidArgument("too many search terms (at most " +
                           std::to_string(kMaxSearchQueryTerms) + ")");
  }
  return Status::OK();
}

SearchPage SearchDocumentsInDir(std::string_view query, std::string_view directory, int64_t page,
                                int64_t page_size) {
  SearchPage out;
  const std::string q = TrimSpaceCopy(query);
  if (q.empty() || !CheckSearchQuery(q).ok()) return out;
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return out;

  const Filter filter = FilterOf(directory);
  int64_t size = page_size < 1 ? kDefaultPageSize : std::min(page_size, kMaxPageSize);
  page = std::clamp<int64_t>(page, 1, kMaxPage);
  const int64_t offset = (page - 1) * size;
  const std::string& p = db->Prefix();
  const bool mysql = db->Engine() == DBEngine::kMySQL;
  const std::string substr = mysql ? "SUBSTRING" : "substr";
  const std::string excerpt = "(content_text, 1, " + std::to_string(kSearchExcerptChars) + ")";

  // Full text.
  std::string rows_sql, count_sql;
  DBArgs args;
  if (mysql) {
    if (!HasSegmentedRune(q) || FullTextSplitsCJK(db)) {
      const std::string where =
          " FROM " + p +
          "documents d WHERE d.status = 1 AND MATCH(d.title, d.description, d.content_text, "
          "d.tags) AGAINST(? IN NATURAL LANGUAGE MODE)" +
          filter.Clause("d.url_path");
      rows_sql = "SELECT d.id, d.title, d.url_path, d.description, d.rel_path, " + substr +
                 "(d.content_text, 1, " + std::to_string(kSearchExcerptChars) +
                 ") AS content_text" + where;
      count_sql = "SELECT COUNT(*)" + where;
      args.push_back(q);
    }
  } else {
    std::string match = BuildFTS5Query(q);
    if (!match.empty()) {
      // The full-text table is named on the left of MATCH: an alias is not
      // accepted there. Its rowid is the document id. CROSS JOIN keeps the
      // full-text table the outer loop; otherwise the planner may walk the
      // documents and run the full-text query once for each of them.
      const std::string fts = p + "documents_fts";
      const std::string where = " FROM " + fts + " CROSS JOIN " + p + "documents d ON d.id = " + fts +
                                ".rowid WHERE " + fts + " MATCH ? AND d.status = 1" +
                                filter.Clause("d.url_path");
      rows_sql = "SELECT d.id, d.title, d.url_path, d.description, d.rel_path, "
                 "substr(d.content_text, 1, " +
                 std::to_string(kSearchExcerptChars) + ") AS content_text" + where;
      // The table holds exactly one row per active document, so without a
      // directory filter its matches are the total.
      count_sql = filter.on ? "SELECT COUNT(*)" + where
                            : "SELECT COUNT(*) FROM " + fts + " WHERE " + fts + " MATCH ?";
      args.push_back(std::move(match));
    }
  }
  int64_t full_text_total = 0;
  if (!rows_sql.empty()) {
    filter.Append(&args);
    std::vector<DBRow> rows;
    int64_t total = 0;
    const bool ran = RunPage(db, rows_sql, count_sql, args, size, offset, &rows, &total);
    if (ran) full_text_total = total;
    if (ran && !rows.empty()) {
      enrichSearchRows(&rows, q);
      out.rows = std::move(rows);
      out.total = total;
      out.source = SearchSource::kFullText;
      return out;
    }
  }

  // LIKE over the whole query.
  const std::string where = " FROM " + p +
                            "documents WHERE status = 1 AND (title LIKE ? OR content_text LIKE ? "
                            "OR description LIKE ? OR tags LIKE ?)" +
                            filter.Clause("url_path");
  const std::string pattern = "%" + q + "%";
  DBArgs like_args{pattern, pattern, pattern, pattern};
  filter.Append(&like_args);
  std::vector<DBRow> rows;
  int64_t total = 0;
  if (!RunPage(db,
               "SELECT id, title, url_path, description, rel_path, " + substr + excerpt +
                   " AS content_text" + where + " ORDER BY updated_at DESC",
               "SELECT COUNT(*)" + where, like_args, size, offset, &rows, &total)) {
    out.total = full_text_total;
    return out;
  }
  enrichSearchRows(&rows, q);
  out.rows = std::move(rows);
  out.total = out.rows.empty() ? std::max(total, full_text_total) : total;
  out.source = out.rows.empty() ? SearchSource::kNone : SearchSource::kLike;
  return out;
}

Result<std::vector<DBRow>> ListIndexedDocuments() {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return std::vector<DBRow>{};
  const std::string& p = db->Prefix();
  return db->GetAllPrepared(
      "SELECT d.id, d.title, d.url_path, d.description, d.rel_path, dir.slug AS directory_slug, "
      "dir.alias AS directory_alias, dir.visible FROM " +
      p + "documents d JOIN " + p +
      "directories dir ON dir.id = d.directory_id WHERE d.status = 1 AND dir.visible = 1 "
      "ORDER BY dir.sort_order ASC, dir.slug ASC, d.url_path ASC");
}

std::string collapseSearchWS(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return std::string(TrimSpace(out));
}

namespace {

std::u32string LowerRunes(std::u32string_view runes) {
  std::u32string out(runes.size(), 0);
  std::transform(runes.begin(), runes.end(), out.begin(), LowerRune);
  return out;
}

// The index of the first occurrence at or after `from` of the lower-cased
// `lq` in `text`, comparing lower-case forms; -1 when `lq` is empty or absent.
int64_t FindFolded(std::u32string_view text, std::u32string_view lq, size_t from) {
  if (lq.empty() || from > text.size() || lq.size() > text.size() - from) return -1;
  const size_t last = text.size() - lq.size();
  for (size_t i = from; i <= last; ++i) {
    size_t k = 0;
    while (k < lq.size() && LowerRune(text[i + k]) == lq[k]) ++k;
    if (k == lq.size()) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

int64_t indexFoldRunes(const std::u32string& text, const std::u32string& query) {
  if (query.empty() || query.size() > text.size()) return -1;
  return FindFolded(text, LowerRunes(query), 0);
}

std::string BuildSearchSnippet(std::string_view text, std::string_view query, int context_len,
                               int max_len) {
  const std::string collapsed = collapseSearchWS(text);
  if (collapsed.empty()) return "";
  const std::u32string runes = Runes(collapsed);
  const std::u32string q = Runes(TrimSpace(query));
  const size_t max = static_cast<size_t>(std::max(max_len, 32));
  const int64_t pos = indexFoldRunes(runes, q);
  if (pos >= 0) {
    const size_t ctx = static_cast<size_t>(std::max(context_len, 8));
    const size_t at = static_cast<size_t>(pos);
    const size_t start = at > ctx ? at - ctx : 0;
    const size_t end = std::min(runes.size(), at + q.size() + ctx);
    std::u32string snippet;
    if (start > 0) snippet += U'\u2026';
    snippet += runes.substr(start, end - start);
    if (end < runes.size()) snippet += U'\u2026';
    if (snippet.size() > max) return CutWithEllipsis(snippet, max - 1);
    return Utf8(snippet);
  }
  if (runes.size() <= max) return Utf8(runes);
  return CutWithEllipsis(runes, max - 1);
}

std::string HighlightSearchTerms(std::string_view text, std::string_view query) {
  if (text.empty()) return "";
  const std::u32string q = Runes(TrimSpace(query));
  if (q.empty()) return HTMLEscape(text);
  const std::u32string lq = LowerRunes(q);
  const std::u32string runes = Runes(text);
  const std::u32string_view all(runes);
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < all.size()) {
    const int64_t pos = FindFolded(all, lq, i);
    if (pos < 0) break;
    const size_t at = static_cast<size_t>(pos);
    out += HTMLEscape(Utf8(all.substr(i, at - i)));
    out += "<mark>";
    out += HTMLEscape(Utf8(all.substr(at, q.size())));
    out += "</mark>";
    i = at + q.size();
  }
  out += HTMLEscape(Utf8(all.substr(i)));
  return out;
}

void enrichSearchRows(std::vector<DBRow>* rows, std::string_view query) {
  if (rows == nullptr) return;
  const std::string q = TrimSpaceCopy(query);
  for (DBRow& row : *rows) {
    const std::string excerpt = ToString(row, "content_text");
    const std::string description = ToString(row, "description");
    std::string snippet = BuildSearchSnippet(excerpt.empty() ? description : excerpt, q,
                                             kSnippetContext, kSnippetMax);
    if (snippet.empty() && !description.empty()) {
      snippet = BuildSearchSnippet(description, q, kSnippetContext, kSnippetMax);
    }
    row["title_html"] = DBValue(HighlightSearchTerms(ToString(row, "title"), q));
    row["snippet_html"] = DBValue(HighlightSearchTerms(snippet, q));
    row["snippet"] = DBValue(std::move(snippet));
    row.erase("content_text");
  }
}

}  // namespace tq::engine
