/*
 * Loads every "*.html" file of the template folder and of its "admin" sub-folder into one parsed
 * set, publishes that set behind g_mu, and renders page data into buffered responses. Each render
 * takes the published set and binds a per-language function map from FuncsFor. It then executes
 * into a string sized from the trusted HTML it carries, and only after that sets the status and
 * body. The request forms first complete the record with language, lang tag, switcher and cookie.
 * RenderKeptTemplate also keeps finished pages in a bounded cache per key and reuses one when the
 * set, translations, asset links, second_identity flag and record all match.
 */
#include "render/templates.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/bounded_cache.h"
#include "core/fsutil.h"
#include "core/http_compress.h"
#include "core/json.h"
#include "core/log.h"
#include "core/product.h"
#include "core/strutil.h"
#include "render/assets.h"
#include "render/i18n.h"
#include "render/lang_switcher.h"
#include "render/privacy.h"

namespace tq::render {

namespace fs = std::filesystem;
using tpl::Value;

namespace {

// g_mu guards both the folder and the published set. Readers copy the shared pointer out under a
// shared lock, so a reload does not disturb a render already holding the old set.
std::shared_mutex g_mu;
std::string g_folder = "./template/default";
std::shared_ptr<const tpl::TemplateSet> g_set;

// "*.html" directly in `dir`, in name order; an unreadable folder lists nothing.
std::vector<fs::path> HTMLFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error while listing ends the scan quietly and keeps what was found. An entry whose type
  // can't be read is not treated as a directory.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    if (it->path().extension() == ".html") out.push_back(it->path());
  }
  // Sorting by file name fixes the order in which sources reach the parser; the admin files,
  // appended later, come after all front files.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// The text form of a value for the masks: texts as they are, others printed.
std::string PrivacyString(const Value& v) {
  // Trusted HTML and JS pass their raw text, so masking or wrapping them sees the same characters
  // as a plain string would. Other kinds are printed and trimmed.
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kHTML:
    case Value::Kind::kJS:
      return v.AsString();
    default:
      return std::string(TrimSpace(v.ToText()));
  }
}

// A non-finite double has no JSON form. One anywhere inside a list or map leaves the whole value
// without a form, which JSONForScript turns into "null".
std::optional<Json> ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return Json(nullptr);
    case Value::Kind::kBool: return Json(v.AsBool());
    case Value::Kind::kInt: return Json(v.AsInt());
    case Value::Kind::kFloat:
      if (!std::isfinite(v.AsFloat())) return std::nullopt;
      return Json(v.AsFloat());
    case Value::Kind::kString:
    case Value::Kind::kHTML:
    case Value::Kind::kJS:
      return Json(v.AsString());
    case Value::Kind::kList: {
      Json arr = Json::array();
      for (const Value& e : v.AsList()) {
        std::optional<Json> j = ToJson(e);
        if (!j) return std::nullopt;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case Value::Kind::kMap: {
      Json obj = Json::object();
      for (const auto& [k, e] : v.AsMap()) {
        std::optional<Json> j = ToJson(e);
        if (!j) return std::nullopt;
        obj[k] = std::move(*j);
      }
      return obj;
    }
  }
  return std::nullopt;
}

// The error names the function and both counts, e.g. "wrong number of args for privacy: want 2 got
// 1".
Status Arity(std::span<const Value> args, size_t n, const char* name) {
  if (args.size() == n) return Status::OK();
  return InvalidArgument(fmt::format("wrong number of args for {}: want {} got {}", name, n,
                                     args.size()));
}

// Adds the one-argument check before fn runs. The name is held as a raw pointer, and every caller
// here passes a string literal.
tpl::Func Unary(const char* name, std::function<Value(const Value&)> fn) {
  return [name, fn = std::move(fn)](std::span<const Value> args) -> Result<Value> {
    Status s = Arity(args, 1, name);
    if (!s.ok()) return s;
    return fn(args[0]);
  };
}

