// Number printing shared by the value printer and printf.
#pragma once

#include <cstdint>
#include <string>

namespace tq::tpl::internal {

// Decimal integer.
void AppendInt(std::string& out, int64_t i);

// The shortest form that reads back: plain decimals for exponents -4..5,
// else "1.5e+06"; "NaN", "+Inf", "-Inf".
void AppendFloatShortest(std::string& out, double d);

// A fixed precision form: verb 'e', 'E', 'f', 'F', 'g' or 'G' with `prec`
// digits (a negative `prec` is the shortest form for that verb).
void AppendFloatVerb(std::string& out, double d, char verb, int prec);

}  // namespace tq::tpl::internal
