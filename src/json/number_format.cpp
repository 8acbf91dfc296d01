#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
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

// Exact powers of ten as doubles.
constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The digits of a value with few decimal places (a price, a ratio, a count): the fewest places k
// for which m / 10^k, with m the nearest integer to value * 10^k, reads back as the value. With m
// below 2^32 no other integer at k reads back too (doubles there lie far closer together than
// 10^-k), and fewer places mean fewer digits, so these are the shortest round-trip digits, the
// same the general conversion finds. False for any other value.
bool decompose_short(double value, Decimal& d) noexcept {
  const double a = std::fabs(value);
  for (int k = 0; k < 16; ++k) {
    const double scaled = a * kPowers[k];
    if (scaled >= 4294967296.0) return false;
    const double m = std::nearbyint(scaled);
    if (m == 0 || m / kPowers[k] != a) continue;
    auto digits = static_cast<std::uint32_t>(m);
    char buf[10];
    int n = 0;
    while (digits != 0) {
      buf[n++] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    d.negative = std::signbit(value);
    d.count = 0;
    int zeros = 0;  // trailing zeros of m (k = 0 only: a later k would have stopped earlier)
    while (zeros < n - 1 && buf[zeros] == '0') ++zeros;
    for (int i = n - 1; i >= zeros; --i) d.digits[d.count++] = buf[i];
    d.exp = n - 1 - k;
    return true;
  }
  return false;
}

Decimal decompose(double value) noexcept {
  Decimal d;
  if (decompose_short(value, d)) return d;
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
