// What the public site uses of neighbouring modules: engagement counters,
// AI-usage recording and the editable site pages. Start-up installs the
// hooks; each empty hook stands for "nothing" (no counts, no recording, the
// five built-in site pages). Also the two request helpers the document page
// needs (client address, share flags). Safe from any thread.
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
  // The editable site page stems in order (built-in ones first).
  std::function<std::vector<std::string>()> editable_page_stems;
  // The route of a stem ("/help"), or "" when it is no page.
  std::function<std::string(const std::string& stem)> page_route_path;
};

void SetSiteServices(SiteServices services);
std::shared_ptr<const SiteServices> GetSiteServices();

// The five built-in site page stems, in their fixed order.
const std::vector<std::string>& BuiltinPageStems();

// Through the hooks, with their defaults when a hook is empty.
DocEngagement LoadDocEngagement(const std::string& canonical_path);
bool isDocLiked(const Request& req, const std::string& canonical_path);
void RecordAIUsage(const AIUsageEvent& event);
std::vector<std::string> AllEditablePublicPageStems();
// "/" + the trimmed stem for a page stem, else "".
std::string PublicPageRoutePath(const std::string& stem);


// ShareBarEnabled and SharePlatforms from the published share settings.
// A null record is ignored.
void injectSharePageFlags(render::TemplateData* d);

}  // namespace tq::site
