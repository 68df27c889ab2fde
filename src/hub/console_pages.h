// The hub services' pages and endpoints of the console, as start-up hands
// them to the console dispatcher. Safe from any thread.
#pragma once

#include <map>
#include <string>

#include "core/http.h"

namespace tq::hub {

// Adds the software-upgrade and IP-geolocation pages, their endpoints, the
// notices proxy and the version check and dismissal to `pages`.
void AddHubConsolePages(std::map<std::string, Handler>* pages);

}  // namespace tq::hub