// TemplateFuncs(lang), built once per language: the functions hold nothing
// but the language and read the published state when they are called.
std::shared_ptr<const tpl::FuncMap> FuncsFor(const std::string& lang) {
  // When the cache reaches 64 languages it is cleared whole, so arbitrary language names cannot
  // grow it without limit. The map is allocated and never destroyed.
  static constexpr size_t kMaxLanguages = 64;
  static std::shared_mutex mu;
  static auto* by_lang = new std::unordered_map<std::string, std::shared_ptr<const tpl::FuncMap>>();
  {
    std::shared_lock lock(mu);
    auto it = by_lang->find(lang);
    if (it != by_lang->end()) return it->second;
  }
  // The map is built outside the lock, so two threads may build the same one. emplace keeps
  // whichever was stored first, and the other thread returns its own equal copy.
  auto funcs = std::make_shared<const tpl::FuncMap>(TemplateFuncs(lang));
  std::unique_lock lock(mu);
  if (by_lang->size() >= kMaxLanguages) by_lang->clear();
  by_lang->emplace(lang, funcs);
  return funcs;
}

// Room for a page: the trusted HTML it is given appears in it whole.
size_t OutputHint(const Value& data) {
  // Reserves 32 KiB for the template's own markup plus the size of every top-level trusted HTML
  // field. E.g. a 100,000-byte ContentHTML reserves 132,768 bytes. Nested values are not counted.
  size_t n = 32 * 1024;
  for (const auto& [key, v] : data.AsMap()) {
    if (v.kind() == Value::Kind::kHTML) n += v.AsString().size();
  }
  return n;
}

// Renders into a buffer; the answer is written only once the page is whole.
void Render(Response& res, std::string_view name, const Value& data, const std::string& lang,
            int status) {
  std::shared_ptr<const tpl::TemplateSet> set = CurrentTemplateSet();
  // With no set loaded yet, the answer is a plain 500 rather than an empty page.
  if (set == nullptr) return WritePlainError(res, 500, "templates not loaded");
  // An empty language binds the default language's map, matching what TemplateFuncs does with "".
  std::shared_ptr<const tpl::FuncMap> overrides =
      FuncsFor(lang.empty() ? GetI18n().DefaultLang() : lang);
  std::string out;
  out.reserve(OutputHint(data));
  // The per-language map is passed as overrides for this execution only, binding T to the page's
  // language while the shared set stays unchanged.
  Status s = set->Execute(name, data, overrides.get(), &out);
  // On failure the partial output is dropped and the error text becomes the body. The status and
  // body are assigned only once the whole page is in out.
  if (!s.ok()) {
    Logf("render {}: {}", name, s.message());
    return WritePlainError(res, 500, s.message());
  }
  res.status = status;
  SetBody(res, std::move(out), "text/html; charset=utf-8");
}

// Fills only what is missing: a record that already has a Lang or a shown switcher keeps them. The
// lang query cookie is applied to the response in every case.
void CompleteFromRequest(Response& res, const Request& req, TemplateData* d) {
  if (d->Lang.empty()) d->Lang = ResolveLanguage(&req);
  ensureHTMLLangTag(d);
  if (!d->LangSwitcherShow) AttachLangSwitcher(&req, d);
  ApplyLangQueryCookie(res, req);
}

}  // namespace

// A value with no JSON form renders as the literal null instead of failing the template.
std::string JSONForScript(const Value& v) {
  std::optional<Json> j = ToJson(v);
  if (!j) return "null";
  return EncodeJSON(*j);
}

