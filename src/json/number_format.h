#pragma once

// Shortest round-trip text of a finite double: plain decimal for decimal exponents -5..15
// (integral values keep ".0"), otherwise d[.ddd]e±X.

#include <cstddef>

namespace vn::json {

inline constexpr std::size_t kDoubleTextCapacity = 40;

enum class ExponentSign {
  always,        // 1e+16, 1.5e-7: the form replies and files are written in
  negative_only  // 1e16, 1.5e-7: the form reading errors quote a number in
};

// Writes the text of a finite `value` into `out` (at least kDoubleTextCapacity bytes) and returns
// the end. The caller handles non-finite values.
char* format_double(double value, char* out, ExponentSign sign = ExponentSign::always) noexcept;

}  // namespace vn::json
