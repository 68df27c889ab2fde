/*
 * Serves the console pages and JSON endpoints that edit the top navigation links and the share
 * bar. Each POST is checked for size, then parsed, cleaned and validated in full. It is applied to
 * a clone of the current configuration and only then handed to SaveSiteSettings, so a refusal at
 * any step leaves the published settings as they were. Both API handlers run requireAdmin first
 * and read the configuration once from GetConfig. The saved platform map and the page's platform
 * list are both built by walking SharePlatformCatalog.
 */
#include "admin/nav_share_pages.h"

#include <cctype>

#include "admin/audit_log.h"
#include "admin/console.h"
#include "admin/internal/rows.h"
#include "admin/session.h"
#include "core/envelope.h"
#include "core/site_identity.h"
#include "core/site_settings.h"
#include "core/strutil.h"
#include "render/i18n.h"
#include "render/templates.h"

namespace tq::admin {
namespace {

// The error body repeats the HTTP status as its code, e.g. 413 for an oversized body.
void WriteError(Response& res, int status, const std::string& message) {
  writeJSON(res, status, ErrorResponse{false, status, message});
}

// Only the exact text "_blank" survives; " _blank", "_BLANK" or an empty value all become "_self".
std::string CleanTarget(const std::string& target) { return target == "_blank" ? "_blank" : "_self"; }

// Wraps IsAllowedLinkURL so that the refusal message carries the offending URL.
Status CheckURL(const std::string& url) {
  if (IsAllowedLinkURL(url)) return Status::OK();
  return InvalidArgument("link URL must be http(s), site-relative or mailto: " + url);
}

// Counts true entries, e.g. {a:true, b:false, c:true} gives 2.
int EnabledCount(const std::map<std::string, bool>& platforms) {
  int n = 0;
  for (const auto& [key, on] : platforms) n += on ? 1 : 0;
  return n;
}

// The nav body: {"top_nav": {"links": [...]}}; a missing or null top_nav or
// links is an empty list.
Result<TopNavConfig> ParseNavBody(std::string_view body) {
  Result<Json> doc = ParseJSON(body);
  // A top level that is not an object (an array, a string) is refused like malformed text.
  if (!doc.ok() || !doc->is_object()) return InvalidArgument("invalid json");
  TopNavConfig nav;
  JsonReader r(&*doc, "");
  // Only top_nav is read and other members are ignored; the reader's status is checked afterwards,
  // so a malformed top_nav refuses the whole body.
  r.Object("top_nav", [&nav](JsonReader& s) { FromJSON(s, &nav); });
  if (!r.status().ok()) return InvalidArgument("invalid json");
  return nav;
}

void SaveNav(const Request& req, Response& res, const Config& current) {
  // The size check runs before parsing, so an oversized body is never parsed.
  if (req.body.size() > kMaxNavBody) return WriteError(res, 413, "request body too large");
  Result<TopNavConfig> nav = ParseNavBody(req.body);
  if (!nav.ok()) return WriteError(res, 400, nav.status().message());
  // Cleaning may still refuse the whole list (too many links or a disallowed URL), and then
  // nothing is saved.
  Result<std::vector<TopNavLink>> links = cleanTopNavLinks(nav->Links);
  if (!links.ok()) return WriteError(res, 400, links.status().message());
  // The clone keeps current, which other readers share, untouched; only Nav.TopNav.Links is
  // replaced.
  Config next = CloneConfig(current);
  next.Nav.TopNav.Links = std::move(*links);
  if (Status s = SaveSiteSettings(&next); !s.ok()) return WriteError(res, 500, s.message());
  writeAdminLog(req, "nav-save");
  SuccessResponse ok;
  ok.Data = Json{{"cache_path", kSiteSettingsPath}};
  ok.Message = "saved";
  writeJSON(res, 200, ok);
}

void SaveShare(const Request& req, Response& res, const Config& current) {
  if (req.body.size() > kMaxShareBody) return WriteError(res, 413, "request body too large");
  Result<Json> doc = ParseJSON(req.body);
  if (!doc.ok() || !doc->is_object()) return WriteError(res, 400, "invalid json");
  // A missing share_bar_enabled is passed as nullptr, which parseShareBarFlag reads as false.
  auto flag_it = doc->find("share_bar_enabled");
  const bool bar = parseShareBarFlag(flag_it == doc->end() ? nullptr : &*flag_it);
  std::map<std::string, bool> sent;
  auto p = doc->find("platforms");
  // An absent or null platforms member means every platform is off; any other non-object is
  // refused. Null entries are skipped, and any other non-boolean entry refuses the body.
  if (p != doc->end() && !p->is_null()) {
    if (!p->is_object()) return WriteError(res, 400, "invalid json");
    for (auto it = p->begin(); it != p->end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_boolean()) return WriteError(res, 400, "invalid json");
      sent[it.key()] = it->get<bool>();
    }
  }
  ShareConfig share;
  share.BarEnabled = bar;
  // Only catalog keys are stored. Unknown keys sent by the client are dropped, and catalog keys
  // that were not sent are stored as false, e.g. sending {"x":true} saves every platform off.
  for (const SharePlatform& sp : SharePlatformCatalog()) {
    auto it = sent.find(sp.key);
    share.Platforms[sp.key] = it != sent.end() && it->second;
  }
  Config next = CloneConfig(current);
  next.Share = std::move(share);
  if (Status s = SaveSiteSettings(&next); !s.ok()) return WriteError(res, 500, s.message());
  writeAdminLog(req, "share-config-save");
  SuccessResponse ok;
  ok.Data = AdminShareView(bar);
  // The confirmation text is localised to the request's resolved language.
  ok.Message = render::GetI18n().TLang(render::ResolveLanguage(&req), "admin.share_config_saved");
  writeJSON(res, 200, ok);
}

}  // namespace

