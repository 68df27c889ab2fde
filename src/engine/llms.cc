/*
 * Builds and caches two texts for language-model agents. BuildLlmsTxt turns document rows into a
 * Markdown link index, and BuildLlmsFullTxt joins each document's raw file text, using its indexed
 * text from the database when the file cannot be read. RefreshLlmsCache gets rows from
 * SelectedRows, which filters the listing by the AI settings' included directories, and rewrites
 * both cache files under one process-wide mutex. llms.txt is written with a meta file holding its
 * base URL and the MD5 of its text. ServeLlmsCached reads the cache files without the mutex and
 * reuses a cached llms.txt only when CachedForBase confirms that both values match; otherwise it
 * builds the text again.
 */
#include "engine/llms.h"

#include <memory>
#include <mutex>

#include "core/ai_settings.h"
#include "core/config.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/product.h"
#include "core/strutil.h"
#include "core/utf8.h"
#include "engine/doc_resolve.h"
#include "engine/indexer.h"
#include "engine/search.h"

namespace tq::engine {
namespace {

// Written once after the title and description lines of every llms.txt; llms-full.txt never
// carries it.
constexpr const char* kFixedLine =
    "Filesystem-first documentation. Prefer Markdown URLs for LLM ingestion.";
// CutDescription counts this in decoded UTF-8 runes, not bytes.
constexpr size_t kDescriptionRunes = 120;

std::string LlmsPath() { return std::string(kLlmsCacheDir) + "/llms.txt"; }
std::string LlmsFullPath() { return std::string(kLlmsCacheDir) + "/llms-full.txt"; }
// Beside llms.txt: the base URL its links were built with and the MD5 of its
// text, so that a text is reused only for exactly that base URL.
std::string LlmsMetaPath() { return std::string(kLlmsCacheDir) + "/llms.txt.meta"; }

// A function-local static, so the mutex exists on first use whatever the static initialization
// order; in this file only RefreshLlmsCache takes it.
std::mutex& LlmsLock() {
  static std::mutex mu;
  return mu;
}

// Removes every leading and trailing '/' but keeps inner ones: "/guide/setup/" becomes
// "guide/setup", and "/" becomes "".
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Keeps a description on its single Markdown line; only '\n' is replaced, so "a\r\nb" becomes "a\r
// b".
std::string LineFeedsToBlanks(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// The base URL as the links carry it: trimmed of white space and trailing "/".
std::string NormalizeBase(std::string_view base) {
  // An empty base stays empty, so links built from it become "/" plus the path, which is
  // site-relative.
  std::string b = TrimSpaceCopy(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Steps rune by rune, up to 120. If the walk reaches the end, the text is returned unchanged, so
// exactly 120 runes get no suffix; 121 runes keep the first 120 and get the fixed suffix.
std::string CutDescription(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < kDescriptionRunes) {
    i += utf8::DecodeRune(s.substr(i)).size;
    ++n;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "\xE2\x80\xA6";
}

// An empty configured name falls back to the product name.
std::string SiteNameOf(const Config& cfg) {
  return cfg.App.Name.empty() ? GetProductName() : cfg.App.Name;
}

// The published documents as the AI settings select them; none when the
// listing fails and `ok` is given false.
std::vector<DBRow> SelectedRows(const AIConfig& ai, bool* ok) {
  // `ok` is set before the early return, so a caller can tell an empty but successful listing from
  // a failed one; filtering keeps the listing's order.
  Result<std::vector<DBRow>> rows = ListIndexedDocuments();
  if (ok != nullptr) *ok = rows.ok();
  if (!rows.ok()) return {};
  return filterLlmsDocs(*rows, ai.LlmsIncludeDirectories);
}

// The meta file is written only after llms.txt itself was written. If the meta write then fails,
// the old meta's digest no longer matches the new text, so CachedForBase rejects it.
void WriteLlmsTxt(const std::string& text, std::string_view base) {
  if (!WriteFileAtomic(LlmsPath(), text, 0644, true).ok()) return;
  Json meta = Json::object();
  meta["base_url"] = NormalizeBase(base);
  meta["md5"] = MD5Hex(text);
  (void)WriteFileAtomic(LlmsMetaPath(), EncodeJSON(meta), 0644, true);
}

// True when the cached text was built for exactly `base`.
bool CachedForBase(const std::string& text, std::string_view base) {
  // Any read, parse or field failure counts as a mismatch, so the caller builds a fresh text
  // rather than serving the cached one.
  Result<std::string> raw = ReadFile(LlmsMetaPath());
  if (!raw.ok()) return false;
  Result<Json> meta = ParseJSON(*raw);
  if (!meta.ok() || !meta->is_object()) return false;
  JsonReader r(&*meta, "");
  std::string cached_base, md5;
  r.Str("base_url", &cached_base);
  r.Str("md5", &md5);
  return r.status().ok() && cached_base == NormalizeBase(base) && md5 == MD5Hex(text);
}

// Used for documents whose file cannot be read; no database or a failed query gives an empty body,
// and the entry is still written.
std::string DatabaseIndexedText(int64_t doc_id) {
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return "";
  Result<DBValue> v = db->GetOnePrepared(
      "SELECT content_text FROM " + db->Prefix() + "documents WHERE id = ?", {doc_id});
  return v.ok() ? ToString(*v) : "";
}

}  // namespace

// One blank or "*" entry anywhere in the list returns all rows, even after other slugs. A row
// matching several listed slugs is still added once, because the inner loop breaks on its first
// match.
std::vector<DBRow> filterLlmsDocs(const std::vector<DBRow>& rows,
                                  const std::vector<std::string>& included) {
  std::vector<std::string> slugs;
  for (const std::string& s : included) {
    std::string t = TrimSpaceCopy(s);
    if (t.empty() || t == "*") return rows;
    slugs.push_back(std::move(t));
  }
  // Reached only when `included` is empty: any non-empty list has either returned already or
  // pushed at least one slug.
  if (slugs.empty()) return rows;
  std::vector<DBRow> out;
  for (const DBRow& row : rows) {
    const std::string slug = ToString(row, "directory_slug");
    for (const std::string& s : slugs) {
      if (s == slug) {
        out.push_back(row);
        break;
      }
    }
  }
  return out;
}

std::string BuildLlmsTxt(std::string_view site_name, std::string_view description,
                         std::string_view base_url, const std::vector<DBRow>& rows) {
  std::string out = "# " + TrimSpaceCopy(site_name) + "\n";
  if (!description.empty()) out += "> " + LineFeedsToBlanks(description) + "\n";
  out += "\n";
  out += kFixedLine;
  out += "\n";
  const std::string base = NormalizeBase(base_url);
  // A section heading is written whenever the slug differs from the previous row's. Rows must
  // therefore arrive grouped by slug, or a section repeats. Starting from "" means leading rows
  // with an empty slug get no heading.
  std::string previous;
  for (const DBRow& row : rows) {
    const std::string slug = ToString(row, "directory_slug");
    if (slug != previous) {
      const std::string alias = ToString(row, "directory_alias");
      out += "\n## " + (alias.empty() ? slug : alias) + "\n";
      previous = slug;
    }
    const std::string path = TrimSlashes(ToString(row, "url_path"));
    const std::string title = ToString(row, "title");
    // With base "" and url_path "/guide/setup/", an untitled row gives "-
    // [guide/setup](/guide/setup)".
    out += "- [" + (title.empty() ? path : title) + "](" + base + "/" + path + ")";
    const std::string desc = TrimSpaceCopy(ToString(row, "description"));
    if (!desc.empty()) out += ": " + LineFeedsToBlanks(CutDescription(desc));
    out += "\n";
  }
  return out;
}

LlmsFullText BuildLlmsFullTxt(std::string_view site_name, std::string_view description,
                              std::string_view root, const std::vector<DBRow>& rows, int64_t cap,
                              const IndexedTextFn& indexed_text) {
  LlmsFullText out;
  out.text = "# " + TrimSpaceCopy(site_name) + " (full)\n";
  if (!description.empty()) out.text += "> " + LineFeedsToBlanks(description) + "\n";
  out.text += "\n";
  for (const DBRow& row : rows) {
    const std::string url_path = ToString(row, "url_path");
    const std::string path = TrimSlashes(url_path);
    // The file on disk wins over the index; the `indexed_text` callback, when set, replaces the
    // database lookup.
    DocRaw raw = ReadDocumentRawByURLPath(root, url_path);
    std::string body;
    if (raw.found) {
      body = std::move(raw.text);
    } else {
      const int64_t id = ToInt64(row, "id");
      body = indexed_text ? indexed_text(id) : DatabaseIndexedText(id);
    }
    std::string entry = "## " + path + "\nTitle: " + ToString(row, "title") + "\nURL: /" + path +
                        "\n\n" + body + "\n\n---\n\n";
    // The header counts toward the cap. With cap 100, text at 40 and an entry of 70, 110 exceeds
    // the cap, so the loop stops and later entries are dropped even if smaller. The notice a
    // caller appends is not counted.
    if (cap > 0 && static_cast<int64_t>(out.text.size() + entry.size()) > cap) {
      out.cut_short = true;
      break;
    }
    out.text += entry;
  }
  return out;
}

void RefreshLlmsCache() {
  std::lock_guard<std::mutex> lock(LlmsLock());
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return;
  const AIConfig ai = GetAIConfig();
  if (!ai.LlmsTxtEnabled) return;
  const std::string site = SiteNameOf(*cfg);
  const std::string description = TrimSpaceCopy(cfg->App.Description);
  bool listed = false;
  std::vector<DBRow> rows = SelectedRows(ai, &listed);
  // A failed listing returns before any write, leaving the previous files in place.
  if (!listed) return;
  // Built with an empty base, so the cached links are site-relative and the meta records "".
  // ServeLlmsCached then reuses this text only for requests with an empty base URL.
  WriteLlmsTxt(BuildLlmsTxt(site, description, "", rows), "");
  if (!ai.LlmsFullEnabled) return;
  LlmsFullText full = BuildLlmsFullTxt(site, description, cfg->Document.Root, rows, kLlmsFullCap);
  if (full.cut_short) full.text += kLlmsFullNotice;
  (void)WriteFileAtomic(LlmsFullPath(), full.text, 0644, true);
}

LlmsAnswer ServeLlmsCached(bool full, std::string_view base_url) {
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return LlmsAnswer{"", 503, "not configured"};
  const AIConfig ai = GetAIConfig();
  if (!ai.LlmsTxtEnabled) return LlmsAnswer{"", 404, "llms.txt disabled"};
  if (full && !ai.LlmsFullEnabled) return LlmsAnswer{"", 403, "llms-full disabled"};
  const std::string site = SiteNameOf(*cfg);
  const std::string& description = cfg->App.Description;

  Result<std::string> cached = ReadFile(full ? LlmsFullPath() : LlmsPath());
  if (cached.ok() && !cached->empty()) {
    // llms-full.txt is reused for any base URL, since its entries carry only "/" paths. A
    // mismatched llms.txt is built for this base and not written, so the cache keeps the text of
    // whichever base last wrote it.
    if (full || CachedForBase(*cached, base_url)) return LlmsAnswer{std::move(*cached), 200, ""};
    return LlmsAnswer{BuildLlmsTxt(site, description, base_url, SelectedRows(ai, nullptr)), 200,
                      ""};
  }
  // The cache is missing or empty here. A failed listing gives no rows, so a text with only its
  // header is built and written.
  std::vector<DBRow> rows = SelectedRows(ai, nullptr);
  if (full) {
    // No notice is appended here when the text is cut short; only RefreshLlmsCache appends it.
    LlmsFullText text = BuildLlmsFullTxt(site, description, cfg->Document.Root, rows, kLlmsFullCap);
    (void)WriteFileAtomic(LlmsFullPath(), text.text, 0644, true);
    return LlmsAnswer{std::move(text.text), 200, ""};
  }
  std::string text = BuildLlmsTxt(site, description, base_url, rows);
  // Records this request's base, so later requests with the same base reuse the text.
  WriteLlmsTxt(text, base_url);
  return LlmsAnswer{std::move(text), 200, ""};
}

}  // namespace tq::engine
