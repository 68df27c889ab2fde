// The site's own not-found page.
#include "core/config.h"
#include "core/site_identity.h"
#include "render/chrome.h"
#include "render/i18n.h"
#include "render/page_data.h"
#include "render/templates.h"
#include "site/pages.h"

namespace tq::site {

// Renders the site's own not-found page with status 404: the request's base template data with the
// visitor's login state, the 404 title and message in the request's language, and the failed path.
// When a configuration is published it also fills the site name, logo and description.
void NotFoundHandler(const Request& req, Response& res) {
  render::TemplateData d = render::BaseTemplateDataFromRequest(req);
  render::attachFrontendAuth(&req, &d);
  render::I18n& t = render::GetI18n();
  d.Title = t.TLang(d.Lang, "error.404_title");
  d.Keywords = "404,not found";
  d.Description = t.TLang(d.Lang, "error.404_message");
  d.CurrentPage = "404";
  d.ErrorPath = req.path;
  if (std::shared_ptr<const Config> cfg = GetConfig()) {
    d.SiteName = AppSiteName();
    render::ApplyLogoFields(&d, cfg.get());
    d.SiteDescription = cfg->App.Description;
  }
  render::RenderTemplateRWithStatus(res, req, "404.html", 404, std::move(d));
}

}  // namespace tq::site
