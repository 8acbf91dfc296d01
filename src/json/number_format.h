#pragma once

// Texts of finite doubles, each with the fewest significant digits that read back as the same
// double.

#include <cstddef>
#include <string>

namespace vn::json {

inline constexpr std::size_t kDoubleTextCapacity = 40;

// The form replies and files are written in: plain decimal for decimal exponents -5..15
// (integral values keep ".0"), otherwise d[.ddd]e+X / d[.ddd]e-X. Writes the text of a finite
// `value` into `out` (at least kDoubleTextCapacity bytes) and returns the end. The caller handles
// non-finite values.
char* format_double(double value, char* out) noexcept;

// Plain decimal at every magnitude, never an exponent; integral values keep ".0":
// 10000000000000000.0, 0.00000015, 3306.0. For a finite `value`.
std::string format_double_plain(double value);

}  // namespace vn::json
