/*
 * Copies the published share settings into a page record; null records are skipped.
 */
#include "site/services.h"

#include "core/site_identity.h"

namespace tq::site {

void injectSharePageFlags(render::TemplateData* d) {
  if (d == nullptr) return;
  d->ShareBarEnabled = IsShareBarEnabled();
  d->SharePlatforms = GetSharePlatforms();
}

}  // namespace tq::site
