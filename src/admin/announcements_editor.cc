// "/admin/announcements": the announcements editor.
#include <charconv>
#include <optional>

#include "admin/console.h"
#include "admin/internal/request_body.h"
#include "admin/session.h"
#include "admin/site_editors.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "render/i18n.h"
#include "render/templates.h"
#include "site/announcements.h"

namespace tq::admin {

namespace {

// A whole decimal integer; empty or anything else is 0.
int64_t IntOr0(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parse errors, out-of-range values and trailing text all give 0. For example, "12" gives 12,
  // "-3" gives -3, and both "12a" and "" give 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Every field is trimmed, so titles and bodies lose their leading and trailing blanks.
std::string Field(const QueryValues& form, std::string_view key) { return TrimSpaceCopy(FormValue(form, key)); }

// A null row gives an empty form with ID 0, which the save path treats as a new announcement.
tpl::ValueMap EditRecord(const site::AnnouncementAdminRow* a) {
  tpl::ValueMap m;
  m["ID"] = a ? a->ID : int64_t{0};
  m["Title"] = a ? a->Title : "";
  m["Body"] = a ? a->Body : "";
  m["Status"] = a ? a->Status : int64_t{0};
  m["ShowInNav"] = a ? a->ShowInNav : false;
  m["NavTextColor"] = a ? a->NavTextColor : "";
  m["SortOrder"] = a ? a->SortOrder : int64_t{0};
  return m;
}

tpl::ValueMap ListRow(const site::AnnouncementAdminRow& a, const std::string& lang) {
  tpl::ValueMap m;
  m["ID"] = a.ID;
  m["Title"] = a.Title;
  m["Body"] = a.Body;
  m["Status"] = a.Status;
  // Only status 1 reads as published; every other value shows the draft label.
  m["StatusLabel"] = render::GetI18n().TLang(
      lang, a.Status == 1 ? "admin.announcements_status_published" : "admin.announcements_status_draft");
  m["ShowInNav"] = a.ShowInNav;
  m["NavTextColor"] = a.NavTextColor;
  m["SortOrder"] = a.SortOrder;
  m["PublishedAtDisplay"] = formatUnixTime(a.PublishedAt);
  m["UpdatedAtDisplay"] = formatUnixTime(a.UpdatedAt);
  return m;
}

// The error text of a POST; answers the redirect itself on success.
std::string RunPost(const Request& req, Response& res, int64_t admin_id, const std::string& lang) {
  render::I18n& i18n = render::GetI18n();
  std::string type = AsciiLower(TrimSpace(HeaderValue(req, "Content-Type")));
  // Oversized bodies and other content types are refused before the form is parsed.
  if (req.body.size() > kMaxEditorFormBody ||
      (!StartsWith(type, "application/x-www-form-urlencoded") && !StartsWith(type, "multipart/form-data"))) {
    return i18n.TLang(lang, "admin.announcements_flash_form_error");
  }
  QueryValues form = FormBody(req);
  const std::string action = Field(form, "action");
  // A missing or malformed id is 0, which makes "save" create a row rather than update one.
  const int64_t id = IntOr0(Field(form, "id"));
  if (action == "save") {
    Result<int64_t> saved = site::SaveAnnouncementAdmin(
        id, admin_id, Field(form, "show_in_nav") == "1", Field(form, "nav_text_color"),
        IntOr0(Field(form, "sort_order")), IntOr0(Field(form, "status")), Field(form, "title"),
        Field(form, "body"));
    if (!saved.ok()) return saved.status().message();
    // 303 turns the POST into a GET, so reloading the result page does not submit again. An id
    // below 1 means the save created a row.
    Redirect(res, 303, "/admin/announcements?ok=" + QueryEscape(id < 1 ? "created" : "updated"));
    // An empty return tells the caller that the response is already written.
    return "";
  }
  if (action == "delete") {
    Status deleted = site::DeleteAnnouncementAdmin(id);
    if (!deleted.ok()) return deleted.message();
    Redirect(res, 303, "/admin/announcements?ok=deleted");
    return "";
  }
  // Neither "save" nor "delete": nothing is changed.
  return i18n.TLang(lang, "admin.announcements_flash_unknown_action");
}

std::string Notice(const Request& req, const std::string& lang) {
  std::string ok = TrimSpaceCopy(QueryFirst(req, "ok"));
  // Only the three known ok values map to a message; anything else shows none.
  const char* key = ok == "created"   ? "admin.announcements_flash_created"
                    : ok == "deleted" ? "admin.announcements_flash_deleted"
                    : ok == "updated" ? "admin.announcements_flash_saved"
                                      : nullptr;
  return key == nullptr ? "" : render::GetI18n().TLang(lang, key);
}

}  // namespace

void renderAdminAnnouncements(const Request& req, Response& res) {
  std::optional<AdminIdentity> admin = GetCurrentAdmin(req);
  // Without a signed-in admin, nothing else is done, POST included.
  if (!admin) return Redirect(res, 302, "/admin/login");
  const ConsolePage* page = FindConsolePage("/announcements");
  render::TemplateData d = ConsolePageData(req, page->title_key, page->active);
  std::string notice;
  std::string error;
  if (req.method == "POST") {
    // On failure the page renders below with the error; on success the redirect is already in res.
    error = RunPost(req, res, admin->ID, d.Lang);
    if (error.empty()) return;
  } else if (req.method == "GET") {
    // The notice comes only on GET, from the ok parameter of the redirect; other methods render
    // the list without it.
    notice = Notice(req, d.Lang);
  }
  tpl::ValueList rows;
  // Only the first 200 rows are listed.
  Result<site::AnnouncementPage<site::AnnouncementAdminRow>> list = site::ListAnnouncementsAdmin(1, 200);
  if (!list.ok()) {
    error = list.status().message();
  } else {
    for (const site::AnnouncementAdminRow& a : list->Rows) rows.emplace_back(ListRow(a, d.Lang));
  }
  // A missing or malformed edit parameter is 0, which opens no row.
  const int64_t edit = IntOr0(TrimSpaceCopy(QueryFirst(req, "edit")));
  std::optional<site::AnnouncementAdminRow> editing;
  if (edit > 0) {
    Result<site::AnnouncementAdminRow> a = site::GetAnnouncementAdmin(edit);
    // A failed lookup leaves the form blank rather than showing an error.
    if (a.ok()) editing = std::move(*a);
  }
  d.Extra["FlashNotice"] = notice;
  d.Extra["FlashError"] = error;
  d.Extra["AnnouncementRows"] = std::move(rows);
  d.Extra["AnnouncementEdit"] = EditRecord(editing ? &*editing : nullptr);
  render::RenderTemplateR(res, req, page->tmpl, std::move(d));
}

}  // namespace tq::admin
