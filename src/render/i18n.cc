/*
 * Loads language packs, which are subfolders of JSON text maps, merges each pack into one key map,
 * and translates keys through a fallback chain. One process-wide I18n is created by InitI18n and
 * then published through an atomic pointer, so later lookups skip the init mutex. Its packs,
 * default language and switch flag sit behind a shared mutex, and loads take the unique lock. Each
 * pack load and default change bumps a version counter. The free functions find and describe
 * installed packs on disk, pick a request's language from query, cookie or default, and write the
 * language cookie.
 */
#include "render/i18n.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/langcode.h"
#include "core/log.h"
#include "core/product.h"
#include "core/strutil.h"
#include "render/internal/text_map.h"

namespace tq::render {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultLangDir = "./language";
// One year in seconds (365 × 86400).
constexpr int kCookieMaxAge = 31536000;

bool IsDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Files of a pack that are not part of its key map: the built-in site-page
// texts under "public/" and the install wizard's bundle.
bool IsExcludedPackFile(const std::string& rel) {
  // Compared in lower case: "Public/Help.JSON" and "x/install.json" are excluded,
  // "public/faq.json" is not.
  std::string low = AsciiLower(TrimSpace(rel));
  static const char* const kStems[] = {"help", "terms", "privacy", "contact", "about"};
  for (const char* stem : kStems) {
    if (low == std::string("public/") + stem + ".json") return true;
  }
  size_t slash = low.rfind('/');
  std::string base = slash == std::string::npos ? low : low.substr(slash + 1);
  return base == "install.json";
}

// Walks `dir` depth-first in lexical order of names, appending the relative
// paths of the regular files (directories are descended where they sort).
Status WalkSorted(const fs::path& root, const std::string& rel, std::vector<std::string>* out) {
  std::error_code ec;
  fs::path dir = rel.empty() ? root : root / rel;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("open " + dir.string() + ": " + ec.message());
  std::vector<std::pair<std::string, bool>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("read " + dir.string() + ": " + ec.message());
    std::error_code tec;
    // If the type cannot be read, is_directory gives false, so the entry is listed as a file.
    bool is_dir = it->is_directory(tec);
    entries.emplace_back(it->path().filename().string(), is_dir);
  }
  if (ec) return Error("read " + dir.string() + ": " + ec.message());
  // Byte order, so "B.json" sorts before "a.json"; this order decides which file wins a duplicate
  // key in LoadLocked.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (is_dir) {
      Status s = WalkSorted(root, child, out);
      // The first error stops the walk and leaves the paths gathered so far in out.
      if (!s.ok()) return s;
    } else {
      out->push_back(child);
    }
  }
  return Status::OK();
}

std::mutex g_init_mu;
std::unique_ptr<I18n> g_i18n;  // created once, kept for the life of the process
// Stored only after the translator is fully built, so a reader that sees it non-null may use it at
// once.
std::atomic<I18n*> g_i18n_ready{nullptr};  // g_i18n once created: read without g_init_mu

}  // namespace

std::string normalizeLang(std::string_view code) { return NormalizeLanguageCode(code); }

