// What the public site uses of neighbouring modules: engagement counters and
// AI-usage recording. Start-up installs the hooks; each empty hook stands for
// "nothing" (no counts, no recording). Also the two request helpers the
// document page needs (client address, share flags). Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "render/page_data.h"

namespace tq::site {

// One access to an answer meant for language-model agents.
struct AIUsageEvent {
  std::string Feature;  // "llms_txt", "llms_full" or "md_view"
  std::string Action;   // "view", ...
  bool OK = false;
  std::string IP;
  std::string UserAgent;
  int64_t LatencyMs = 0;
  std::map<std::string, std::string> Meta;
};

struct DocEngagement {
  int64_t Views = 0;
  int64_t Likes = 0;
};

struct SiteServices {
  // The view and like counters of a canonical document path.
  std::function<DocEngagement(const std::string& canonical_path)> load_engagement;
  // Whether the visitor of `req` likes the document.
  std::function<bool(const Request& req, const std::string& canonical_path)> is_liked;
  // Records one event; does nothing while the usage log is off.
  std::function<void(const AIUsageEvent& event)> record_ai_usage;
};

void SetSiteServices(SiteServices services);
std::shared_ptr<const SiteServices> GetSiteServices();

// Through the hooks, with their defaults when a hook is empty.
DocEngagement LoadDocEngagement(const std::string& canonical_path);
bool isDocLiked(const Request& req, const std::string& canonical_path);
void RecordAIUsage(const AIUsageEvent& event);


// ShareBarEnabled and SharePlatforms from the published share settings.
// A null record is ignored.
void injectSharePageFlags(render::TemplateData* d);

}  // namespace tq::site
