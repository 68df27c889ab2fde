// Custom site pages: the list in "cache/site_pages_custom.json", the stem
// rule, creation and deletion.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strutil.h"
#include "site/internal/published_record.h"
#include "site/internal/runes.h"
#include "site/internal/site_pages_internal.h"
#include "site/site_pages.h"

namespace tq::site {

namespace {

// One creation or deletion at a time: each reads the list, changes it and
// writes it back whole.
std::mutex g_change_mu;

// Stems are compared only in this form, trimmed and ASCII lower-cased, so " About " and "about"
// name the same page.
std::string normalizeCustomStem(std::string_view stem) { return AsciiLower(TrimSpace(stem)); }

// Orders by Sort, with ties broken by Stem; the sort is stable, so equal items keep their read
// order.
void SortItems(std::vector<SitePageCustomItem>* items) {
  std::stable_sort(items->begin(), items->end(), [](const SitePageCustomItem& a, const SitePageCustomItem& b) {
    if (a.Sort != b.Sort) return a.Sort < b.Sort;
    return a.Stem < b.Stem;
  });
}

// Builds the published list from the JSON file. A missing file quietly gives an empty list, and
// other read errors are logged and also give an empty list. A file that does not parse, has no
// "items" list or has members of the wrong type is moved aside, and an empty list is used. Each
// stem is normalized; invalid stems and later duplicates are dropped, labels are trimmed and cut
// to kMaxSitePageLabelChars runes, and the result is sorted.
std::vector<SitePageCustomItem> loadSitePagesCustomFromDisk() {
  Result<std::string> data = ReadFile(kSitePagesCustomFile);
  if (!data.ok()) {
    if (data.status().code() != Code::kNotFound) Logf("site pages: {}", data.status().message());
    return {};
  }
  Result<Json> doc = ParseJSON(internal::SkipBOM(*data));
  std::vector<SitePageCustomItem> raw;
  Status st = doc.status();
  if (doc.ok()) {
    JsonReader r(&*doc, "");
    if (!doc->is_object() || !r.ObjectList("items", [&raw](JsonReader& item, size_t) {
          SitePageCustomItem it;
          item.Str("stem", &it.Stem);
          item.Str("label", &it.Label);
          item.Int("sort", &it.Sort);
          raw.push_back(std::move(it));
        })) {
      st = InvalidArgument("no list under \"items\"");
    } else {
      st = r.status();
    }
  }
  if (!st.ok()) {
    internal::KeepDamagedFileAside(kSitePagesCustomFile, "custom page list", st.message());
    return {};
  }
  std::vector<SitePageCustomItem> out;
  for (SitePageCustomItem& it : raw) {
    it.Stem = normalizeCustomStem(it.Stem);
    if (!ValidateCustomPublicPageStem(it.Stem).ok()) continue;
    // The first entry with a given stem wins; a later one with the same stem is dropped.
    if (std::any_of(out.begin(), out.end(), [&it](const SitePageCustomItem& o) { return o.Stem == it.Stem; })) {
      continue;
    }
    it.Label = std::string(TrimSpace(it.Label));
    // The length is counted and cut in runes rather than bytes.
    if (internal::RuneCount(it.Label) > kMaxSitePageLabelChars) it.Label = internal::CutRunes(it.Label, kMaxSitePageLabelChars);
    out.push_back(std::move(it));
  }
  SortItems(&out);
  return out;
}

// The one shared record, built on first use with the disk loader and never freed; readers take a
// snapshot with Get and writers replace it with Publish.
internal::PublishedRecord<std::vector<SitePageCustomItem>>& Items() {
  static auto* items =
      new internal::PublishedRecord<std::vector<SitePageCustomItem>>(loadSitePagesCustomFromDisk);
  return *items;
}

// Writes the whole list, then publishes it. The file is written first, so on a write error the
// published list stays as it was and readers never see a list that the file lacks.
Status persistSitePagesCustom(const std::vector<SitePageCustomItem>& items) {
  Json list = Json::array();
  for (const SitePageCustomItem& it : items) {
    Json j = Json::object();
    j["stem"] = it.Stem;
    j["label"] = it.Label;
    j["sort"] = it.Sort;
    list.push_back(std::move(j));
  }
  Json doc = Json::object();
  doc["items"] = std::move(list);
  Status s = WriteFileAtomic(kSitePagesCustomFile, EncodeJSONIndent(doc, "  "), 0644, true);
  if (!s.ok()) return s;
  Items().Publish(items);
  return Status::OK();
}

}  // namespace

namespace internal {

// Renames the damaged file to "<path>.damaged-<Unix seconds>", so the next load starts from the
// defaults while the bad content is kept. If the rename fails, the file stays where it is and only
// a log line records it.
void KeepDamagedFileAside(const std::string& path, const std::string& what, const std::string& cause) {
  std::string aside = path + ".damaged-" + std::to_string(std::time(nullptr));
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    Logf("site pages: {} {} is damaged ({}) and could not be kept aside: {}", what, path, cause,
         ErrnoText(errno));
    return;
  }
  Logf("site pages: {} {} is damaged ({}); kept as {}, the defaults are in use", what, path, cause, aside);
}

// The current snapshot, with its element type erased.
std::shared_ptr<const void> PublishedCustomPages() { return Items().Get(); }

void ResetCustomPages() { Items().Forget(); }

}  // namespace internal

// A copy of the current snapshot, which callers may change freely.
std::vector<SitePageCustomItem> LoadSitePagesCustom() {
  return *Items().Get();
}

