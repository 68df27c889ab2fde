// Install-wizard language bundles: "install.json" in a folder of the fixed
// "./language" folder, the wizard's language by query and the cookie
// "tq_install_lang", and cached bundle loading. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/status.h"

namespace tq::render {

using InstallBundle = std::map<std::string, std::string, std::less<>>;

// The bundle folder of a code (lower-cased, trimmed): zh/zh-cn/zh_cn/zh-hans
// give "zh-cn", en-gb/en-us/en_us give "en", others stay as they are. A folder
// that is not made of ASCII letters, digits, "-" and "_" holds no bundle.
std::string InstallLangFolder(std::string_view code);

// True when "./language/<folder>/install.json" exists (and the folder is safe).
bool InstallBundleExists(std::string_view folder);

// The folders under "./language" holding a bundle, sorted.
std::vector<std::string> ListInstallLanguages();

// The wizard's language: the "lang" query value, the cookie, the identity's
// default locale, the first bundle, "zh-cn" - the first holding a bundle.
std::string ResolveInstallLang(const Request* req);

// Writes "tq_install_lang" when the code's folder holds a bundle.
void SetInstallLangCookie(Response* res, std::string_view code);

// The bundle of the code, or of the first available folder. Parsed bundles are
// cached for the life of the process; a damaged one is never cached.
Result<std::shared_ptr<const InstallBundle>> LoadInstallBundle(std::string_view code);

// The trimmed text of `key`, else `fallback` (no bundle, no key, blank text).
std::string InstallTr(std::string_view code, std::string_view key, std::string_view fallback);

}  // namespace tq::render
