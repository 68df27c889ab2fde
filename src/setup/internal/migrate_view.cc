/*
 * Builds what the migration page and its APIs share. Step labels come from the translator, under a
 * key made from the step id. A step's tables are joined from the fixed step table, and progress is
 * a percentage from a step's position. Parsed JSON is turned into template values recursively.
 * StepTables and StepPercent index migrateSteps() directly, so their index must be below its size.
 */
#include "setup/internal/migrate_view.h"

#include "render/i18n.h"
#include "setup/db_migrate.h"

namespace tq::setup::internal {

std::string StepLabel(std::string_view lang, std::string_view id) {
  return render::GetI18n().TLang(lang, "admin.db_migrate_step_" + std::string(id));
}

std::string StepTables(size_t index) {
  std::string out;
  for (const std::string& t : migrateSteps()[index].Tables) out += (out.empty() ? "" : ", ") + t;
  return out;
}

int StepPercent(size_t index, bool done) {
  const int total = static_cast<int>(migrateSteps().size());
  const int i = static_cast<int>(index);
  // Integer division of the position by the step count, one step further when done. With the 8
  // steps, index 2 gives 200 / 8 = 25, or 300 / 8 = 37 when done. The last step done gives 800 / 8
  // = 100.
  return done ? (i * 100 + 100) / total : i * 100 / total;
}

tpl::Value JSONToValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return tpl::Value(j.get<bool>());
    case Json::value_t::number_integer:
      return tpl::Value(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return tpl::Value(static_cast<int64_t>(j.get<uint64_t>()));
    case Json::value_t::number_float:
      return tpl::Value(j.get<double>());
    case Json::value_t::string:
      return tpl::Value(j.get<std::string>());
    case Json::value_t::array: {
      tpl::ValueList list;
      for (const Json& v : j) list.push_back(JSONToValue(v));
      return tpl::Value(std::move(list));
    }
    case Json::value_t::object: {
      tpl::ValueMap map;
      for (auto it = j.begin(); it != j.end(); ++it) map[it.key()] = JSONToValue(it.value());
      return tpl::Value(std::move(map));
    }
    // JSON null and any other kind not listed become an empty template value.
    default:
      return tpl::Value();
  }
}

std::string FirstValue(const QueryValues& form, std::string_view key) {
  auto it = form.find(std::string(key));
  // A key that is present with an empty list of values also gives "".
  return it == form.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace tq::setup::internal
