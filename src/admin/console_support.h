// What start-up and the page handlers take from the console beyond its
// handlers: the directory statistics table, the share-bar flags of a page
// record, and the admin fields hook of every page record. Safe from any
// thread.
#pragma once

#include "core/body_caps.h"
#include "core/status.h"
#include "render/page_data.h"

namespace tq::admin {

// Once per process, on the published database (none: nothing and no error),
// creates `directory_stats` when missing; every call returns the error of
// that first run.
Status EnsureDirectoryStatsSchema();

// ShareBarEnabled and SharePlatforms of the record from the published share
// settings; a null record is ignored.
void injectSharePageFlags(render::TemplateData* d);

// Adds the console's body caps (kMaxConsoleBody) to the listener's table:
// the captcha API, the sign-in page and API, the password API and the two
// reindex APIs, each
// refused with its own 413 "request body too large" (plain text for the
// page, the JSON envelope for the APIs).
void RegisterConsoleBodyCaps(BodyCapTable* table);

// Installs attachAdminShell as the admin_shell hook of page records, keeping
// the other hooks as they are.
void InstallAdminPageHooks();

}  // namespace tq::admin
