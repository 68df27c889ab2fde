// What the custom-page store and the footer-navigation store of the site
// pages share. Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "render/page_data.h"

namespace tq::site::internal {

// Changes the published navigation list with `edit` and saves the result
// (SaveSitePagesNav), holding the navigation save lock throughout so that no
// other save comes in between.
Status UpdateSitePagesNav(const std::function<void(std::vector<render::SitePageNavItem>*)>& edit);

// Moves a damaged stored file aside ("<path>.damaged-<unix seconds>") and
// logs it under `what`.
void KeepDamagedFileAside(const std::string& path, const std::string& what, const std::string& cause);

// The custom-page list as published now (loaded on first use): a new record
// with every change, so that what is made from it can be kept beside it.
std::shared_ptr<const void> PublishedCustomPages();

// Forgets the custom-page list (tests).
void ResetCustomPages();

}  // namespace tq::site::internal
