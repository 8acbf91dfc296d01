#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vn::json {

char* format_double(double value, char* out, ExponentSign sign) noexcept {
  char* p = out;
  if (value == 0) {
    if (std::signbit(value)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  // The scientific form gives the shortest round-trip digits and the decimal exponent.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* s = sci;
  const char* end = res.ptr;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[20];
  int ndigits = 0;
  digits[ndigits++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[ndigits++] = *s++;
  }
  ++s;  // 'e'
  const bool negative_exp = *s == '-';
  ++s;
  int exp = 0;
  while (s < end) exp = exp * 10 + (*s++ - '0');
  if (negative_exp) exp = -exp;

  if (exp >= 0 && exp <= 15) {
    const int int_digits = exp + 1;
    if (ndigits <= int_digits) {
      std::memcpy(p, digits, static_cast<std::size_t>(ndigits));
      p += ndigits;
      for (int i = ndigits; i < int_digits; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(int_digits));
      p += int_digits;
      *p++ = '.';
      std::memcpy(p, digits + int_digits, static_cast<std::size_t>(ndigits - int_digits));
      p += ndigits - int_digits;
    }
    return p;
  }
  if (exp < 0 && exp >= -5) {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > exp; --i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(ndigits));
    return p + ndigits;
  }
  *p++ = digits[0];
  if (ndigits > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, static_cast<std::size_t>(ndigits - 1));
    p += ndigits - 1;
  }
  *p++ = 'e';
  if (exp < 0) {
    *p++ = '-';
    exp = -exp;
  } else if (sign == ExponentSign::always) {
    *p++ = '+';
  }
  return std::to_chars(p, p + 4, exp).ptr;
}

}  // namespace vn::json
