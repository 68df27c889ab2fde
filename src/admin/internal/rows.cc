/*
 * Converts database rows into template values and JSON by testing which alternative each DBValue
 * holds. Integers, doubles and strings carry over, and anything else becomes an empty or null
 * value. Row converters pass each column through the value converter, and list converters reserve
 * space and append row by row. JSONToTemplateValue walks parsed JSON recursively in the other
 * direction.
 */
#include "admin/internal/rows.h"

#include <cmath>

namespace tq::admin {

tpl::Value ToTemplateValue(const DBValue& v) {
  const DBValue::Variant& raw = v.raw();
  if (const int64_t* i = std::get_if<int64_t>(&raw)) return tpl::Value(*i);
  if (const double* d = std::get_if<double>(&raw)) return tpl::Value(*d);
  if (const std::string* s = std::get_if<std::string>(&raw)) return tpl::Value(*s);
  // Any alternative other than an integer, a double or a string gives an empty template value.
  return tpl::Value();
}

tpl::ValueMap ToTemplateMap(const DBRow& row) {
  tpl::ValueMap m;
  for (const auto& [k, v] : row) m.emplace(k, ToTemplateValue(v));
  return m;
}

std::vector<tpl::ValueMap> ToTemplateMaps(const std::vector<DBRow>& rows) {
  std::vector<tpl::ValueMap> out;
  out.reserve(rows.size());
  for (const DBRow& r : rows) out.push_back(ToTemplateMap(r));
  return out;
}

tpl::ValueList ToTemplateList(const std::vector<DBRow>& rows) {
  tpl::ValueList out;
  out.reserve(rows.size());
  for (const DBRow& r : rows) out.emplace_back(ToTemplateMap(r));
  return out;
}

Json ToJSON(const DBValue& v) {
  const DBValue::Variant& raw = v.raw();
  if (const int64_t* i = std::get_if<int64_t>(&raw)) return *i;
  // JSON has no NaN or infinity, so a non-finite double becomes null.
  if (const double* d = std::get_if<double>(&raw)) return std::isfinite(*d) ? Json(*d) : Json();
  if (const std::string* s = std::get_if<std::string>(&raw)) return *s;
  // Any other alternative becomes JSON null.
  return nullptr;
}

Json RowToJSON(const DBRow& row) {
  Json j = Json::object();
  for (const auto& [k, v] : row) j[k] = ToJSON(v);
  return j;
}

Json RowsToJSONOrNull(const std::vector<DBRow>& rows) {
  // No rows gives JSON null rather than an empty list.
  if (rows.empty()) return nullptr;
  Json list = Json::array();
  for (const DBRow& r : rows) list.push_back(RowToJSON(r));
  return list;
}

tpl::Value JSONToTemplateValue(const Json& v) {
  if (v.is_boolean()) return tpl::Value(v.get<bool>());
  if (v.is_number_integer()) return tpl::Value(v.get<int64_t>());
  // Numbers the JSON parser stored as unsigned are cast to int64_t, the template's integer type.
  if (v.is_number_unsigned()) return tpl::Value(static_cast<int64_t>(v.get<uint64_t>()));
  if (v.is_number_float()) return tpl::Value(v.get<double>());
  if (v.is_string()) return tpl::Value(v.get<std::string>());
  if (v.is_array()) {
    tpl::ValueList list;
    for (const Json& e : v) list.push_back(JSONToTemplateValue(e));
    return tpl::Value(std::move(list));
  }
  if (v.is_object()) {
    tpl::ValueMap map;
    for (auto it = v.begin(); it != v.end(); ++it) map.emplace(it.key(), JSONToTemplateValue(it.value()));
    return tpl::Value(std::move(map));
  }
  // Null, and any kind not tested above, gives an empty template value.
  return tpl::Value();
}

}  // namespace tq::admin
