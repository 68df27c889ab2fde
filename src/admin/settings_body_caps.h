// The request body caps of the site settings endpoints (settings, top
// navigation, share bar, logo and icon uploads, the icon reset and the
// OAuth2 status and unlink APIs), each with the refusal its endpoint gives
// for a body that passes it, for the listener's per-endpoint cap table. The
// handlers check the same caps on the bodies they get. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/http.h"

namespace tq::admin {

struct SettingsBodyCap {
  std::string method;  // "" for any method
  std::string path;    // exact path
  uint64_t max_bytes = 0;
  Handler too_large;   // the refusal, in the endpoint's own form
};

// The caps, each below the server-wide request limit.
std::vector<SettingsBodyCap> SettingsBodyCaps();

}  // namespace tq::admin
