// The site part of the configuration record (site name and logo, document
// types, language, templates, navigation, share bar, daily reindex), kept in
// "./cache/site_settings.json". The file is created from the record when it is
// missing, so that site keys of a hand-written "config.json" survive its
// rewrite; it is not yet read back. Safe from any thread.
#pragma once

#include "core/config.h"
#include "core/status.h"

namespace tq {

// Completes the site part of a record that LoadConfig is building, in memory:
// the document root normalised, a max_depth below 1 becomes 4, empty template
// and language paths and an empty default language take the defaults, and a
// reindex time that is not a valid hour and minute becomes "03:00" (a valid
// one is written as two-digit "HH:MM"). When "./cache/site_settings.json" is
// missing it is written from the record (4-space indent, mode 0644, folder
// created 0755).
// Failure: "nil config" for a null record; a failed write is returned.
Status EnsureSiteSettings(Config* cfg);

}  // namespace tq
