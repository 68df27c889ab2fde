/*
 * Handles the one-time installation request. It reads the administrator fields from a JSON body, a
 * form or the query. It hashes the password through the registered hasher before anything is
 * written, then builds the configuration from the defaults and any existing "config.json". Next it
 * saves the configuration and site settings, opens the database, applies the schema and inserts
 * the administrator row. Only then does it write the install lock and stamp the migrations. The
 * hasher sits behind a shared mutex set by SetInstallPasswordHasher, and a second mutex runs
 * install requests one at a time.
 */
#include "setup/install_action.h"

#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "core/config.h"
#include "core/database.h"
#include "core/envelope.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/migrations.h"
#include "core/multipart.h"
#include "core/product.h"
#include "core/request_origin.h"
#include "core/router.h"
#include "core/site_settings.h"
#include "core/strutil.h"
#include "core/urlutil.h"
#include "render/i18n.h"
#include "render/templates.h"
#include "setup/install_api.h"
#include "setup/install_lock.h"

namespace tq::setup {

namespace {

// SetInstallPasswordHasher takes this exclusively. The handler copies the hasher under a shared
// lock and calls the copy outside it.
std::shared_mutex g_hasher_mu;
PasswordHasher g_hasher;
// Install requests run one at a time, so two at once cannot both pass the
// lock test and install twice.
std::mutex g_install_mu;

// A blank value counts as stock, so a blank name or logo is replaced as well. Surrounding spaces
// are ignored.
bool IsStockName(std::string_view s) {
  static const char* const kStock[] = {"", "Tolvanic", "Quenlyx", "澄衡手册系统",
                                       "澄衡手册系统(Quenlyx)", "澄衡手册系统(quenlyx)"};
  std::string_view t = TrimSpace(s);
  for (const char* k : kStock) {
    if (t == k) return true;
  }
  return false;
}

void Fail(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

// A form value from the body (URL-encoded or multipart), then the query.
std::string FormValue(const Request& req, const std::string& key, bool body_only) {
  // The body is read by Content-Type prefix. An empty URL-encoded value counts as absent, but an
  // empty multipart part is returned as it is. A multipart parse failure falls through to the
  // query.
  std::string type = AsciiLower(HeaderValue(req, "Content-Type"));
  if (StartsWith(type, "application/x-www-form-urlencoded")) {
    QueryValues body = ParseQuery(req.body);
    auto it = body.find(key);
    if (it != body.end() && !it->second.empty()) return it->second.front();
  } else if (StartsWith(type, "multipart/form-data")) {
    Result<std::vector<MultipartPart>> parts = ParseMultipartForm(req);
    if (parts.ok()) {
      for (const MultipartPart& part : *parts) {
        if (part.name == key) return part.content;
      }
    }
  }
  // body_only keeps a password from ever being read from the URL.
  if (body_only) return "";
  return QueryFirst(req, key);
}

std::string InstallMessageLang(const Request& req) {
  // Order: the "lang" query value, then the tq_lang cookie, then the tq_install_lang cookie, then
  // the default locale.
  std::string v(TrimSpace(QueryFirst(req, "lang")));
  if (!v.empty()) return v;
  v = std::string(TrimSpace(CookieValue(req, "tq_lang")));
  if (!v.empty()) return v;
  v = std::string(TrimSpace(CookieValue(req, "tq_install_lang")));
  if (!v.empty()) return v;
  return GetDefaultLocale();
}

}  // namespace

void SetInstallPasswordHasher(PasswordHasher hasher) {
  std::unique_lock lock(g_hasher_mu);
  g_hasher = std::move(hasher);
}

InstallAdminFields readInstallAdminFields(const Request& req) {
  InstallAdminFields f;
  // A JSON body that fails to parse or is not an object falls through to form reading. In JSON the
  // admin_ keys win over the plain ones and non-string values read as empty. In a form the plain
  // keys win, and email is read only from admin_email. Passwords are never trimmed.
  if (Contains(AsciiLower(HeaderValue(req, "Content-Type")), "application/json")) {
    Result<Json> body = ParseJSON(req.body);
    if (body.ok() && body->is_object()) {
      auto str = [&](const char* key) -> std::string {
        auto it = body->find(key);
        return it != body->end() && it->is_string() ? it->get<std::string>() : "";
      };
      f.username = std::string(TrimSpace(str("admin_username")));
      if (f.username.empty()) f.username = std::string(TrimSpace(str("username")));
      f.password = str("admin_password");
      if (f.password.empty()) f.password = str("password");
      f.email = std::string(TrimSpace(str("admin_email")));
      if (f.email.empty()) f.email = std::string(TrimSpace(str("email")));
      f.site_name = std::string(TrimSpace(str("site_name")));
      f.site_url = std::string(TrimSpace(str("site_url")));
      return f;
    }
  }
  f.username = std::string(TrimSpace(FormValue(req, "username", false)));
  if (f.username.empty()) f.username = std::string(TrimSpace(FormValue(req, "admin_username", false)));
  f.password = FormValue(req, "password", true);
  if (f.password.empty()) f.password = FormValue(req, "admin_password", true);
  f.email = std::string(TrimSpace(FormValue(req, "admin_email", false)));
  f.site_name = std::string(TrimSpace(FormValue(req, "site_name", false)));
  f.site_url = std::string(TrimSpace(FormValue(req, "site_url", false)));
  return f;
}

std::string NormalizeInstallSiteURL(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  std::optional<URLParts> u = ParseAbsoluteURL(t);
  if (!u) return "";
  std::string scheme = AsciiLower(TrimSpace(u->scheme));
  if (scheme != "http" && scheme != "https") return "";
  std::string host = u->host;
  size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return "";
  return scheme + "://" + host + TrimRightChar(u->path, '/') + "/";
}

std::string ResolveInstallSiteURL(const Request& req, std::string_view field, bool trust_forwarded) {
  std::string s = NormalizeInstallSiteURL(field);
  if (!s.empty()) return s;
  // The headers name the site only through plain hosts.
  auto from_header = [](std::string_view url) -> std::string {
    std::optional<URLParts> u = ParseAbsoluteURL(url);
    if (!u || !IsPlainHost(u->host)) return "";
    return NormalizeInstallSiteURL(u->scheme + "://" + u->host + "/");
  };
  std::string origin(TrimSpace(HeaderValue(req, "Origin")));
  if (!origin.empty()) {
    s = from_header(origin);
    if (!s.empty()) return s;
  }
  s = from_header(TrimSpace(HeaderValue(req, "Referer")));
  if (!s.empty()) return s;
  std::string scheme = "http";
  std::string host;
  // The forwarded headers count only when trusted. From X-Forwarded-Host only the first entry is
  // used, e.g. "a.example, b.example" gives a.example, and a non-plain host falls back to Host.
  if (trust_forwarded) {
    if (EqualFoldAscii(TrimSpace(HeaderValue(req, "X-Forwarded-Proto")), "https")) scheme = "https";
    std::string fwd(TrimSpace(HeaderValue(req, "X-Forwarded-Host")));
    if (!fwd.empty()) host = std::string(TrimSpace(Split(fwd, ',').front()));
    if (!IsPlainHost(host)) host.clear();
  }
  if (host.empty()) host = std::string(TrimSpace(HeaderValue(req, "Host")));
  if (!IsPlainHost(host)) return "";
  return NormalizeInstallSiteURL(scheme + "://" + host + "/");
}

std::string installAdminUsernameWriteFailMsg(std::string_view username) {
  std::string u(TrimSpace(username));
  if (u.empty()) u = "(install username)";
  render::I18n& tr = render::GetI18n();
  auto fill = [&](std::string text) {
    // Advancing by the username's length keeps a name that itself contains "{u}" from being
    // expanded again.
    for (size_t pos = 0; (pos = text.find("{u}", pos)) != std::string::npos; pos += u.size()) {
      text.replace(pos, 3, u);
    }
    return text;
  };
  std::string zh = fill(tr.TLang("zh-cn", "install.admin_username_write_fail"));
  std::string en = fill(tr.TLang("en", "install.admin_username_write_fail"));
  // Identical texts are shown once; otherwise the Chinese text comes first, then the English.
  return zh == en ? zh : zh + " " + en;
}

void HandleInstallAPI(const Request& req, Response& res) {
  if (req.method != "POST") return Fail(res, 405, "POST only");
  std::lock_guard serial(g_install_mu);
  // Tested under g_install_mu, so two requests cannot both see no lock.
  if (InstallLockPresent()) return Fail(res, 400, "already installed");
  InstallAdminFields f = readInstallAdminFields(req);
  if (f.username.empty() || f.password.empty()) {
    return Fail(res, 400, "username and password required");
  }
  if (!f.email.empty() && f.email.find('@') == std::string::npos) {
    return Fail(res, 400, "invalid email");
  }
  // The length is counted in bytes, not characters.
  if (f.password.size() < 6) return Fail(res, 400, "password must be at least 6 characters");
  // The password policy refuses before anything is written: a refused
  // password must not leave a half-installed site behind.
  PasswordHasher hasher;
  {
    std::shared_lock lock(g_hasher_mu);
    hasher = g_hasher;
  }
  if (!hasher) return Fail(res, 500, "password hashing unavailable");
  Result<std::string> hash = hasher(f.password);
  if (!hash.ok()) {
    // A password the policy refuses answers 400; any other hashing failure answers 500.
    const bool refused = hash.status().code() == Code::kInvalidArgument;
    return Fail(res, refused ? 400 : 500, hash.status().message());
  }

  Config cfg = DefaultConfig();
  if (Result<std::string> raw = ReadFile("config.json"); raw.ok() && !TrimSpace(*raw).empty()) {
    if (Result<Json> parsed = ParseJSON(*raw); parsed.ok() && parsed->is_object()) {
      JsonReader r(&*parsed, "");
      FromJSON(r, &cfg);  // a decoding error is not reported
    }
  }
  // A name from the form wins. Otherwise a stock name is replaced by the logo text, while a name
  // already set in "config.json" is kept.
  if (!f.site_name.empty()) {
    cfg.App.Name = f.site_name;
  } else if (IsStockName(cfg.App.Name)) {
    cfg.App.Name = GetSiteLogoText();
  }
  if (IsStockName(cfg.App.Logo)) {
    cfg.App.Logo = GetSiteLogoText();
    cfg.App.LogoType = "text";
  }
  cfg.Admin.Username = f.username;
  Logf("[install] admin.username={}", f.username);
  if (!f.email.empty()) cfg.Admin.Email = f.email;
  // An empty result keeps the SiteURL already in the configuration.
  std::string site_url =
      NormalizeInstallSiteURL(ResolveInstallSiteURL(req, f.site_url, cfg.App.TrustForwardedHost));
  if (!site_url.empty()) {
    cfg.Admin.SiteURL = site_url;
    Logf("[install] site_url={}", site_url);
  }
  cfg.Language.Default = GetDefaultLocale();
  cfg.Language.Path = "./language";
  cfg.Document.Root = NormalizeDocumentRoot(cfg.Document.Root);
  EnsureRuntimeDefaults(&cfg);
  // Loaded before the messages below are translated, so the restart message uses the language
  // folder set above.
  render::InitI18n(cfg.Language.Path, cfg.Language.Default);
  Result<std::string> secret = NewTokenSecret();
  if (!secret.ok()) return Fail(res, 500, secret.status().message());
  cfg.Token.Secret = *secret;
  (void)MakeDirs("./data", 0755);
  (void)MakeDirs("./cache", 0755);
  (void)MakeDirs(NormalizeDocumentRoot(cfg.Document.Root), 0755);

  Status saved = SaveConfig(&cfg);
  if (!saved.ok()) return Fail(res, 500, installAdminUsernameWriteFailMsg(f.username) + " " + saved.message());
  Status site = SaveSiteSettings(&cfg);
  if (!site.ok()) return Fail(res, 500, "save site settings: " + site.message());
  // Reloaded from the file just written before the database is opened.
  Result<std::shared_ptr<const Config>> loaded = LoadConfig("config.json");
  if (!loaded.ok()) return Fail(res, 500, loaded.status().message());
  Status opened = InitDB(cfg);
  if (!opened.ok()) return Fail(res, 500, opened.message());
  std::shared_ptr<Database> db = GetDB();
  if (db == nullptr) return Fail(res, 500, "database unavailable");
  Status schema = applySchema(db.get());
  if (!schema.ok()) return Fail(res, 500, "schema: " + schema.message());

  const int64_t now = static_cast<int64_t>(time(nullptr));
  Result<int64_t> inserted = db->InsertPrepared(
      "INSERT INTO " + db->Prefix() +
          "admins (username, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?)",
      {f.username, *hash, now, now});
  if (!inserted.ok()) return Fail(res, 500, "create admin: " + inserted.status().message());

  // The configured template folder; a failed reload keeps the current set.
  std::string tpl = cfg.Template.Path.empty() ? "./template/default" : cfg.Template.Path;
  render::InitTemplates(tpl);
  // Written only after the administrator row exists, so any earlier failure leaves no lock and the
  // install can be tried again.
  Status lock = WriteFileAtomic(kInstallLockPath, installLockBody(), 0644);
  if (!lock.ok()) return Fail(res, 500, lock.message());
  // A failed stamp is only logged; the install still succeeds.
  Status stamped = StampAllSchemaMigrations();
  if (!stamped.ok()) Logf("[install] stamp schema migrations: {}", stamped.message());

  bool restart = ScheduleInstallSelfRestart();
  Logf("installed: admin={} product={} edition={} auto_restart={}", f.username, GetProductName(),
       kVariantName, restart);
  std::string message = "install ok";
  // Only a scheduled restart changes the message from "install ok" to the translated text.
  if (restart) message = render::GetI18n().TLang(InstallMessageLang(req), "install.finish_ok_restart");
  auto [label, name] = installDatabaseLabel(cfg);
  Json data = SortedObject({{"username", f.username},
                            {"email", f.email},
                            {"database_type", label},
                            {"database_name", name},
                            {"site_url", cfg.Admin.SiteURL},
                            {"redirect", "/admin"},
                            {"auto_restart", restart}});
  writeJSON(res, 200, SuccessResponse{true, std::move(data), message});
}

}  // namespace tq::setup
