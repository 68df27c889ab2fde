// The SQL of views and likes: one `doc_stats` row per document key and one
// `doc_engagement_events` row per counted event. Every statement takes
// placeholders and the handle's table prefix; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/database.h"
#include "core/status.h"
#include "site/engagement.h"

namespace tq::site::internal {

// The counters of `key`; 0 and 0 for no row or any error.
DocEngagement getDocStats(Database& db, const std::string& key);

// Inserts the row (0, 0, now) unless it exists.
Status ensureDocStatsRow(Database& db, const std::string& key, int64_t now);

// view_count + 1 and like_count + 1 of the row.
Status addDocView(Database& db, const std::string& key, int64_t now);
Status addDocLike(Database& db, const std::string& key, int64_t now);

// like_count - 1 of a row whose like_count is above 0; the rows changed
// (0 when there was no like to take away).
Result<int64_t> removeDocLike(Database& db, const std::string& key, int64_t now);

// Appends one event row ("view", "like" or "unlike"); `at` below 1 means now.
Status recordDocEngagementEvent(Database& db, const std::string& key, const std::string& type,
                                int64_t at);

}  // namespace tq::site::internal
