#pragma once

// A NUMBER value as the library hands it to a define of type VARNUM: a length byte, then the
// value's own bytes (an exponent byte and up to 20 base-100 digits), written out as plain
// decimal text with every digit the value holds: no exponent, no digit rounded away, "0." before
// a fraction below one, no trailing zeros after the point.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vn::kinds::oracle::client {

inline constexpr std::size_t kVarnumSize = 22;  // the length byte and 21 bytes of value

// None for bytes that are no finite number (a length past the buffer, a digit out of range,
// the infinities).
std::optional<std::string> varnum_to_decimal(std::span<const std::uint8_t> bytes);

}  // namespace vn::kinds::oracle::client