// Reads the address as browsers do: tab, LF and CR are removed wherever they appear, any other
// byte below 0x20 or 0x7F refuses it, and the rest is trimmed before the scheme is sought. E.g.
// "java\tscript:x" becomes "javascript:x" and is refused.
bool IsAllowedLinkURL(std::string_view url) {
  std::string s;
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;  // browsers drop these
    if (u < 0x20 || u == 0x7F) return false;
    s.push_back(c);
  }
  std::string_view v = TrimSpace(s);
  size_t i = 0;
  // An empty address, or one not starting with a letter, has no scheme and is allowed, e.g.
  // "/docs" or "#top".
  if (v.empty() || !std::isalpha(static_cast<unsigned char>(v[0]))) return true;  // no scheme
  while (i < v.size() && (std::isalnum(static_cast<unsigned char>(v[i])) || v[i] == '+' ||
                          v[i] == '-' || v[i] == '.')) {
    ++i;
  }
  // Without ':' directly after the scheme characters the address is relative, e.g. "a/b:c" stops
  // at '/' and is allowed.
  if (i >= v.size() || v[i] != ':') return true;  // a relative path such as "guide/intro.md"
  const std::string scheme = AsciiLower(v.substr(0, i));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Each link is rebuilt field by field, so only these fields carry over; Order and Visible are
// copied unchanged.
Result<std::vector<TopNavLink>> cleanTopNavLinks(const std::vector<TopNavLink>& links) {
  std::vector<TopNavLink> out;
  for (const TopNavLink& in : links) {
    TopNavLink l;
    l.Text = TrimSpaceCopy(in.Text);
    l.URL = TrimSpaceCopy(in.URL);
    l.Icon = TrimSpaceCopy(in.Icon);
    // A link whose text trims to empty is dropped before its children or URL are looked at, so a
    // bad URL under it is never refused.
    if (l.Text.empty()) continue;
    l.Target = CleanTarget(in.Target);
    l.Order = in.Order;
    l.Visible = in.Visible;
    for (const TopNavChild& cin : in.Children) {
      TopNavChild c;
      c.Text = TrimSpaceCopy(cin.Text);
      c.URL = TrimSpaceCopy(cin.URL);
      // Children lacking text or URL are dropped silently, but a kept child with a disallowed URL
      // refuses the whole list.
      if (c.Text.empty() || c.URL.empty()) continue;
      if (Status s = CheckURL(c.URL); !s.ok()) return s;
      c.Target = CleanTarget(cin.Target);
      c.Order = cin.Order;
      c.Visible = cin.Visible;
      l.Children.push_back(std::move(c));
    }
    // Only kept children count toward the limit of 30.
    if (l.Children.size() > kMaxTopNavChildren) {
      return InvalidArgument("too many links under " + QuoteText(l.Text) + " (max " +
                             std::to_string(kMaxTopNavChildren) + ")");
    }
    // A link with no URL but with kept children becomes a "#" header for its menu; a link with
    // neither is dropped.
    if (l.URL.empty()) {
      if (l.Children.empty()) continue;
      l.URL = "#";
    }
    if (Status s = CheckURL(l.URL); !s.ok()) return s;
    out.push_back(std::move(l));
    // Checked after each push, so the 51st kept link refuses the list; dropped links do not count.
    if (out.size() > kMaxTopNavLinks) {
      return InvalidArgument("too many links (max " + std::to_string(kMaxTopNavLinks) + ")");
    }
  }
  return out;
}

