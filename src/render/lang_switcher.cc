/*
 * Builds the page's language switcher. For each installed pack it creates an option whose link
 * reloads the current path with "lang" replaced. One-off status parameters are dropped from the
 * query so they do not repeat after switching. The switcher appears only when switching is enabled
 * and at least two options exist.
 */
#include "render/lang_switcher.h"

#include "core/config.h"
#include "core/urlutil.h"
#include "render/i18n.h"

namespace tq::render {

namespace {

// Names of one-shot query parameters that are not carried over into switch links.
bool IsDroppedKey(const std::string& key) {
  static const char* const kKeys[] = {"ok", "err", "n", "skip", "id", "login", "flash"};
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

std::string buildLangSwitchURL(const Request* req, std::string_view code) {
  if (req == nullptr || req->target.empty()) return "/?lang=" + std::string(code);
  QueryValues values;
  // Example: for "/docs?id=3&q=x&lang=en" and code "fr", the query keeps only q, and lang is set
  // to ["fr"].
  for (auto& [key, list] : RequestQuery(*req)) {
    if (!IsDroppedKey(key)) values.emplace(key, std::move(list));
  }
  values["lang"] = {std::string(code)};
  return PathEscape(req->path) + "?" + EncodeQuery(values);
}

void AttachLangSwitcher(const Request* req, TemplateData* d) {
  if (d == nullptr) return;
  // Cleared first so that every early return leaves the switcher hidden.
  d->LangSwitcherShow = false;
  I18n& t = GetI18n();
  // Config is read only while the flag is false; once it is set to true, this branch stops
  // consulting config.
  if (!t.IsLanguageSwitchAllowed()) {
    std::shared_ptr<const Config> cfg = GetConfig();
    t.SetLanguageSwitchAllowed(cfg != nullptr && cfg->Language.EnableSwitch);
  }
  if (!t.IsLanguageSwitchAllowed()) return;
  d->LangSwitcherCookieName = req != nullptr ? LanguageCookieName(req->path) : "tq_lang";
  std::vector<std::string> packs = ListLanguagePacks(I18nRoot());
  if (packs.size() < 2) return;
  std::string current = normalizeLang(d->Lang);
  std::vector<LangSwitcherOption> options;
  for (const std::string& raw : packs) {
    std::string code = normalizeLang(raw);
    LangSwitcherOption o;
    o.Folder = code;
    o.Label = LanguagePackNativeName(code);
    o.FlagIconURL = LangPackFlagIconURL(code);
    o.URL = buildLangSwitchURL(req, code);
    o.Active = code == current;
    options.push_back(std::move(o));
  }
  if (options.size() < 2) return;
  d->LangSwitcherShow = true;
  d->LangSwitcherCurrent = current;
  d->LangSwitcherCurrentLabel = LanguagePackNativeName(current);
  d->LangSwitcherCurrentFlagIconURL = LangPackFlagIconURL(current);
  d->LangSwitcherOptions = std::move(options);
}

}  // namespace tq::render
