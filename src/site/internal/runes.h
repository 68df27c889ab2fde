// Counting and cutting texts by Unicode code points (an invalid byte counts
// as one). Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::site::internal {

size_t RuneCount(std::string_view s);
// The first `n` code points of `s`.
std::string CutRunes(std::string_view s, size_t n);
// `s` without a UTF-8 byte-order mark at its start.
std::string_view SkipBOM(std::string_view s);

}  // namespace tq::site::internal
