/*
 * Turns decoded time, offset and binary values into the text of result rows, leaving calendar
 * arithmetic and digit formatting to the shared text helpers.
 */
#include "wire/tds/value_text.h"

#include "text/hex.h"
#include "text/time.h"

namespace vn::tds {

std::string time_text(std::uint64_t nanos) {
  const std::uint64_t seconds = nanos / 1000000000;
  return text::time_of_day_text(static_cast<unsigned>(seconds / 3600),
                                static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60),
                                static_cast<std::uint32_t>(nanos % 1000000000));
}

std::string date_time_offset_local_text(const DateTimeOffset& v) {
  if (auto local = text::local_civil(v.utc); local && local->year >= 1 && local->year <= 9999)
    return text::date_time_text(*local);
  text::EpochTime own = v.utc;
  // The offset counts minutes, the epoch seconds: -300 moves the instant back 18000 s, so
  // splitting it as UTC gives the value's own wall clock.
  own.seconds += std::int64_t{v.offset_minutes} * 60;
  return text::date_time_text(text::utc_civil(own)) + " " + text::offset_text(v.offset_minutes * 60);
}

std::string binary_text(std::string_view bytes) {
  return "0x" + text::hex_encode(bytes);
}

}  // namespace vn::tds