// An empty or blank stem is never custom; other stems are normalized first, so "About" matches a
// stored "about".
bool IsCustomPublicPageStem(std::string_view stem) {
  std::string s = normalizeCustomStem(stem);
  if (s.empty()) return false;
  std::shared_ptr<const std::vector<SitePageCustomItem>> items = Items().Get();
  return std::any_of(items->begin(), items->end(), [&s](const SitePageCustomItem& it) { return it.Stem == s; });
}

// Built-in stems come first, then the custom ones in their sort order.
std::vector<std::string> AllEditablePublicPageStems() {
  std::vector<std::string> out = BuiltinPageStems();
  for (const SitePageCustomItem& it : LoadSitePagesCustom()) out.push_back(it.Stem);
  return out;
}

// Gives "" for a stem that is not custom, and the stem itself when the stored label is blank.
std::string CustomPublicPageLabel(std::string_view stem) {
  std::string s = normalizeCustomStem(stem);
  for (const SitePageCustomItem& it : LoadSitePagesCustom()) {
    if (it.Stem != s) continue;
    std::string label(TrimSpace(it.Label));
    return label.empty() ? it.Stem : label;
  }
  return "";
}

Status ValidateCustomPublicPageStem(std::string_view stem) {
  // The pattern needs a letter followed by 1 to 31 letters, digits or hyphens, so stems are 2 to
  // 32 characters long: "a" and "1ab" fail, while "ab" and "my-page" pass.
  static const RE2* pattern = new RE2("^[a-z][a-z0-9-]{1,31}$");
  std::string s = normalizeCustomStem(stem);
  if (s.empty()) return InvalidArgument("page stem is required");
  if (internal::RuneCount(s) > 32) return InvalidArgument("page stem too long");
  if (!RE2::FullMatch(s, *pattern)) {
    return InvalidArgument("page stem must be lowercase letters, digits, hyphen; start with a letter");
  }
  // A stem that fits the pattern can still clash with a built-in route, and such a stem is refused
  // here.
  if (IsReservedPublicPageStem(s)) return InvalidArgument("page stem is reserved");
  return Status::OK();
}

// Steps: validate, append to the list and persist it, add a visible footer entry, then save a
// first overlay. A footer failure is only logged. An overlay failure is returned even though the
// list and the footer already hold the page.
Status CreateCustomPublicPage(std::string_view stem, std::string_view label, std::string_view lang) {
  std::lock_guard change(g_change_mu);
  std::string s = normalizeCustomStem(stem);
  Status valid = ValidateCustomPublicPageStem(s);
  if (!valid.ok()) return valid;
  std::string l(TrimSpace(label));
  if (l.empty()) l = s;
  // A label over the limit is refused here, while loading from disk cuts it instead.
  if (internal::RuneCount(l) > kMaxSitePageLabelChars) return InvalidArgument("label too long");
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  if (items.size() >= kMaxCustomPublicPages) return InvalidArgument("custom page limit reached");
  if (std::any_of(items.begin(), items.end(), [&s](const SitePageCustomItem& it) { return it.Stem == s; })) {
    return Status(Code::kAlreadyExists, "page stem already exists");
  }
  // New pages sort after all the others: the largest existing Sort, at least 50, plus 10. An empty
  // list gives 60, and existing sorts 60 and 70 give 80. Near the int64 maximum the largest value
  // is reused so the sum cannot overflow.
  int64_t largest = 50;
  for (const SitePageCustomItem& it : items) largest = std::max(largest, it.Sort);
  const int64_t sort = largest > std::numeric_limits<int64_t>::max() - 10 ? largest : largest + 10;
  items.push_back({s, l, sort});
  Status written = persistSitePagesCustom(items);
  if (!written.ok()) return written;
  Status nav = internal::UpdateSitePagesNav([&](std::vector<SitePageNavItem>* list) {
    list->push_back({s, true, l, "/" + s, sort});
  });
  if (!nav.ok()) Logf("site pages: footer entry of {}: {}", s, nav.message());
  // The first overlay gives the page its label as title and an empty paragraph as body, in the
  // given language.
  PageContent first{{"page.title", l}, {"page.body", "<p></p>"}};
  return SavePublicPageOverlay(lang, s, &first);
}

// Removes the list entry, then each footer entry whose trimmed stem matches, then the stem's JSON
// file in each subfolder of the overlay directory. Only the list write can fail the call: footer
// errors are logged and file removal errors are ignored.
Status DeleteCustomPublicPage(std::string_view stem) {
  std::lock_guard change(g_change_mu);
  std::string s = normalizeCustomStem(stem);
  std::vector<SitePageCustomItem> items = LoadSitePagesCustom();
  auto it = std::find_if(items.begin(), items.end(), [&s](const SitePageCustomItem& i) { return i.Stem == s; });
  if (s.empty() || it == items.end()) return InvalidArgument("not a custom page");
  items.erase(it);
  Status written = persistSitePagesCustom(items);
  if (!written.ok()) return written;
  Status nav = internal::UpdateSitePagesNav([&s](std::vector<SitePageNavItem>* list) {
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&s](const SitePageNavItem& n) { return TrimSpace(n.Stem) == s; }),
                list->end());
  });
  if (!nav.ok()) Logf("site pages: footer entry of {}: {}", s, nav.message());
  std::error_code ec;
  // The loop stops at the first listing error, so a missing overlay directory simply skips this
  // step.
  for (std::filesystem::directory_iterator d(kPublicPagesOverlayDir, ec), end; !ec && d != end; d.increment(ec)) {
    std::error_code dec;
    if (!d->is_directory(dec)) continue;
    std::filesystem::remove(d->path() / (s + ".json"), dec);
  }
  return Status::OK();
}

}  // namespace tq::site
