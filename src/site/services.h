// What the public site uses of neighbouring modules: the editable site
// pages. Start-up installs the hooks; each empty hook stands for "nothing"
// (the five built-in site pages). Also the share flags of a page record.
// Safe from any thread.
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

struct SiteServices {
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
std::vector<std::string> AllEditablePublicPageStems();
// "/" + the trimmed stem for a page stem, else "".
std::string PublicPageRoutePath(const std::string& stem);


// ShareBarEnabled and SharePlatforms from the published share settings.
// A null record is ignored.
void injectSharePageFlags(render::TemplateData* d);

}  // namespace tq::site
