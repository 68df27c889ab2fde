// The translator: language packs (folders of flat JSON text maps) loaded on
// first use, translation with fallbacks (the page language, the default
// language, "zh-cn", the key), pack discovery and description, and the choice of
// a request's language by query and cookie. One translator per process; all of
// it is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/status.h"

namespace tq::render {

// The one normal form of language codes (see core/langcode.h).
std::string normalizeLang(std::string_view code);

// True when a code in normal form may name a pack folder: ASCII letters, digits
// and "-" only, not empty. Codes from requests and cookies that fail this are
// never used to build a path.
bool IsSafeLangCode(std::string_view normal_code);

class I18n {
 public:
  I18n(std::string lang_dir, std::string default_lang);
  I18n(const I18n&) = delete;
  I18n& operator=(const I18n&) = delete;

  const std::string& LangDir() const { return lang_dir_; }

  std::string DefaultLang() const;
  // Sets the default (normalised), then loads its pack (errors ignored).
  void SetDefaultLang(std::string_view code);
  bool IsLanguageSwitchAllowed() const;
  void SetLanguageSwitchAllowed(bool allowed);

  // Loads the pack of the normalised code unless it is loaded. Errors:
  // "language dir missing: PATH", "parse PATH: ...", a read error,
  // "empty language pack: CODE", "invalid language code: CODE".
  Status LoadLanguage(std::string_view code);

  // The text of `key` in `lang`, else in the default language, else in "zh-cn",
  // else the key itself. Loads nothing.
  std::string Translate(std::string_view lang, std::string_view key) const;
  std::string T(std::string_view key) const { return Translate(DefaultLang(), key); }
  // LoadLanguage (errors ignored), then Translate.
  std::string TLang(std::string_view lang, std::string_view key);

  // Changes whenever a translation could come out differently (a pack loaded,
  // the default language set): texts kept from an earlier version may differ.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  Status LoadLocked(const std::string& code);
  // Translate for the normalised code `l`. Requires: mu_ held.
  std::string TranslateLocked(const std::string& l, std::string_view key) const;

  // Constant after construction.
  const std::string lang_dir_;

  // Guarded by mu_.
  mutable std::shared_mutex mu_;
  std::string default_lang_;
  bool allow_switch_ = false;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> packs_;
  std::atomic<uint64_t> version_{0};
};

// Creates and publishes the translator on the first call (an empty folder is
// "./language", an empty default the identity's default locale), loads the
// default pack (a failure logged "[i18n] load default %s: %v") and "zh-cn".
// Later calls return the same translator and ignore their arguments.
I18n& InitI18n(const std::string& lang_dir, const std::string& default_lang);
// The published translator, created with the defaults when there is none.
I18n& GetI18n();
// Tests only: drops the published translator so that the next call creates a
// new one. References from before the call must not be used again.
void TestResetI18n();

// The translator's language folder, "./language" when blank.
std::string I18nRoot();

// Installed packs of `folder` ("./language" when empty): sub-folders holding a
// "common.json", listed once by normal code, sorted by byte order.
std::vector<std::string> ListLanguagePacks(const std::string& folder);
bool LanguagePackExists(const std::string& folder, std::string_view code);
// The pack's "lang.pack.label", else "English" / "简体中文" / the code.
std::string LanguagePackNativeName(std::string_view code);
// "Native name (code)".
std::string LanguagePackLabel(std::string_view code);
// The URL of the pack's flag image under "/language/", or "".
std::string LangPackFlagIconURL(std::string_view code);

struct LanguagePackInfo {
  std::string Code;
  std::string NativeName;
  std::string FlagIconURL;
  bool Active = false;
};
std::vector<LanguagePackInfo> ListLanguagePackInfos(const std::string& folder,
                                                    std::string_view current);

// The language of a request (may be null): the "lang" query value naming an
// installed pack; with switching allowed, the language cookie ("tq_admin_lang"
// under "/admin", else "tq_lang"); else the default. The chosen pack is loaded.
std::string ResolveLanguage(const Request* req);
// The text of `key` in the request's language (ResolveLanguage, then TLang).
std::string adminT(const Request& req, std::string_view key);

// With switching allowed, remembers a valid "lang" query value in the cookie.
void ApplyLangQueryCookie(Response& res, const Request& req);
// Writes a language cookie: Path=/, one year, SameSite=Lax, script-readable.
void SetNamedLanguageCookie(Response& res, std::string_view name, std::string_view code);

// The language cookie name of a request path: "tq_admin_lang" when the path
// begins with "/admin", else "tq_lang".
const char* LanguageCookieName(std::string_view path);

}  // namespace tq::render
