// What the public site takes from the published share settings for a page
// record. Safe from any thread.
#pragma once

#include "render/page_data.h"

namespace tq::site {

// ShareBarEnabled and SharePlatforms from the published share settings.
// A null record is ignored.
void injectSharePageFlags(render::TemplateData* d);

}  // namespace tq::site
