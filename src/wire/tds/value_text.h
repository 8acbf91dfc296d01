#pragma once

// The texts in which result rows show time and binary values that the shared time texts do
// not cover (dates and date-times use text::date_text and text::date_time_text).

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/tds/types.h"

namespace vn::tds {

// 07:08:09, then the fraction: none when zero, else a point and 3, 6 or 9 digits.
std::string time_text(std::uint64_t nanos_since_midnight);

// The instant in the machine's local time as "YYYY-MM-DD HH:MM:SS" and the fraction. When
// local time would leave the years 1 to 9999, the value is written at its own offset with
// that offset appended (9999-12-31 23:00:00 -05:00).
std::string date_time_offset_local_text(const DateTimeOffset& v);

// "0x" and two lower-case hexadecimal digits per byte.
std::string binary_text(std::string_view bytes);

}  // namespace vn::tds
