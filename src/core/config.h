// The configuration record of the process: its sections and defaults, the
// reading and writing of "config.json", and the one published record behind a
// read-write lock (each thread keeps the record it last read until the next
// publish, so that reads do not contend). GetConfig, ConfigFilePath, ResolveUnderConfigDir and the pure
// functions (defaults, normalisers, JSON codecs) are safe from any thread; the
// load and save operations may run from any thread and publish atomically.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/status.h"

namespace tq {

// A default-constructed record holds zero values (empty, 0, false, absent);
// DefaultConfig gives the built-in defaults. Fields carry their JSON key.

struct ServerConfig {
  std::string Host;        // host
  int64_t Port = 0;        // port
  int64_t MaxRequestSize = 0;  // max_request_size: the listener refuses larger bodies (413)
  bool operator==(const ServerConfig&) const = default;
};

struct SQLiteDBConfig {
  std::string Database;      // database
  int64_t MaxOpenConns = 0;  // max_open_conns
  int64_t MaxIdleConns = 0;  // max_idle_conns
  bool operator==(const SQLiteDBConfig&) const = default;
};

struct MySQLDBConfig {
  std::string Host;          // host
  std::string Port;          // port (text)
  std::string User;          // user
  std::string Password;      // password
  std::string Database;      // database
  std::string Charset;       // charset
  std::string Collation;     // collation, left out when empty
  int64_t MaxOpenConns = 0;  // max_open_conns
  int64_t MaxIdleConns = 0;  // max_idle_conns
  bool operator==(const MySQLDBConfig&) const = default;
};

struct DatabaseConfig {
  std::string Type;        // type: "mysql" or "sqlite3" once normalised
  std::string Prefix;      // prefix: ASCII letters, digits and "_"
  SQLiteDBConfig SQLite3;  // sqlite3
  MySQLDBConfig MySQL;     // mysql
  // Flat keys of older files: read, folded into the sub-sections by
  // NormalizeDatabaseConfig, then cleared; each is left out when empty or 0.
  std::string Host, Port, User, Password, Database, Charset, Collation;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;

  // "mysql" when Type, trimmed and lower-cased, is "mysql"; else "sqlite3".
  std::string ActiveDatabaseType() const;
  // The trimmed SQLite3.Database, or "./data/tolvanic.db" when blank.
  std::string SQLitePath() const;
  // True when MySQL.User and MySQL.Database are both non-blank.
  bool MySQLConfigured() const;
  bool operator==(const DatabaseConfig&) const = default;
};

struct TokenConfig {
  std::string Secret;  // secret: signing key of admin session tokens
  int64_t Expire = 0;  // expire, seconds
  bool operator==(const TokenConfig&) const = default;
};

struct AppConfig {
  std::string Name;              // name
  std::string LogoType;          // logo_type
  std::string Logo;              // logo
  std::string LogoIcon;          // logo_icon
  std::string LogoIconColor;     // logo_icon_color
  std::string LogoIconShape;     // logo_icon_shape
  int64_t LogoIconSize = 0;      // logo_icon_size
  int64_t LogoFontSize = 0;      // logo_font_size
  std::string LogoTextColor;     // logo_text_color
  std::string FaviconURL;        // favicon_url, left out when empty
  int64_t FaviconRevision = 0;   // favicon_revision, left out when 0
  std::string Keywords;          // keywords, left out when empty
  std::string Description;       // description
  std::string CustomMetaHTML;    // custom_meta_html, left out when empty
  std::string CustomFooterHTML;  // custom_footer_html, left out when empty
  bool Debug = false;            // debug
  bool TrustForwardedHost = false;            // trust_forwarded_host, left out when false
  std::optional<bool> FooterShowDevVersion;  // footer_show_dev_version, left out when absent

