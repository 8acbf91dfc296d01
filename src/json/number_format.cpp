#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vn::json {
namespace {

// The shortest round-trip digits of a finite, non-zero |value| and its decimal exponent: the
// value is d.ddd x 10^exp with `digits` holding d, d, d, d.
struct Decimal {
  bool negative = false;
  char digits[20];
  int count = 0;
  int exp = 0;
};

Decimal decompose(double value) noexcept {
  Decimal d;
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* s = sci;
  const char* end = res.ptr;
  if (*s == '-') {
    d.negative = true;
    ++s;
  }
  d.digits[d.count++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') d.digits[d.count++] = *s++;
  }
  ++s;  // 'e'
  const bool negative_exp = *s == '-';
  ++s;
  while (s < end) d.exp = d.exp * 10 + (*s++ - '0');
  if (negative_exp) d.exp = -d.exp;
  return d;
}

// Plain decimal of `d` into `p` (room for count + |exp| + 3 bytes); returns the end.
char* write_plain(const Decimal& d, char* p) noexcept {
  if (d.exp >= 0) {
    const int int_digits = d.exp + 1;
    if (d.count <= int_digits) {
      std::memcpy(p, d.digits, static_cast<std::size_t>(d.count));
      p += d.count;
      for (int i = d.count; i < int_digits; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, d.digits, static_cast<std::size_t>(int_digits));
      p += int_digits;
      *p++ = '.';
      std::memcpy(p, d.digits + int_digits, static_cast<std::size_t>(d.count - int_digits));
      p += d.count - int_digits;
    }
    return p;
  }
  *p++ = '0';
  *p++ = '.';
  for (int i = -1; i > d.exp; --i) *p++ = '0';
  std::memcpy(p, d.digits, static_cast<std::size_t>(d.count));
  return p + d.count;
}

}  // namespace

char* format_double(double value, char* out) noexcept {
  char* p = out;
  if (value == 0) {
    if (std::signbit(value)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  const Decimal d = decompose(value);
  if (d.negative) *p++ = '-';
  if (d.exp >= -5 && d.exp <= 15) return write_plain(d, p);
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    p += d.count - 1;
  }
  *p++ = 'e';
  int exp = d.exp;
  if (exp < 0) {
    *p++ = '-';
    exp = -exp;
  } else {
    *p++ = '+';
  }
  return std::to_chars(p, p + 4, exp).ptr;
}

std::string format_double_plain(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  const Decimal d = decompose(value);
  // At most 17 digits, 324 places of zeros below the point or 308 above it, sign, point, ".0".
  std::string out(static_cast<std::size_t>(d.count + (d.exp < 0 ? -d.exp : d.exp) + 4), '\0');
  char* p = out.data();
  if (d.negative) *p++ = '-';
  p = write_plain(d, p);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

}  // namespace vn::json
