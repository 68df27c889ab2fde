// Number printing: see internal/numbers.h.
#include "render/tpl/internal/numbers.h"

#include <charconv>
#include <cmath>

namespace tq::tpl::internal {
namespace {

// Returns true when it wrote the value, and the caller then stops.
bool AppendNonFinite(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void AppendInt(std::string& out, int64_t i) {
  // Twenty bytes suffice for the longest int64, "-9223372036854775808".
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void AppendFloatShortest(std::string& out, double d) {
  if (AppendNonFinite(out, d)) return;
  char buf[64];
  // The shortest scientific form is printed first only to learn the decimal exponent. For example,
  // 1500000 gives "1.5e+06", exponent 6, which is kept, while 0.0001 gives "1e-04", exponent -4,
  // which is reprinted as the shortest fixed "0.0001".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* e = buf;
  while (e < r.ptr && *e != 'e') ++e;
  int exp = 0;
  if (e < r.ptr) {
    const char* digits = e + 1;
    // `from_chars` does not accept a leading plus sign, so it is skipped.
    if (digits < r.ptr && *digits == '+') ++digits;
    std::from_chars(digits, r.ptr, exp);
  }
  if (exp < -4 || exp >= 6) {
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendFloatVerb(std::string& out, double d, char verb, int prec) {
  if (AppendNonFinite(out, d)) return;
  bool upper = verb == 'E' || verb == 'G' || verb == 'F';
  char lower = static_cast<char>(verb | 0x20);
  // %g without a precision prints the same shortest form as the value printer.
  if (lower == 'g' && prec < 0) {
    size_t start = out.size();
    AppendFloatShortest(out, d);
    if (upper) {
      for (size_t i = start; i < out.size(); ++i) out[i] = Upper(out[i]);
    }
    return;
  }
  std::chars_format fmt = lower == 'e'   ? std::chars_format::scientific
                          : lower == 'f' ? std::chars_format::fixed
                                         : std::chars_format::general;
  if (prec < 0) prec = 6;
  if (lower == 'g' && prec == 0) prec = 1;
  // Capping the precision bounds the output to fit `buf`; if `to_chars` still fails, nothing is
  // appended.
  if (prec > 100) prec = 100;
  // Fixed forms of huge numbers need up to 309 digits before the point.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, fmt, prec);
  if (r.ec != std::errc()) return;
  size_t start = out.size();
  out.append(buf, r.ptr);
  // Non-finite values have already returned, so uppercasing only changes the exponent letter.
  if (upper) {
    for (size_t i = start; i < out.size(); ++i) out[i] = Upper(out[i]);
  }
}

}  // namespace tq::tpl::internal