  // FooterShowDevVersion, true when absent.
  bool IsFooterShowDevVersion() const { return FooterShowDevVersion.value_or(true); }
  bool operator==(const AppConfig&) const = default;
};

struct AdminConfig {
  std::string Username;  // username
  std::string Email;     // email, left out when empty
  std::string SiteURL;   // site_url, left out when empty
  bool operator==(const AdminConfig&) const = default;
};

struct DocumentConfig {
  std::string Root;                            // root
  int64_t MaxDepth = 0;                        // max_depth
  std::vector<std::string> AllowedExtensions;  // allowed_extensions
  std::vector<std::string> BlockedExtensions;  // blocked_extensions
  int64_t MaxFileSize = 0;                     // max_file_size, bytes
  std::vector<std::string> AllowedMediaExt;    // allowed_media_extensions
  bool operator==(const DocumentConfig&) const = default;
};

struct TemplateConfig {
  std::string Path;  // path
  bool operator==(const TemplateConfig&) const = default;
};

struct LanguageConfig {
  std::string Default;        // default
  std::string Path;           // path
  bool EnableSwitch = false;  // enable_switch
  bool operator==(const LanguageConfig&) const = default;
};

// Display override of one top-level directory.
struct NavDirectory {
  std::string Alias;            // alias
  std::string Icon;             // icon
  std::string IconColor;        // icon_color, left out when empty
  int64_t Order = 0;            // order
  std::optional<bool> Visible;  // visible, written as null when absent (shown)
  bool operator==(const NavDirectory&) const = default;
};

struct TopNavChild {
  std::string Text;      // text
  std::string URL;       // url
  int64_t Order = 0;     // order
  bool Visible = false;  // visible
  std::string Target;    // target
  bool operator==(const TopNavChild&) const = default;
};

struct TopNavLink {
  std::string Text;                   // text
  std::string URL;                    // url
  std::string Icon;                   // icon, left out when empty
  int64_t Order = 0;                  // order
  bool Visible = false;               // visible
  std::string Target;                 // target
  std::vector<TopNavChild> Children;  // children, left out when empty
  bool operator==(const TopNavLink&) const = default;
};

struct TopNavConfig {
  std::vector<TopNavLink> Links;  // links
  bool operator==(const TopNavConfig&) const = default;
};

struct NavConfig {
  std::string DefaultDirectory;                     // default_directory
  std::map<std::string, NavDirectory> Directories;  // directories, by slug
  TopNavConfig TopNav;                              // top_nav
  bool operator==(const NavConfig&) const = default;
};

struct ShareConfig {
  std::optional<bool> BarEnabled;         // bar_enabled, left out when absent
  std::map<std::string, bool> Platforms;  // platforms, left out when empty
  bool operator==(const ShareConfig&) const = default;
};

struct ReindexScheduleConfig {
  bool Enabled = false;  // enabled
  std::string Time;      // time, "HH:MM" local time
  bool operator==(const ReindexScheduleConfig&) const = default;
};

struct IPGeoConfig {
  std::string V4XDBPath;  // v4_xdb_path
  std::string V6XDBPath;  // v6_xdb_path
  bool operator==(const IPGeoConfig&) const = default;
};

// Administrator sign-in through an OAuth2 provider; set up by hand, only read.
struct OAuth2Config {
  bool Enabled = false;       // enabled
  std::string Mode;           // mode, left out when empty
  std::string Provider;       // provider, left out when empty
  std::string ClientID;       // client_id
  std::string ClientSecret;   // client_secret
  std::string AuthorizeURL;   // authorize_url
  std::string TokenURL;       // token_url
  std::string UserinfoURL;    // userinfo_url
  std::string RedirectURI;    // redirect_uri
  std::string Scopes;         // scopes, left out when empty
  std::string LogoutURL;      // logout_url, left out when empty
  bool DisableLocalLogin = false;                // disable_local_login, left out when false
  bool CookieSecure = false;                     // cookie_secure, left out when false
  std::vector<std::string> AdminAllowEmails;     // admin_allow_emails, left out when empty
  std::vector<std::string> AdminAllowSubjects;   // admin_allow_subjects, left out when empty
  std::map<std::string, std::string> AdminAllowMap;  // admin_allow_map, left out when empty
  bool operator==(const OAuth2Config&) const = default;
};

struct Config {
  ServerConfig Server;                    // server
  DatabaseConfig Database;                // database
  TokenConfig Token;                      // token
  AppConfig App;                          // app
  AdminConfig Admin;                      // admin
  DocumentConfig Document;                // document
  TemplateConfig Template;                // template
  LanguageConfig Language;                // language
  NavConfig Nav;                          // nav
  ShareConfig Share;                      // share
  ReindexScheduleConfig ReindexSchedule;  // reindex_schedule
  IPGeoConfig IPGeo;                      // ipgeo
  std::optional<OAuth2Config> OAuth2;     // oauth2, absent unless the file has it
  bool operator==(const Config&) const = default;
};

// ---- Defaults and normalisers (pure) ----

// A new record with the built-in defaults (no token secret, no oauth2).
Config DefaultConfig();

// A deep copy of the record; the copy shares nothing with it.
Config CloneConfig(const Config& cfg);

// A safe relative document root: the trimmed text without leading "./" pairs
// and outer slashes; "docbase" for an empty, absolute, drive-letter, "." text
// or one with an empty or ".." segment.
std::string NormalizeDocumentRoot(std::string_view root);

// Fills every database default in place, folding the flat keys of older files
// into the sub-sections (they win over the defaults), then clears them.
// Idempotent. A null section is left alone.
void NormalizeDatabaseConfig(DatabaseConfig* db);

// Fills blank IP-geolocation paths with the defaults; true when it filled one.
// A null record gives false.
bool EnsureIPGeoDefaults(Config* cfg);

// "tq_" followed by 48 lower-case hex digits of 24 secure random bytes.
// Failure: "generate token secret: <cause>".
Result<std::string> NewTokenSecret();

// ---- The published record ----

// Reads `path` ("config.json" when empty; remembered as ConfigFilePath even
// when reading fails) over the defaults, normalises it, merges the site part
// (EnsureSiteSettings), publishes it and, when the file lacked IP-geolocation
// paths or a token secret, writes it back (a failed write-back is only
// logged). Returns the published record. Failures, nothing published:
// "read config: <cause>", "parse config: <path>: <cause>" (invalid JSON or a
// value of the wrong type), "site settings: <cause>".
Result<std::shared_ptr<const Config>> LoadConfig(const std::string& path);

// The published record, or null before the first publish. Never changes
// under the caller: to change settings, edit CloneConfig(*GetConfig()) and save it.
std::shared_ptr<const Config> GetConfig();

// Replaces the published record (a null record is ignored). Holds the write
// lock only for the pointer swap. Used by the save operations.
void PublishConfig(std::shared_ptr<const Config> cfg);

// The path given to the last LoadConfig ("config.json" when it was empty);
// empty before any LoadConfig.
std::string ConfigFilePath();

// Normalises `cfg` in place (database, document root, IP-geolocation paths, a
// blank token secret gets a fresh one), writes "config.json" at ConfigFilePath
// from its deployment sections (mode 0600, temporary file and rename, folder
// not created) and publishes a copy. Failures, nothing written or published:
// "nil config"; "invalid database prefix: only ASCII letters, digits and
// underscore are allowed"; the write error unchanged. Whole saves are
// serialised, so the file and the published record come from the same save.
Status SaveConfig(Config* cfg);

// `path` (trimmed) joined below the folder of the absolute ConfigFilePath and
// cleaned; a leading "/" is joined below that folder too. Blank gives "";
// when the working directory is unknown the trimmed path is returned.
std::string ResolveUnderConfigDir(std::string_view path);

// True when the file at `path` (ConfigFilePath when blank) has an `ipgeo`
// object naming both paths non-blank; false when it cannot be read or decoded.
bool diskIPGeoPathsComplete(const std::string& path);

// With a published record: when its IP-geolocation paths are blank or the
// file lacks them, saves a copy with the defaults filled (SaveConfig) and logs
// the outcome. Without a published record nothing happens.
void PersistIPGeoDefaultsIfNeeded();

// ---- JSON codecs (config_json.cc) ----
// Encoders give the fields in declaration order, maps with sorted keys, and
// leave out the fields marked "left out". Decoders merge the object of a
// JsonReader into the record: present keys replace, missing keys keep, lists
// replace whole, objects merge into maps, unknown keys are ignored, and the
// first value of a wrong type is recorded in the reader's status.

Json ToJSON(const ServerConfig& v);
Json ToJSON(const SQLiteDBConfig& v);
Json ToJSON(const MySQLDBConfig& v);
Json ToJSON(const DatabaseConfig& v);
Json ToJSON(const TokenConfig& v);
Json ToJSON(const AppConfig& v);
Json ToJSON(const AdminConfig& v);
Json ToJSON(const DocumentConfig& v);
Json ToJSON(const TemplateConfig& v);
Json ToJSON(const LanguageConfig& v);
Json ToJSON(const NavDirectory& v);
Json ToJSON(const TopNavChild& v);
Json ToJSON(const TopNavLink& v);
Json ToJSON(const TopNavConfig& v);
Json ToJSON(const NavConfig& v);  // directories always an object, {} when empty
Json ToJSON(const ShareConfig& v);
Json ToJSON(const ReindexScheduleConfig& v);
Json ToJSON(const IPGeoConfig& v);
Json ToJSON(const OAuth2Config& v);
Json ToJSON(const Config& v);  // every section; oauth2 left out when absent

// The content of "config.json": server, database, token, admin, document with
// its root alone, ipgeo, and oauth2 when the record has one.
Json DeploymentConfigJSON(const Config& cfg);

void FromJSON(JsonReader& r, ServerConfig* out);
void FromJSON(JsonReader& r, SQLiteDBConfig* out);
void FromJSON(JsonReader& r, MySQLDBConfig* out);
void FromJSON(JsonReader& r, DatabaseConfig* out);
void FromJSON(JsonReader& r, TokenConfig* out);
void FromJSON(JsonReader& r, AppConfig* out);
void FromJSON(JsonReader& r, AdminConfig* out);
void FromJSON(JsonReader& r, DocumentConfig* out);
void FromJSON(JsonReader& r, TemplateConfig* out);
void FromJSON(JsonReader& r, LanguageConfig* out);
void FromJSON(JsonReader& r, NavDirectory* out);
void FromJSON(JsonReader& r, TopNavChild* out);
void FromJSON(JsonReader& r, TopNavLink* out);
void FromJSON(JsonReader& r, TopNavConfig* out);
void FromJSON(JsonReader& r, NavConfig* out);
void FromJSON(JsonReader& r, ShareConfig* out);
void FromJSON(JsonReader& r, ReindexScheduleConfig* out);
void FromJSON(JsonReader& r, IPGeoConfig* out);
void FromJSON(JsonReader& r, OAuth2Config* out);
void FromJSON(JsonReader& r, Config* out);  // oauth2 is created when the object has one

}  // namespace tq