bool IsSafeLangCode(std::string_view code) {
  // "en-US" passes; "zh_cn", "../x" and anything longer than 64 characters fail.
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

I18n::I18n(std::string lang_dir, std::string default_lang)
    : lang_dir_(std::move(lang_dir)), default_lang_(normalizeLang(default_lang)) {
  // Each translator's versions are its own: a later one never repeats them.
  static std::atomic<uint64_t> instances{0};
  // The high 32 bits hold the instance number, so the first translator starts at 1<<32 and the
  // second at 2<<32, and their counters do not overlap.
  version_.store((instances.fetch_add(1) + 1) << 32, std::memory_order_release);
}

std::string I18n::DefaultLang() const {
  std::shared_lock lock(mu_);
  return default_lang_;
}

void I18n::SetDefaultLang(std::string_view code) {
  std::string c = normalizeLang(code);
  {
    std::unique_lock lock(mu_);
    default_lang_ = c;
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  (void)LoadLanguage(c);
}

bool I18n::IsLanguageSwitchAllowed() const {
  std::shared_lock lock(mu_);
  return allow_switch_;
}

void I18n::SetLanguageSwitchAllowed(bool allowed) {
  {
    std::shared_lock lock(mu_);
    // Equal values return under the shared lock without ever taking the unique one.
    if (allow_switch_ == allowed) return;
  }
  std::unique_lock lock(mu_);
  allow_switch_ = allowed;
}

Status I18n::LoadLanguage(std::string_view code) {
  std::string c = normalizeLang(code);
  {
    std::shared_lock lock(mu_);
    // Fast path; LoadLocked checks again because another thread may load the pack between the two
    // locks.
    if (packs_.count(c)) return Status::OK();
  }
  std::unique_lock lock(mu_);
  return LoadLocked(c);
}

Status I18n::LoadLocked(const std::string& code) {
  if (packs_.count(code)) return Status::OK();
  if (!IsSafeLangCode(code)) return InvalidArgument("invalid language code: " + code);
  std::string dir = lang_dir_ + "/" + code;
  if (!IsDir(dir)) {
    // A missing folder loads the default pack instead and leaves the requested code unstored, so
    // later calls try it again; when the default folder is also missing the recursion ends in
    // NotFound.
    if (code != default_lang_ && !default_lang_.empty()) return LoadLocked(default_lang_);
    return NotFoundError("language dir missing: " + dir);
  }
  std::vector<std::string> files;
  Status walked = WalkSorted(dir, "", &files);
  if (!walked.ok()) return walked;
  std::map<std::string, std::string, std::less<>> merged;
  std::map<std::string, std::string> origin;  // key -> relative file that gave it
  for (const std::string& rel : files) {
    if (!EndsWith(AsciiLower(rel), ".json") || IsExcludedPackFile(rel)) continue;
    std::string path = dir + "/" + rel;
    Result<std::string> data = ReadFile(path);
    // Any unreadable or unparsable file fails the whole pack, and nothing is stored.
    if (!data.ok()) return data.status();
    Result<internal::TextMap> map = internal::ParseTextMap(*data);
    if (!map.ok()) return Error("parse " + path + ": " + map.status().message());
    for (auto& [key, text] : *map) {
      auto seen = origin.find(key);
      // Later files in walk order override earlier ones; origin records the last file that gave
      // the key so that the next duplicate names it.
      if (seen != origin.end()) {
        Logf("[i18n] duplicate key {} in {} (also {}); later file wins", QuoteText(key), rel,
             seen->second);
        seen->second = rel;
      } else {
        origin.emplace(key, rel);
      }
      merged[key] = std::move(text);
    }
  }
  // An empty pack is an error and is not stored, so it is tried again next time.
  if (merged.empty()) return Error("empty language pack: " + code);
  Logf("[i18n] loaded {} ({} keys)", code, merged.size());
  packs_.emplace(code, std::move(merged));
  version_.fetch_add(1, std::memory_order_acq_rel);
  return Status::OK();
}

std::string I18n::Translate(std::string_view lang, std::string_view key) const {
  const std::string l = normalizeLang(lang);
  std::shared_lock lock(mu_);
  return TranslateLocked(l, key);
}

std::string I18n::TranslateLocked(const std::string& l, std::string_view key) const {
  auto lookup = [&](const std::string& code) -> const std::string* {
    auto p = packs_.find(code);
    if (p == packs_.end()) return nullptr;
    auto t = p->second.find(key);
    // An empty text counts as missing and falls through to the next language.
    if (t == p->second.end() || t->second.empty()) return nullptr;
    return &t->second;
  };
  if (const std::string* t = lookup(l)) return *t;
  // With lang "fr" and default "en", the order is fr, en, zh-cn, then the key; a language already
  // tried is skipped.
  if (l != default_lang_) {
    if (const std::string* t = lookup(default_lang_)) return *t;
  }
  if (l != "zh-cn" && default_lang_ != "zh-cn") {
    if (const std::string* t = lookup("zh-cn")) return *t;
  }
  // Callers detect a missing text by comparing the result with the key.
  return std::string(key);
}

std::string I18n::TLang(std::string_view lang, std::string_view key) {
  const std::string l = normalizeLang(lang);
  {
    std::shared_lock lock(mu_);
    if (packs_.count(l) != 0) return TranslateLocked(l, key);
  }
  (void)LoadLanguage(lang);
  return Translate(lang, key);
}

I18n& InitI18n(const std::string& lang_dir, const std::string& default_lang) {
  if (I18n* ready = g_i18n_ready.load(std::memory_order_acquire)) return *ready;
  std::lock_guard guard(g_init_mu);
  if (g_i18n == nullptr) {
    std::string dir = TrimSpace(lang_dir).empty() ? kDefaultLangDir : lang_dir;
    // Blank arguments are replaced by the default folder and the identity's default locale.
    std::string def = TrimSpace(default_lang).empty() ? GetDefaultLocale() : default_lang;
    auto t = std::make_unique<I18n>(dir, def);
    std::string code = t->DefaultLang();
    Status s = t->LoadLanguage(code);
    if (!s.ok()) Logf("[i18n] load default {}: {}", code, s.message());
    // "zh-cn" is the last fallback of TranslateLocked, so it is loaded up front; errors are
    // ignored.
    if (code != "zh-cn") (void)t->LoadLanguage("zh-cn");
    g_i18n = std::move(t);
    g_i18n_ready.store(g_i18n.get(), std::memory_order_release);
  }
  return *g_i18n;
}

I18n& GetI18n() { return InitI18n(kDefaultLangDir, GetDefaultLocale()); }

void TestResetI18n() {
  std::lock_guard guard(g_init_mu);
  // Cleared before the reset so the lock-free fast path cannot return the translator being
  // destroyed.
  g_i18n_ready.store(nullptr, std::memory_order_release);
  g_i18n.reset();
}

std::string I18nRoot() {
  std::string dir = GetI18n().LangDir();
  return TrimSpace(dir).empty() ? kDefaultLangDir : dir;
}

std::vector<std::string> ListLanguagePacks(const std::string& folder_in) {
  std::string folder = folder_in.empty() ? kDefaultLangDir : folder_in;
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be read ends the listing silently, so an unreadable folder lists no
  // packs.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> taken;
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string name(TrimSpace(raw));
    if (name.empty() || name[0] == '.') continue;
    // Only folders holding a common.json count as packs.
    if (!PathExists(folder + "/" + name + "/common.json")) continue;
    std::string code = normalizeLang(name);
    if (taken.count(code)) continue;
    std::string pick;
    // The folder named by the normal code wins when it holds a common.json; otherwise the raw
    // folder name is used, unless it is already taken.
    if (IsSafeLangCode(code) && PathExists(folder + "/" + code + "/common.json")) {
      pick = code;
    } else if (!taken.count(name)) {
      pick = name;
    } else {
      continue;
    }
    taken.insert(pick);
    // Both the pick and the normal code are recorded, so a later folder that normalises to the
    // same code is skipped.
    taken.insert(code);
    out.push_back(pick);
  }
  // Sorted again because picks may differ from the sorted folder names.
  std::sort(out.begin(), out.end());
  return out;
}

bool LanguagePackExists(const std::string& folder_in, std::string_view code) {
  std::string raw(TrimSpace(code));
  if (raw.empty()) return false;
  std::string folder = folder_in.empty() ? kDefaultLangDir : folder_in;
  std::string normal = normalizeLang(raw);
  if (!IsSafeLangCode(normal)) return false;
  // The raw name may also contain "_", so a folder named like "zh_CN" is checked as it stands
  // before the normal form is tried.
  if (IsSafeLangCode(raw) || raw.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                                 std::string::npos) {
    if (PathExists(folder + "/" + raw + "/common.json")) return true;
  }
  return normal != raw && PathExists(folder + "/" + normal + "/common.json");
}

std::string LanguagePackNativeName(std::string_view code) {
  std::string c = normalizeLang(code);
  // An unsafe code never reaches a file path and goes straight to the built-in names.
  if (IsSafeLangCode(c)) {
    Result<std::string> data = ReadFile(I18nRoot() + "/" + c + "/common.json");
    if (data.ok()) {
      Result<internal::TextMap> map = internal::ParseTextMap(*data);
      if (map.ok()) {
        auto it = map->find("lang.pack.label");
        if (it != map->end()) {
          std::string label(TrimSpace(it->second));
          if (!label.empty()) return label;
        }
      }
    }
  }
  if (c == "en") return "English";
  if (c == "zh-cn") return "简体中文";
  return c;
}

std::string LanguagePackLabel(std::string_view code) {
  return LanguagePackNativeName(code) + " (" + normalizeLang(code) + ")";
}

std::string LangPackFlagIconURL(std::string_view code) {
  std::string c = normalizeLang(code);
  if (!IsSafeLangCode(c)) return "";
  std::string dir = I18nRoot() + "/" + c;
  std::string prefix = "/language/" + c + "/";
  size_t dash = c.rfind('-');
  if (dash != std::string::npos) {
    // For "pt-br" the order is "br.svg", then "pt-br.svg", then the first .svg in the folder by
    // name.
    std::string stem = AsciiLower(TrimSpace(c.substr(dash + 1)));
    if (!stem.empty() && IsRegularFile(dir + "/" + stem + ".svg")) return prefix + stem + ".svg";
  }
  if (IsRegularFile(dir + "/" + c + ".svg")) return prefix + c + ".svg";
  std::vector<std::string> svgs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (it->is_directory(tec)) continue;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && AsciiLower(name.substr(dot)) == ".svg") svgs.push_back(name);
  }
  if (svgs.empty()) return "";
  std::sort(svgs.begin(), svgs.end());
  return prefix + svgs.front();
}

