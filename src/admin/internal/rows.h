// Row maps of the database in the two forms the console hands on: template
// values and JSON. Pure; safe from any thread.
#pragma once

#include <vector>

#include "core/database.h"
#include "core/json.h"
#include "render/tpl/value.h"

namespace tq::admin {

tpl::Value ToTemplateValue(const DBValue& v);
tpl::ValueMap ToTemplateMap(const DBRow& row);
std::vector<tpl::ValueMap> ToTemplateMaps(const std::vector<DBRow>& rows);
tpl::ValueList ToTemplateList(const std::vector<DBRow>& rows);

Json ToJSON(const DBValue& v);
Json RowToJSON(const DBRow& row);
// The rows as a JSON list; null for no rows.
Json RowsToJSONOrNull(const std::vector<DBRow>& rows);

// A JSON value as a template value: objects become maps, arrays lists,
// numbers integers or doubles, null null.
tpl::Value JSONToTemplateValue(const Json& v);

}  // namespace tq::admin
