// JSON encoders and decoders of the configuration records. Encoders insert
// members in declaration order (std::map iterates its keys sorted); decoders
// merge over the record they are given and never throw.
#include <utility>

#include "core/config.h"

namespace tq {
namespace {

// Adds `key` only when the text is not empty.
void PutNonEmpty(Json& j, const char* key, const std::string& v) {
  // Optional text fields go through this helper so that an empty value is left out of the output.
  // The decoders merge, so a missing key leaves the target's field as it was. For example, an
  // empty Collation writes no "collation" key at all.
  if (!v.empty()) j[key] = v;
}

// An unset optional becomes JSON null, so the key is always written. This differs from the
// bar_enabled and footer_show_dev_version keys, which are left out when unset.
Json OptBoolJSON(const std::optional<bool>& v) { return v.has_value() ? Json(*v) : Json(nullptr); }

// The keys come out in sorted order because std::map iterates that way. An empty map gives {}, but
// callers may skip the key in that case.
Json BoolMapJSON(const std::map<std::string, bool>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

Json StrMapJSON(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Decodes a list of objects under `key` into `out`, replacing it whole when
// the key holds a list (also an empty one).
template <typename T>
void RecordList(JsonReader& r, const char* key, std::vector<T>* out) {
  // Items are collected in a local list so that *out stays untouched unless the key really holds a
  // list. Each item starts default-constructed, so decoded items never merge with the elements
  // already in *out.
  std::vector<T> list;
  // The index argument is ignored. The list order in the JSON becomes the vector order.
  bool present = r.ObjectList(key, [&list](JsonReader& sub, size_t) {
    T item;
    FromJSON(sub, &item);
    list.push_back(std::move(item));
  });
  // For example, if *out holds three children, "children": [] empties it, while a missing
  // "children" key keeps all three.
  if (present) *out = std::move(list);
}

}  // namespace

// ---- Encoders ----

Json ToJSON(const ServerConfig& v) {
  Json j = Json::object();
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["max_request_size"] = v.MaxRequestSize;
  return j;
}

Json ToJSON(const SQLiteDBConfig& v) {
  Json j = Json::object();
  j["database"] = v.Database;
  j["max_open_conns"] = v.MaxOpenConns;
  j["max_idle_conns"] = v.MaxIdleConns;
  return j;
}

Json ToJSON(const MySQLDBConfig& v) {
  Json j = Json::object();
  j["host"] = v.Host;
  j["port"] = v.Port;
  j["user"] = v.User;
  j["password"] = v.Password;
  j["database"] = v.Database;
  j["charset"] = v.Charset;
  // Collation is the one MySQL field left out when empty. Every other field is always written.
  PutNonEmpty(j, "collation", v.Collation);
  j["max_open_conns"] = v.MaxOpenConns;
  j["max_idle_conns"] = v.MaxIdleConns;
  return j;
}

// The nested sqlite3 and mysql blocks are always written. The top-level connection fields are
// written only when non-empty or non-zero, so a record that fills only the nested blocks encodes
// without them.
Json ToJSON(const DatabaseConfig& v) {
  Json j = Json::object();
  j["type"] = v.Type;
  j["prefix"] = v.Prefix;
  j["sqlite3"] = ToJSON(v.SQLite3);
  j["mysql"] = ToJSON(v.MySQL);
  PutNonEmpty(j, "host", v.Host);
  PutNonEmpty(j, "port", v.Port);
  PutNonEmpty(j, "user", v.User);
  PutNonEmpty(j, "password", v.Password);
  PutNonEmpty(j, "database", v.Database);
  PutNonEmpty(j, "charset", v.Charset);
  PutNonEmpty(j, "collation", v.Collation);
  // A zero count is left out; for example, MaxOpenConns == 0 writes no key. Decoding that output
  // into another record then keeps that record's own max_open_conns.
  if (v.MaxOpenConns != 0) j["max_open_conns"] = v.MaxOpenConns;
  if (v.MaxIdleConns != 0) j["max_idle_conns"] = v.MaxIdleConns;
  return j;
}

Json ToJSON(const TokenConfig& v) {
  Json j = Json::object();
  j["secret"] = v.Secret;
  j["expire"] = v.Expire;
  return j;
}

// Some keys are always written and some only when they differ from empty, zero or false. Because
// decoding merges, a record that already holds true for trust_forwarded_host keeps true when the
// key is absent.
Json ToJSON(const AppConfig& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["logo_type"] = v.LogoType;
  j["logo"] = v.Logo;
  j["logo_icon"] = v.LogoIcon;
  j["logo_icon_color"] = v.LogoIconColor;
  j["logo_icon_shape"] = v.LogoIconShape;
  j["logo_icon_size"] = v.LogoIconSize;
  j["logo_font_size"] = v.LogoFontSize;
  j["logo_text_color"] = v.LogoTextColor;
  PutNonEmpty(j, "favicon_url", v.FaviconURL);
  // A revision of 0 is left out.
  if (v.FaviconRevision != 0) j["favicon_revision"] = v.FaviconRevision;
  PutNonEmpty(j, "keywords", v.Keywords);
  j["description"] = v.Description;
  PutNonEmpty(j, "custom_meta_html", v.CustomMetaHTML);
  PutNonEmpty(j, "custom_footer_html", v.CustomFooterHTML);
  j["debug"] = v.Debug;
  if (v.TrustForwardedHost) j["trust_forwarded_host"] = true;
  // This is written only when set. Unlike OptBoolJSON, an unset value produces no null entry.
  if (v.FooterShowDevVersion.has_value()) j["footer_show_dev_version"] = *v.FooterShowDevVersion;
  return j;
}

Json ToJSON(const AdminConfig& v) {
  Json j = Json::object();
  j["username"] = v.Username;
  PutNonEmpty(j, "email", v.Email);
  PutNonEmpty(j, "site_url", v.SiteURL);
  return j;
}

// All three extension lists are always written, even when empty.
Json ToJSON(const DocumentConfig& v) {
  Json j = Json::object();
  j["root"] = v.Root;
  j["max_depth"] = v.MaxDepth;
  j["allowed_extensions"] = StringListJSON(v.AllowedExtensions);
  j["blocked_extensions"] = StringListJSON(v.BlockedExtensions);
  j["max_file_size"] = v.MaxFileSize;
  j["allowed_media_extensions"] = StringListJSON(v.AllowedMediaExt);
  return j;
}

Json ToJSON(const TemplateConfig& v) {
  Json j = Json::object();
  j["path"] = v.Path;
  return j;
}

Json ToJSON(const LanguageConfig& v) {
  Json j = Json::object();
  j["default"] = v.Default;
  j["path"] = v.Path;
  j["enable_switch"] = v.EnableSwitch;
  return j;
}

// "visible" is always present here, as null when unset.
Json ToJSON(const NavDirectory& v) {
  Json j = Json::object();
  j["alias"] = v.Alias;
  j["icon"] = v.Icon;
  PutNonEmpty(j, "icon_color", v.IconColor);
  j["order"] = v.Order;
  j["visible"] = OptBoolJSON(v.Visible);
  return j;
}

Json ToJSON(const TopNavChild& v) {
  Json j = Json::object();
  j["text"] = v.Text;
  j["url"] = v.URL;
  j["order"] = v.Order;
  j["visible"] = v.Visible;
  j["target"] = v.Target;
  return j;
}

// Children are written only when there is at least one. With no "children" key, RecordList leaves
// the target's children unchanged when decoding.
Json ToJSON(const TopNavLink& v) {
  Json j = Json::object();
  j["text"] = v.Text;
  j["url"] = v.URL;
  PutNonEmpty(j, "icon", v.Icon);
  j["order"] = v.Order;
  j["visible"] = v.Visible;
  j["target"] = v.Target;
  if (!v.Children.empty()) {
    Json children = Json::array();
    for (const auto& c : v.Children) children.push_back(ToJSON(c));
    j["children"] = std::move(children);
  }
  return j;
}

// "links" is always written, even as an empty array. Decoding this output therefore always
// replaces Links, with an empty list if need be.
Json ToJSON(const TopNavConfig& v) {
  Json links = Json::array();
  for (const auto& l : v.Links) links.push_back(ToJSON(l));
  Json j = Json::object();
  j["links"] = std::move(links);
  return j;
}

// Directories are written as an object keyed by slug, in sorted slug order.
Json ToJSON(const NavConfig& v) {
  Json dirs = Json::object();
  for (const auto& [slug, d] : v.Directories) dirs[slug] = ToJSON(d);
  Json j = Json::object();
  j["default_directory"] = v.DefaultDirectory;
  j["directories"] = std::move(dirs);
  j["top_nav"] = ToJSON(v.TopNav);
  return j;
}

// Both keys are conditional, so a record with nothing set encodes as {}.
Json ToJSON(const ShareConfig& v) {
  Json j = Json::object();
  if (v.BarEnabled.has_value()) j["bar_enabled"] = *v.BarEnabled;
  if (!v.Platforms.empty()) j["platforms"] = BoolMapJSON(v.Platforms);
  return j;
}

Json ToJSON(const ReindexScheduleConfig& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  j["time"] = v.Time;
  return j;
}

Json ToJSON(const IPGeoConfig& v) {
  Json j = Json::object();
  j["v4_xdb_path"] = v.V4XDBPath;
  j["v6_xdb_path"] = v.V6XDBPath;
  return j;
}

// The booleans are written only when true, and the lists and map only when non-empty. The
// connection URLs and client credentials are always present.
Json ToJSON(const OAuth2Config& v) {
  Json j = Json::object();
  j["enabled"] = v.Enabled;
  PutNonEmpty(j, "mode", v.Mode);
  PutNonEmpty(j, "provider", v.Provider);
  j["client_id"] = v.ClientID;
  j["client_secret"] = v.ClientSecret;
  j["authorize_url"] = v.AuthorizeURL;
  j["token_url"] = v.TokenURL;
  j["userinfo_url"] = v.UserinfoURL;
  j["redirect_uri"] = v.RedirectURI;
  PutNonEmpty(j, "scopes", v.Scopes);
  PutNonEmpty(j, "logout_url", v.LogoutURL);
  if (v.DisableLocalLogin) j["disable_local_login"] = true;
  if (v.CookieSecure) j["cookie_secure"] = true;
  if (!v.AdminAllowEmails.empty()) j["admin_allow_emails"] = StringListJSON(v.AdminAllowEmails);
  if (!v.AdminAllowSubjects.empty()) {
    j["admin_allow_subjects"] = StringListJSON(v.AdminAllowSubjects);
  }
  if (!v.AdminAllowMap.empty()) j["admin_allow_map"] = StrMapJSON(v.AdminAllowMap);
  return j;
}

// Every section is always written except oauth2, which appears only when the optional is set.
Json ToJSON(const Config& v) {
  Json j = Json::object();
  j["server"] = ToJSON(v.Server);
  j["database"] = ToJSON(v.Database);
  j["token"] = ToJSON(v.Token);
  j["app"] = ToJSON(v.App);
  j["admin"] = ToJSON(v.Admin);
  j["document"] = ToJSON(v.Document);
  j["template"] = ToJSON(v.Template);
  j["language"] = ToJSON(v.Language);
  j["nav"] = ToJSON(v.Nav);
  j["share"] = ToJSON(v.Share);
  j["reindex_schedule"] = ToJSON(v.ReindexSchedule);
  j["ipgeo"] = ToJSON(v.IPGeo);
  if (v.OAuth2.has_value()) j["oauth2"] = ToJSON(*v.OAuth2);
  return j;
}

// This writes a subset of Config. It covers server, database, token, admin, ipgeo and oauth2 when
// set, and only "root" from document. It leaves out app, template, language, nav, share and
// reindex_schedule. When fed to FromJSON(Config), it leaves those sections of the target as they
// were.
Json DeploymentConfigJSON(const Config& cfg) {
  Json document = Json::object();
  document["root"] = cfg.Document.Root;
  Json j = Json::object();
  j["server"] = ToJSON(cfg.Server);
  j["database"] = ToJSON(cfg.Database);
  j["token"] = ToJSON(cfg.Token);
  j["admin"] = ToJSON(cfg.Admin);
  j["document"] = std::move(document);
  j["ipgeo"] = ToJSON(cfg.IPGeo);
  if (cfg.OAuth2.has_value()) j["oauth2"] = ToJSON(*cfg.OAuth2);
  return j;
}

// ---- Decoders ----

void FromJSON(JsonReader& r, ServerConfig* out) {
  // Each reader call is given the address of its field. Following the merge rule, a key missing
  // from the JSON leaves that field's current value in place.
  r.Str("host", &out->Host);
  r.Int("port", &out->Port);
  r.Int("max_request_size", &out->MaxRequestSize);
}

void FromJSON(JsonReader& r, SQLiteDBConfig* out) {
  r.Str("database", &out->Database);
  r.Int("max_open_conns", &out->MaxOpenConns);
  r.Int("max_idle_conns", &out->MaxIdleConns);
}

void FromJSON(JsonReader& r, MySQLDBConfig* out) {
  r.Str("host", &out->Host);
  // Port is read as text here, while ServerConfig reads its port with Int.
  r.Str("port", &out->Port);
  r.Str("user", &out->User);
  r.Str("password", &out->Password);
  r.Str("database", &out->Database);
  r.Str("charset", &out->Charset);
  r.Str("collation", &out->Collation);
  r.Int("max_open_conns", &out->MaxOpenConns);
  r.Int("max_idle_conns", &out->MaxIdleConns);
}

void FromJSON(JsonReader& r, DatabaseConfig* out) {
  r.Str("type", &out->Type);
  r.Str("prefix", &out->Prefix);
  // Nested blocks are decoded through a sub-reader for that key, merging into the existing SQLite3
  // and MySQL records.
  r.Object("sqlite3", [out](JsonReader& s) { FromJSON(s, &out->SQLite3); });
  r.Object("mysql", [out](JsonReader& s) { FromJSON(s, &out->MySQL); });
  r.Str("host", &out->Host);
  r.Str("port", &out->Port);
  r.Str("user", &out->User);
  r.Str("password", &out->Password);
  r.Str("database", &out->Database);
  r.Str("charset", &out->Charset);
  r.Str("collation", &out->Collation);
  r.Int("max_open_conns", &out->MaxOpenConns);
  r.Int("max_idle_conns", &out->MaxIdleConns);
}

void FromJSON(JsonReader& r, TokenConfig* out) {
  r.Str("secret", &out->Secret);
  r.Int("expire", &out->Expire);
}

void FromJSON(JsonReader& r, AppConfig* out) {
  r.Str("name", &out->Name);
  r.Str("logo_type", &out->LogoType);
  r.Str("logo", &out->Logo);
  r.Str("logo_icon", &out->LogoIcon);
  r.Str("logo_icon_color", &out->LogoIconColor);
  r.Str("logo_icon_shape", &out->LogoIconShape);
  r.Int("logo_icon_size", &out->LogoIconSize);
  r.Int("logo_font_size", &out->LogoFontSize);
  r.Str("logo_text_color", &out->LogoTextColor);
  r.Str("favicon_url", &out->FaviconURL);
  r.Int("favicon_revision", &out->FaviconRevision);
  r.Str("keywords", &out->Keywords);
  r.Str("description", &out->Description);
  r.Str("custom_meta_html", &out->CustomMetaHTML);
  r.Str("custom_footer_html", &out->CustomFooterHTML);
  r.Bool("debug", &out->Debug);
  r.Bool("trust_forwarded_host", &out->TrustForwardedHost);
  // OptBool fills a std::optional, so the encoder can tell "unset" apart from false.
  r.OptBool("footer_show_dev_version", &out->FooterShowDevVersion);
}

void FromJSON(JsonReader& r, AdminConfig* out) {
  r.Str("username", &out->Username);
  r.Str("email", &out->Email);
  r.Str("site_url", &out->SiteURL);
}

void FromJSON(JsonReader& r, DocumentConfig* out) {
  r.Str("root", &out->Root);
  r.Int("max_depth", &out->MaxDepth);
  r.StrList("allowed_extensions", &out->AllowedExtensions);
  r.StrList("blocked_extensions", &out->BlockedExtensions);
  r.Int("max_file_size", &out->MaxFileSize);
  r.StrList("allowed_media_extensions", &out->AllowedMediaExt);
}

void FromJSON(JsonReader& r, TemplateConfig* out) { r.Str("path", &out->Path); }

void FromJSON(JsonReader& r, LanguageConfig* out) {
  r.Str("default", &out->Default);
  r.Str("path", &out->Path);
  r.Bool("enable_switch", &out->EnableSwitch);
}

void FromJSON(JsonReader& r, NavDirectory* out) {
  r.Str("alias", &out->Alias);
  r.Str("icon", &out->Icon);
  r.Str("icon_color", &out->IconColor);
  r.Int("order", &out->Order);
  r.OptBool("visible", &out->Visible);
}

void FromJSON(JsonReader& r, TopNavChild* out) {
  r.Str("text", &out->Text);
  r.Str("url", &out->URL);
  r.Int("order", &out->Order);
  r.Bool("visible", &out->Visible);
  r.Str("target", &out->Target);
}

void FromJSON(JsonReader& r, TopNavLink* out) {
  r.Str("text", &out->Text);
  r.Str("url", &out->URL);
  r.Str("icon", &out->Icon);
  r.Int("order", &out->Order);
  r.Bool("visible", &out->Visible);
  r.Str("target", &out->Target);
  // Children are replaced whole when "children" holds a list. Otherwise the existing children
  // stay.
  RecordList(r, "children", &out->Children);
}

// Links are replaced whole when "links" holds a list, and new items start from defaults.
void FromJSON(JsonReader& r, TopNavConfig* out) { RecordList(r, "links", &out->Links); }

void FromJSON(JsonReader& r, NavConfig* out) {
  r.Str("default_directory", &out->DefaultDirectory);
  // Each entry of the object replaces the entry of the same slug whole.
  r.ObjectMap("directories", [out](const std::string& slug, JsonReader& sub) {
    NavDirectory d;
    FromJSON(sub, &d);
    // Slugs that do not appear in the JSON remain in the map. Only listed slugs are overwritten.
    out->Directories[slug] = std::move(d);
  });
  r.Object("top_nav", [out](JsonReader& s) { FromJSON(s, &out->TopNav); });
}

void FromJSON(JsonReader& r, ShareConfig* out) {
  r.OptBool("bar_enabled", &out->BarEnabled);
  // The platforms map is filled through BoolMap under "platforms".
  r.BoolMap("platforms", &out->Platforms);
}

void FromJSON(JsonReader& r, ReindexScheduleConfig* out) {
  r.Bool("enabled", &out->Enabled);
  r.Str("time", &out->Time);
}

void FromJSON(JsonReader& r, IPGeoConfig* out) {
  r.Str("v4_xdb_path", &out->V4XDBPath);
  r.Str("v6_xdb_path", &out->V6XDBPath);
}

void FromJSON(JsonReader& r, OAuth2Config* out) {
  r.Bool("enabled", &out->Enabled);
  r.Str("mode", &out->Mode);
  r.Str("provider", &out->Provider);
  r.Str("client_id", &out->ClientID);
  r.Str("client_secret", &out->ClientSecret);
  r.Str("authorize_url", &out->AuthorizeURL);
  r.Str("token_url", &out->TokenURL);
  r.Str("userinfo_url", &out->UserinfoURL);
  r.Str("redirect_uri", &out->RedirectURI);
  r.Str("scopes", &out->Scopes);
  r.Str("logout_url", &out->LogoutURL);
  r.Bool("disable_local_login", &out->DisableLocalLogin);
  r.Bool("cookie_secure", &out->CookieSecure);
  // The three admin allow lists are read under the same keys the encoder writes.
  r.StrList("admin_allow_emails", &out->AdminAllowEmails);
  r.StrList("admin_allow_subjects", &out->AdminAllowSubjects);
  r.StrMap("admin_allow_map", &out->AdminAllowMap);
}

// Each section is decoded only when its key is present. A missing section leaves the corresponding
// part of *out untouched.
void FromJSON(JsonReader& r, Config* out) {
  r.Object("server", [out](JsonReader& s) { FromJSON(s, &out->Server); });
  r.Object("database", [out](JsonReader& s) { FromJSON(s, &out->Database); });
  r.Object("token", [out](JsonReader& s) { FromJSON(s, &out->Token); });
  r.Object("app", [out](JsonReader& s) { FromJSON(s, &out->App); });
  r.Object("admin", [out](JsonReader& s) { FromJSON(s, &out->Admin); });
  r.Object("document", [out](JsonReader& s) { FromJSON(s, &out->Document); });
  r.Object("template", [out](JsonReader& s) { FromJSON(s, &out->Template); });
  r.Object("language", [out](JsonReader& s) { FromJSON(s, &out->Language); });
  r.Object("nav", [out](JsonReader& s) { FromJSON(s, &out->Nav); });
  r.Object("share", [out](JsonReader& s) { FromJSON(s, &out->Share); });
  r.Object("reindex_schedule", [out](JsonReader& s) { FromJSON(s, &out->ReindexSchedule); });
  r.Object("ipgeo", [out](JsonReader& s) { FromJSON(s, &out->IPGeo); });
  r.Object("oauth2", [out](JsonReader& s) {
    // A present "oauth2" object creates the record with defaults if it does not exist yet. An
    // existing record is merged into rather than reset. When the key is missing, the optional
    // keeps its current state, including unset.
    if (!out->OAuth2.has_value()) out->OAuth2.emplace();
    FromJSON(s, &*out->OAuth2);
  });
}

}  // namespace tq
