// The fixed name tables of the place labels, built on first use and only read
// afterwards; safe from any thread.
#pragma once

#include <string_view>
#include <unordered_map>

namespace tq::hub::internal {

// Chinese place name (short and full form, 本地 and 内网) to its English name.
const std::unordered_map<std::string_view, std::string_view>& EnglishPlaceNames();

// Upper-case ISO 3166-1 alpha-2 code to a short English country name.
const std::unordered_map<std::string_view, std::string_view>& ISOCountryNames();

}  // namespace tq::hub::internal
