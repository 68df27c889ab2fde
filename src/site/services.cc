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

DocEngagement LoadDocEngagement(const std::string& canonical_path) {
  auto s = GetSiteServices();
  return s->load_engagement ? s->load_engagement(canonical_path) : DocEngagement{};
}

bool isDocLiked(const Request& req, const std::string& canonical_path) {
  auto s = GetSiteServices();
  return s->is_liked ? s->is_liked(req, canonical_path) : false;
}

void RecordAIUsage(const AIUsageEvent& event) {
  auto s = GetSiteServices();
  if (s->record_ai_usage) s->record_ai_usage(event);
}

void injectSharePageFlags(render::TemplateData* d) {
  if (d == nullptr) return;
  d->ShareBarEnabled = IsShareBarEnabled();
  d->SharePlatforms = GetSharePlatforms();
}

}  // namespace tq::site
