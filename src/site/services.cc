#include "site/services.h"

#include <mutex>
#include <shared_mutex>

#include "core/site_identity.h"
#include "core/strutil.h"

namespace tq::site {

namespace {

std::shared_mutex g_mu;
std::shared_ptr<const SiteServices> g_services = std::make_shared<const SiteServices>();

}  // namespace

void SetSiteServices(SiteServices services) {
  auto next = std::make_shared<const SiteServices>(std::move(services));
  std::unique_lock lock(g_mu);
  g_services = std::move(next);
}

std::shared_ptr<const SiteServices> GetSiteServices() {
  std::shared_lock lock(g_mu);
  return g_services;
}

const std::vector<std::string>& BuiltinPageStems() {
  static const std::vector<std::string> kStems = {"help", "terms", "privacy", "contact", "about"};
  return kStems;
}

std::vector<std::string> AllEditablePublicPageStems() {
  auto s = GetSiteServices();
  return s->editable_page_stems ? s->editable_page_stems() : BuiltinPageStems();
}

std::string PublicPageRoutePath(const std::string& stem) {
  auto s = GetSiteServices();
  if (s->page_route_path) return s->page_route_path(stem);
  std::string t(TrimSpace(stem));
  for (const std::string& b : BuiltinPageStems()) {
    if (t == b) return "/" + t;
  }
  return "";
}

void injectSharePageFlags(render::TemplateData* d) {
  if (d == nullptr) return;
  d->ShareBarEnabled = IsShareBarEnabled();
  d->SharePlatforms = GetSharePlatforms();
}

}  // namespace tq::site