// Every function that takes a value reads it through PrivacyString, so trusted and plain texts
// behave alike. T captures the resolved language by value. The IM guide functions read their
// settings each time they are called.
tpl::FuncMap TemplateFuncs(const std::string& lang_in) {
  std::string lang = lang_in.empty() ? GetI18n().DefaultLang() : lang_in;
  tpl::FuncMap m;
  m["safeHTML"] = Unary("safeHTML", [](const Value& v) { return Value::HTML(PrivacyString(v)); });
  m["asset"] = Unary("asset", [](const Value& v) { return Value(AssetURL(PrivacyString(v))); });
  m["json"] = Unary("json", [](const Value& v) { return Value::JS(JSONForScript(v)); });
  m["T"] = Unary("T", [lang](const Value& v) { return Value(GetI18n().TLang(lang, PrivacyString(v))); });
  m["imGuideURL"] = [](std::span<const Value> args) -> Result<Value> {
    Status s = Arity(args, 0, "imGuideURL");
    if (!s.ok()) return s;
    return Value(IMConfigGuideURL());
  };
  m["imGuideLabel"] = [](std::span<const Value> args) -> Result<Value> {
    Status s = Arity(args, 0, "imGuideLabel");
    if (!s.ok()) return s;
    return Value(IMConfigGuideLabel());
  };
  m["privacy"] = [](std::span<const Value> args) -> Result<Value> {
    Status s = Arity(args, 2, "privacy");
    if (!s.ok()) return s;
    return Value::HTML(PrivacyHTML(PrivacyString(args[0]), PrivacyString(args[1])));
  };
  m["maskUsername"] = Unary("maskUsername", [](const Value& v) { return Value(MaskUsername(PrivacyString(v))); });
  m["maskEmail"] = Unary("maskEmail", [](const Value& v) { return Value(MaskEmail(PrivacyString(v))); });
  m["maskText"] = Unary("maskText", [](const Value& v) { return Value(MaskText(PrivacyString(v))); });
  m["maskURL"] = Unary("maskURL", [](const Value& v) { return Value(MaskDisplayURL(PrivacyString(v))); });
  m["maskIP"] = Unary("maskIP", [](const Value& v) { return Value(MaskIP(PrivacyString(v))); });
  return m;
}

std::string CurrentTemplateFolder() {
  std::shared_lock lock(g_mu);
  return g_folder;
}

std::shared_ptr<const tpl::TemplateSet> CurrentTemplateSet() {
  std::shared_lock lock(g_mu);
  return g_set;
}

void InitTemplates(const std::string& folder) {
  {
    std::unique_lock lock(g_mu);
    // The folder is stored before the reload, so even after a failed reload the new folder is what
    // the next ReloadTemplates reads.
    g_folder = folder;
  }
  Status s = ReloadTemplates();
  if (!s.ok()) Logf("init templates: {}", s.message());
}

Status ReloadTemplates() {
  fs::path dir = CurrentTemplateFolder();
  // Sources are named by file name alone, so an admin file and a front file with the same name
  // reach the parser under one name.
  std::vector<fs::path> files = HTMLFiles(dir);
  std::vector<fs::path> admin = HTMLFiles(dir / "admin");
  files.insert(files.end(), admin.begin(), admin.end());
  if (files.empty()) return Status::OK();
  std::vector<tpl::Source> sources;
  sources.reserve(files.size());
  for (const fs::path& f : files) {
    Result<std::string> text = ReadFile(f.string());
    // One unreadable file aborts the whole reload, and the previous set stays published.
    if (!text.ok()) return text.status();
    sources.push_back({f.filename().string(), std::move(*text)});
  }
  Result<std::shared_ptr<const tpl::TemplateSet>> set =
      tpl::TemplateSet::Parse(sources, TemplateFuncs(""));
  if (!set.ok()) return set.status();
  // The swap happens under the exclusive lock only after a full parse, so readers see either the
  // whole old set or the whole new one.
  std::unique_lock lock(g_mu);
  g_set = std::move(*set);
  return Status::OK();
}

void RenderTemplate(Response& res, std::string_view name, const Value& data) {
  // Data given as a plain value carries no language, so T uses the default one.
  Render(res, name, data, GetI18n().DefaultLang(), 200);
}

void RenderTemplate(Response& res, std::string_view name, const TemplateData& data) {
  // The record is copied into the value here; RenderTemplateRWithStatus moves it instead.
  Render(res, name, ToValue(data), langFromData(&data), 200);
}

void RenderTemplateWithStatus(Response& res, std::string_view name, const Value& data,
                              int status) {
  Render(res, name, data, GetI18n().DefaultLang(), status);
}

void RenderTemplateWithStatus(Response& res, std::string_view name, const TemplateData& data,
                              int status) {
  Render(res, name, ToValue(data), langFromData(&data), status);
}