// Lenient reading: 2, 0.5 and " Yes " are true, while "0", "false", null, arrays and objects are
// false.
bool parseShareBarFlag(const Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;
  if (v->is_string()) {
    const std::string s = AsciiLower(TrimSpace(v->get<std::string>()));
    return s == "1" || s == "true" || s == "on" || s == "yes";
  }
  return false;
}

Json AdminShareView(bool bar_enabled) {
  // The view shows the published platform map, not the request body, and counts the enabled
  // entries in it.
  const std::map<std::string, bool> platforms = GetSharePlatforms();
  Json map = Json::object();
  for (const auto& [key, on] : platforms) map[key] = on;
  return Json{{"share_bar_enabled", bar_enabled},
              {"platforms", std::move(map)},
              {"enabled_count", EnabledCount(platforms)},
              {"cache_path", kSiteSettingsPath}};
}

void renderAdminNav(const Request& req, Response& res) {
  render::TemplateData d = ConsolePageData(req, "admin.nav_settings", "nav");
  // cache_path is added only when a configuration is loaded.
  if (GetConfig() != nullptr) d.Extra["cache_path"] = std::string(kSiteSettingsPath);
  render::RenderTemplateR(res, req, "admin_nav.html", std::move(d));
}

void HandleAdminNavAPI(const Request& req, Response& res) {
  // The admin gate runs before the configuration check, so only admins can see the 503.
  if (!requireAdmin(req, res)) return;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return WriteError(res, 503, "not configured");
  if (req.method == "GET") {
    SuccessResponse ok;
    ok.Data = Json{{"top_nav", ToJSON(cfg->Nav.TopNav)}, {"cache_path", kSiteSettingsPath}};
    ok.Message = "ok";
    return writeJSON(res, 200, ok);
  }
  // The snapshot checked here is passed down, so the save clones this same configuration.
  if (req.method == "POST") return SaveNav(req, res, *cfg);
  WriteError(res, 405, "GET/POST only");
}

void renderAdminShare(const Request& req, Response& res) {
  render::TemplateData d = ConsolePageData(req, "admin.share_config", "share");
  d.ShareBarEnabled = IsShareBarEnabled();
  d.SharePlatforms = GetSharePlatforms();
  tpl::ValueList items;
  for (const SharePlatform& sp : SharePlatformCatalog()) {
    tpl::ValueMap item;
    item["Key"] = std::string(sp.key);
    item["Group"] = std::string(sp.group);
    // Each label resolves from the key as admin.share_platform_<key> in the page language.
    item["Label"] = render::GetI18n().TLang(d.Lang, std::string("admin.share_platform_") + sp.key);
    // operator[] inserts false for a catalog key missing from the map, so that platform renders as
    // disabled without changing the count below.
    item["Enabled"] = d.SharePlatforms[sp.key];
    items.emplace_back(std::move(item));
  }
  d.Extra["share_platform_items"] = std::move(items);
  d.Extra["share_enabled_count"] = static_cast<int64_t>(EnabledCount(d.SharePlatforms));
  d.Extra["cache_path"] = std::string(kSiteSettingsPath);
  render::RenderTemplateR(res, req, "admin_share.html", std::move(d));
}

void HandleAdminShareAPI(const Request& req, Response& res) {
  if (!requireAdmin(req, res)) return;
  std::shared_ptr<const Config> cfg = GetConfig();
  if (cfg == nullptr) return WriteError(res, 503, "not configured");
  if (req.method == "GET") {
    SuccessResponse ok;
    ok.Data = AdminShareView(IsShareBarEnabled());
    ok.Message = "ok";
    return writeJSON(res, 200, ok);
  }
  if (req.method == "POST") return SaveShare(req, res, *cfg);
  WriteError(res, 405, "GET/POST only");
}

}  // namespace tq::admin