std::vector<LanguagePackInfo> ListLanguagePackInfos(const std::string& folder,
                                                    std::string_view current) {
  std::string cur = normalizeLang(current);
  std::vector<LanguagePackInfo> out;
  for (const std::string& code : ListLanguagePacks(folder)) {
    LanguagePackInfo info;
    info.Code = code;
    info.NativeName = LanguagePackNativeName(code);
    info.FlagIconURL = LangPackFlagIconURL(code);
    info.Active = normalizeLang(code) == cur;
    out.push_back(std::move(info));
  }
  return out;
}

const char* LanguageCookieName(std::string_view path) {
  // A plain prefix check, so any path starting with "/admin", such as "/admin-x", gets the admin
  // cookie.
  return StartsWith(path, "/admin") ? "tq_admin_lang" : "tq_lang";
}

std::string ResolveLanguage(const Request* req) {
  I18n& t = GetI18n();
  if (req == nullptr) return t.DefaultLang();
  // The query value wins even when switching is off; only the cookie depends on the switch flag.
  std::string q(TrimSpace(QueryFirst(*req, "lang")));
  if (!q.empty()) {
    std::string code = normalizeLang(q);
    if (LanguagePackExists(t.LangDir(), code)) {
      (void)t.LoadLanguage(code);
      return code;
    }
  }
  if (t.IsLanguageSwitchAllowed()) {
    const char* name = LanguageCookieName(req->path);
    if (std::optional<std::string> cookie = FindCookie(*req, name)) {
      std::string code = normalizeLang(*cookie);
      if (LanguagePackExists(t.LangDir(), code)) {
        (void)t.LoadLanguage(code);
        return code;
      }
    }
  }
  std::string def = t.DefaultLang();
  (void)t.LoadLanguage(def);
  return def;
}

std::string adminT(const Request& req, std::string_view key) {
  return GetI18n().TLang(ResolveLanguage(&req), key);
}

void ApplyLangQueryCookie(Response& res, const Request& req) {
  I18n& t = GetI18n();
  // The query value alone still chooses the language, but it is remembered only when switching is
  // allowed.
  if (!t.IsLanguageSwitchAllowed()) return;
  std::string q(TrimSpace(QueryFirst(req, "lang")));
  if (q.empty()) return;
  std::string code = normalizeLang(q);
  if (!LanguagePackExists(t.LangDir(), code)) return;
  SetNamedLanguageCookie(res, LanguageCookieName(req.path), code);
}

void SetNamedLanguageCookie(Response& res, std::string_view name, std::string_view code) {
  std::string n(TrimSpace(name));
  if (n.empty()) n = "tq_lang";
  std::string c = normalizeLang(code);
  // A code that fails IsSafeLangCode after normalising writes no cookie at all.
  if (!IsSafeLangCode(c)) return;
  AddHeader(res, "Set-Cookie",
            n + "=" + c + "; Path=/; Max-Age=" + std::to_string(kCookieMaxAge) + "; SameSite=Lax");
}

}  // namespace tq::render