void RenderTemplateR(Response& res, const Request& req, std::string_view name, TemplateData data) {
  RenderTemplateRWithStatus(res, req, name, 200, std::move(data));
}

void RenderTemplateRWithStatus(Response& res, const Request& req, std::string_view name,
                               int status, TemplateData data) {
  CompleteFromRequest(res, req, &data);
  // The language is read before the record is moved into ToValue, which takes its large HTML
  // fields over.
  const std::string lang = langFromData(&data);
  Render(res, name, ToValue(std::move(data)), lang, status);
}

namespace {

// A page as rendered, with everything it was made from.
struct KeptPage {
  // The page name plus everything else the page depends on: the exact set pointer, the I18n object
  // and its version, the asset-links version, the second_identity flag and the completed record.
  // All of them are compared on reuse.
  std::string name;
  std::shared_ptr<const tpl::TemplateSet> set;
  const I18n* i18n = nullptr;
  uint64_t i18n_version = 0;
  uint64_t asset_version = 0;
  bool second_identity = false;
  TemplateData data;
  std::shared_ptr<const SharedBody> body;  // with its compressed forms, made once
};

BoundedCache<KeptPage>& Kept() {
  // The cache has a budget of 4 << 20 bytes (4 MiB), charged per page with CostOf. The cache
  // object is never destroyed.
  static auto* pages = new BoundedCache<KeptPage>(4u << 20);
  return *pages;
}

// What a record holds in bytes, roughly: its texts and the page.
size_t CostOf(const TemplateData& d, size_t body) {
  // The body is charged twice and a flat 4096 bytes is added. E.g. a 50,000-byte page with 40,000
  // bytes of ContentHTML and no nav or table of contents costs sizeof(TemplateData) + 144,096
  // bytes.
  return sizeof(TemplateData) + d.ContentHTML.size() + d.NavHTML.size() + d.TocHTML.size() +
         body * 2 + 4096;
}

}  // namespace

void RenderKeptTemplate(Response& res, const Request& req, std::string_view key,
                        std::string_view name, TemplateData data) {
  // The record is completed before the comparison, so a different language or switcher state from
  // the request makes it differ from the kept record.
  CompleteFromRequest(res, req, &data);
  std::shared_ptr<const tpl::TemplateSet> set = CurrentTemplateSet();
  const I18n* i18n = &GetI18n();
  const uint64_t i18n_version = i18n->Version();
  const uint64_t asset_version = AssetLinksVersion();
  const bool second_identity = IsQuenlyx();
  const std::string kept_key(key);
  std::shared_ptr<const KeptPage> kept = Kept().Find(kept_key);
  // A null set never matches, so with no templates loaded every call renders again. Shared HTML
  // texts compare by pointer, so an owner publishing a new string forces a new rendering even when
  // the text is the same.
  if (kept != nullptr && set != nullptr && kept->set == set && kept->name == name &&
      kept->i18n == i18n && kept->i18n_version == i18n_version &&
      kept->asset_version == asset_version && kept->second_identity == second_identity &&
      kept->data == data) {
    res.status = 200;
    SetSharedBody(res, kept->body, "text/html; charset=utf-8");
    return;
  }
  auto page = std::make_shared<KeptPage>();
  page->name = std::string(name);
  page->set = set;
  page->i18n = i18n;
  page->i18n_version = i18n_version;
  page->asset_version = asset_version;
  page->second_identity = second_identity;
  // The record is copied before data is moved into the render, because the kept copy is what later
  // requests compare against.
  page->data = data;
  const std::string lang = langFromData(&data);
  Render(res, name, ToValue(std::move(data)), lang, 200);
  // A failed render, or one with no set, is not kept, and any older entry for the key stays in
  // place.
  if (res.status != 200 || set == nullptr) return;
  // The rendered body moves into a shared body that this response and every later hit serve from.
  page->body = std::make_shared<const SharedBody>(std::move(res.body));
  SetSharedBody(res, page->body, "text/html; charset=utf-8");
  const size_t cost = CostOf(page->data, page->body->bytes().size());
  Kept().Keep(kept_key, std::move(page), cost);
}

}  // namespace tq::render
