// Pieces shared by the migration page and its APIs: the step rows in the
// request's language, the progress arithmetic and JSON turned into template
// values. Pure apart from the translator; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/urlutil.h"
#include "render/tpl/value.h"
#include "setup/migrate_session.h"

namespace tq::setup::internal {

// The label of a step: the translation of "admin.db_migrate_step_<id>".
std::string StepLabel(std::string_view lang, std::string_view id);
// The step's table base names joined by ", ".
std::string StepTables(size_t index);
// i * 100 / 8 for the 0-based position i; (i * 100 + 100) / 8 when `done`.
int StepPercent(size_t index, bool done);

// The template value of a JSON value (objects become maps, lists lists).
tpl::Value JSONToValue(const Json& j);

// The first value of `key` in a parsed form, "" when absent.
std::string FirstValue(const QueryValues& form, std::string_view key);

}  // namespace tq::setup::internal
