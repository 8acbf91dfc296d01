#pragma once

// Typed readings of one value of a result row. Each fails with a decode error naming the
// column when the index is past the row or the value is NULL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/dameng/error.h"
#include "wire/dameng/result_set.h"

namespace vn::wire::dameng {

// Room for the longest text dm_date_time_text writes.
inline constexpr std::size_t kDmDateTimeTextRoom = 40;

// The text of a date-time value of 7 or 11 bytes (big-endian year, month, day, hour, minute,
// second, then a big-endian fraction of nine digits): "YYYY-MM-DD HH:MM:SS", fields of at least
// two digits, then "." and the fraction in at least nine digits when it is not zero. Written
// into `out`, which the answer refers to; nothing is allocated.
std::string_view dm_date_time_text(std::string_view value, std::array<char, kDmDateTimeTextRoom>& out);

DmParsed<std::string> dm_row_get_string(const DmRow& row, std::size_t index);
DmParsed<std::string_view> dm_row_get_str(const DmRow& row, std::size_t index);  // refers to the row's bytes
DmParsed<std::string> dm_row_get_datetime(const DmRow& row, std::size_t index);
DmParsed<std::string> dm_row_get_date(const DmRow& row, std::size_t index);
DmParsed<double> dm_row_get_f64(const DmRow& row, std::size_t index);
DmParsed<std::int64_t> dm_row_get_i64(const DmRow& row, std::size_t index);

}  // namespace vn::wire::dameng
