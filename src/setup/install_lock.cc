/*
 * Maintains the install lock file and the notice shown when the lock exists but this process holds
 * no database handle. At start-up TryMigrateInstallLock writes the lock for a deployment whose
 * admins table already holds a row, so that deployment is not sent back through the wizard. Later,
 * NeedsPostInstallRestart checks the published database handle and the lock, and
 * ServeInstallRestartRequired renders a translated 503 page asking for a restart.
 */
#include "setup/install_lock.h"

#include "core/config.h"
#include "core/database.h"
#include "core/fsutil.h"
#include "core/langcode.h"
#include "render/i18n.h"
#include "render/install_lang.h"
#include "core/log.h"
#include "core/product.h"
#include "core/router.h"
#include "core/strutil.h"

namespace tq::setup {
namespace {

// Escapes & < > and the double quote, in that order; the apostrophe stays.
std::string EscapeNotice(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Tries the wizard's own cookie, then the site's lang cookie, then the default locale, each mapped
// to a folder; a value that maps to nothing is skipped, and "en" is the last resort.
std::string resolveRestartPromptLang(const Request& req) {
  std::string f = render::InstallLangFolder(CookieValue(req, "tq_install_lang"));
  if (!f.empty()) return f;
  f = render::InstallLangFolder(CookieValue(req, "lang"));
  if (!f.empty()) return f;
  std::string def = render::InstallLangFolder(GetDefaultLocale());
  return def.empty() ? "en" : def;
}

}  // namespace

std::string installLockBody() {
  return GetProductName() + " (" + BuildProductID() + ") installed!\n";
}

void TryMigrateInstallLock() {
  // If the lock is already present or config.json is missing, this returns without opening
  // anything.
  if (InstallLockPresent() || !PathExists("config.json")) return;
  if (!LoadConfig("config.json").ok()) return;
  auto cfg = GetConfig();
  if (cfg == nullptr || !InitDB(*cfg).ok()) return;
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return;
  // The table name carries the configured prefix; any query error, such as a missing table, counts
  // as not installed.
  Result<DBValue> count = db->GetOnePrepared("SELECT COUNT(*) FROM " + db->Prefix() + "admins");
  if (!count.ok() || ToInt64(*count) < 1) return;
  (void)MakeDirs("./cache", 0755);
  Status written = WriteFileAtomic(kInstallLockPath, installLockBody(), 0644);
  if (written.ok()) {
    LogLine("[install] existing deployment detected — wrote cache/install.lock");
  } else {
    Logf("[install] auto-create install.lock failed: {}", written.message());
  }
}

// The lock file is tested only when no database handle is held.
bool NeedsPostInstallRestart() { return GetDB() == nullptr && InstallLockPresent(); }

void ServeInstallRestartRequired(const Request& req, Response& res) {
  std::string folder = resolveRestartPromptLang(req);
  // A key that no pack holds shows as itself.
  std::string lang = render::InstallLangFolder(folder);
  render::I18n& tr = render::GetI18n();
  std::string title = tr.TLang(lang, "install.restart_title");
  std::string body = tr.TLang(lang, "install.restart_body");
  std::string button = tr.TLang(lang, "install.restart_btn");
  std::string body_html = EscapeNotice(body);
  // Runs after escaping; pos skips the four characters of "<br>" so the search resumes after them,
  // turning "a\nb" into "a<br>b".
  for (size_t pos = 0; (pos = body_html.find('\n', pos)) != std::string::npos;) {
    body_html.replace(pos, 1, "<br>");
    pos += 4;
  }
  // Every translated text and the lang attribute are escaped; only the body carries markup, the
  // <br> tags added after escaping.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"" + EscapeNotice(HTMLLangAttr(folder)) +
      "\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + EscapeNotice(title) + "</title>\n<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f4f6fb;color:#1a1a2e;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,"
      "\"Helvetica Neue\",Arial,sans-serif;padding:1rem;box-sizing:border-box}\n"
      ".card{max-width:32rem;width:100%;background:#fff;border:1px solid #e2e8f0;"
      "border-radius:12px;box-shadow:0 10px 30px rgba(15,23,42,.08);padding:2rem;"
      "box-sizing:border-box}\n"
      "h1{font-size:1.35rem;margin:0 0 .75rem}\n"
      "p{line-height:1.55;color:#334155;margin:0 0 1.5rem}\n"
      "button{background:#002FA7;color:#fff;border:0;border-radius:8px;padding:.6rem 1.2rem;"
      "font-size:1rem;cursor:pointer}\nbutton:hover{background:#00248a}\n"
      "</style>\n</head>\n<body>\n<main class=\"card\">\n<h1>" + EscapeNotice(title) +
      "</h1>\n<p>" + body_html + "</p>\n<button type=\"button\" onclick=\"location.reload()\">" +
      EscapeNotice(button) + "</button>\n</main>\n</body>\n</html>\n";
  // no-store keeps the 503 page out of caches, so the reload button fetches a fresh answer once
  // the service is back.
  SetHeader(res, "Cache-Control", "no-store");
  res.status = 503;
  SetBody(res, std::move(page), "text/html; charset=utf-8");
}

}  // namespace tq::setup
