// The console under "/admin": one table of sub-paths (page, template, menu
// key, title key), the dispatcher HandleAdmin (sign-in paths open, every other
// sub-path behind the gate with one audit line, exact matching, 404 and 405
// rules), the page shell every console page starts from, and the time format
// of console pages. The pages and endpoints of other modules are handed in by
// start-up (SetConsoleHandlers) and published whole; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "core/status.h"
#include "render/page_data.h"

namespace tq::admin {

// One console page of the table.
struct ConsolePage {
  const char* sub_path;   // "/settings"
  const char* handler;    // "renderAdminSettings"
  const char* tmpl;       // "admin_settings.html"
  const char* active;     // AdminActive menu key: "settings"
  const char* title_key;  // "admin.site_settings"
  const char* icon;       // menu icon class
};

// Every console page sub-path (aliases included) in menu order.
const std::vector<ConsolePage>& ConsolePages();
// The entry of a page sub-path, or null.
const ConsolePage* FindConsolePage(std::string_view sub_path);
// True for the console JSON endpoints of the update, schema, IP-geolocation,
// notices and version modules ("/ota-list", "/schema-status", ...).
bool IsConsoleEndpoint(std::string_view sub_path);

// The product agreement as its loader gives it.
struct ProductAgreement {
  std::string HTML;        // trusted HTML
  std::string SourcePath;  // the file it came from
};

// What start-up hands the console from other modules. `pages` maps page and
// endpoint sub-paths of the tables to their handlers (other keys are never
// reached). Without `oauth_start`/`oauth_callback` those sub-paths redirect
// to "/admin/login?err=oauth_failed". Without `product_agreement` the
// agreement page shows its read-failure message.
struct ConsoleHandlers {
  std::map<std::string, Handler> pages;
  Handler oauth_start;
  Handler oauth_callback;
  // The agreement in an install-wizard language.
  std::function<Result<ProductAgreement>(const std::string& install_lang)> product_agreement;
};
void SetConsoleHandlers(ConsoleHandlers handlers);

// "/admin..." to the sub-path: "/admin" (6 bytes, when the path is longer
// than 5) and then one trailing "/" removed; empty becomes "/".
std::string adminSubPath(std::string_view path);

// The single entry of "/admin" and every path below it.
void HandleAdmin(const Request& req, Response& res);

// The shell of a console page: the base record of the request, Title (the
// key translated in the page language), AdminActive, attachAdminShell,
// FooterShowDevVersion true, ShowCustomFooterEmbed false, SiteName from the
// configuration, and Extra "admin_menu" (the menu entries of the pages this
// process serves: href, label, icon, active).
render::TemplateData ConsolePageData(const Request& req, std::string_view title_key,
                                     std::string_view active);

// Local "YYYY-MM-DD HH:MM" for seconds above 0; "—" otherwise.
std::string formatUnixTime(int64_t seconds);

// The product agreement page ("/product-agreement").
void renderAdminProductAgreement(const Request& req, Response& res);

}  // namespace tq::admin
