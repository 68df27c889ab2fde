// The search page and the search API over the full-text index.
#include <charconv>

#include "core/config.h"
#include "core/envelope.h"
#include "core/site_identity.h"
#include "core/strutil.h"
#include "engine/search.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/folder_listing.h"
#include "site/pages.h"

namespace tq::site {

namespace {

constexpr int64_t kPageSize = 20;
// Pages beyond this are empty anyway; the bound keeps the offset arithmetic
// of the search far from overflow.
constexpr int64_t kMaxPage = 1'000'000;

tpl::Value FromDB(const DBValue& v) {
  const DBValue::Variant& r = v.raw();
  if (std::holds_alternative<int64_t>(r)) return tpl::Value(std::get<int64_t>(r));
  if (std::holds_alternative<double>(r)) return tpl::Value(std::get<double>(r));
  if (std::holds_alternative<std::string>(r)) return tpl::Value(std::get<std::string>(r));
  return tpl::Value();
}

// This mirrors FromDB for the API: the three scalar alternatives keep their JSON type, and any
// other alternative becomes JSON null, so every column of the row is present as a key.
Json RowJSON(const DBRow& row) {
  Json obj = Json::object();
  for (const auto& [k, v] : row) {
    const DBValue::Variant& r = v.raw();
    if (std::holds_alternative<int64_t>(r)) {
      obj[k] = std::get<int64_t>(r);
    } else if (std::holds_alternative<double>(r)) {
      obj[k] = std::get<double>(r);
    } else if (std::holds_alternative<std::string>(r)) {
      obj[k] = std::get<std::string>(r);
    } else {
      obj[k] = nullptr;
    }
  }
  return obj;
}

// Blank query text never reaches the engine and yields a value-initialised SearchPage. Results
// come kPageSize at a time for the one-based q.page.
engine::SearchPage Search(const SearchQuery& q) {
  if (q.text.empty()) return engine::SearchPage{};
  return engine::SearchDocumentsInDir(q.text, "", q.page, kPageSize);
}

// The visitor's text for a query beyond the bounds.
std::string BoundMessage(const Status& bound, const std::string& lang) {
  const char* key = Contains(bound.message(), "terms") ? "search.too_many_terms"
                                                       : "search.query_too_long";
  return render::GetI18n().TLang(lang, key);
}

}  // namespace

// A missing, malformed or non-positive page keeps SearchQuery's default. For example, "+3" gives
// 3, while "3x", "0", "-2" and a lone "+" keep the default. "2000000" is clamped to kMaxPage.
SearchQuery ParseSearchQuery(const Request& req) {
  SearchQuery q;
  q.text = std::string(TrimSpace(QueryFirst(req, "q")));
  std::string raw = QueryFirst(req, "page");
  std::string_view s = raw;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t page = 0;
  // from_chars stops at the first non-digit, so comparing end with the string's end rejects
  // trailing characters such as "3x".
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), page);
  if (err == std::errc() && end == s.data() + s.size() && !s.empty() && page > 0) {
    q.page = page > kMaxPage ? kMaxPage : page;
  } else if (err == std::errc::result_out_of_range && !s.empty() && s.front() != '-') {
    q.page = kMaxPage;
  }
  return q;
}

void HandleSearchPage(const Request& req, Response& res) {
  SearchQuery q = ParseSearchQuery(req);
  // The bound is checked before searching. A refused query still renders the page, with the text
  // echoed in the box, the translated message and status 400.
  const Status bound = engine::CheckSearchQuery(q.text);
  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  d.Title = render::GetI18n().TLang(d.Lang, "search.title");
  if (GetConfig() != nullptr) d.SiteName = AppSiteName();
  d.Query = q.text;
  if (!bound.ok()) {
    d.Error = BoundMessage(bound, d.Lang);
    return render::RenderTemplateRWithStatus(res, req, "search.html", 400, std::move(d));
  }
  engine::SearchPage page = Search(q);
  d.Results.reserve(page.rows.size());
  for (const DBRow& row : page.rows) {
    tpl::ValueMap m;
    // emplace does not replace an existing key. The "href" assigned next does replace a column of
    // that name.
    for (const auto& [k, v] : row) m.emplace(k, FromDB(v));
    m["href"] = SitePathHref("/" + ToString(row, "url_path"));
    d.Results.push_back(std::move(m));
  }
  d.Extra["total"] = page.total;
  d.Extra["page"] = q.page;
  // This is a ceiling division. A total of 41 gives (41 + 19) / 20 = 3 pages. A total of 0 gives 0
  // pages, so page 1 gets no next link.
  int64_t pages = (page.total + kPageSize - 1) / kPageSize;
  d.Extra["pages"] = pages;
  // Past the end, for example page 5 of 3, only prev_page (4) is set.
  if (q.page > 1) d.Extra["prev_page"] = q.page - 1;
  if (q.page < pages) d.Extra["next_page"] = q.page + 1;
  render::RenderTemplateR(res, req, "search.html", std::move(d));
}

void HandleSearchAPI(const Request& req, Response& res) {
  SearchQuery q = ParseSearchQuery(req);
  // Unlike the HTML page, the API returns the engine's untranslated message.
  if (Status bound = engine::CheckSearchQuery(q.text); !bound.ok()) {
    return writeJSON(res, 400, ErrorResponse{false, 400, bound.message()});
  }
  engine::SearchPage page = Search(q);
  // With no rows, "results" is JSON null rather than an empty array.
  Json results = nullptr;
  if (!page.rows.empty()) {
    results = Json::array();
    results.get_ref<Json::array_t&>().reserve(page.rows.size());
    for (const DBRow& row : page.rows) results.push_back(RowJSON(row));
  }
  SuccessResponse ok;
  ok.Message = "ok";
  ok.Data = Json::object();
  (*ok.Data)["page"] = q.page;
  (*ok.Data)["query"] = q.text;
  (*ok.Data)["results"] = std::move(results);
  (*ok.Data)["total"] = page.total;
  writeJSON(res, 200, std::move(ok));
}

}  // namespace tq::site
