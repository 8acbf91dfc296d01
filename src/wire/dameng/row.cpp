/*
 * Reads single values out of a decoded row as text, date-time text, floating point or integer.
 * Each reader first goes through one shared check for a missing value, then picks its reading by
 * the value's length alone; the column's type is not consulted, so the caller has to choose the
 * reader that suits it. Date-times are composed digit by digit into a fixed buffer.
 */
#include "wire/dameng/row.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "text/utf8.h"

namespace vn::wire::dameng {
namespace {

DmParsed<std::string_view> value_at(const DmRow& row, std::size_t index) {
  if (index >= row.values.size() || row.values[index].is_null()) {
    return unexpected(DmProtocolError::decode(fmt::format("column {} is NULL or out of range", index)));
  }
  return row.values[index].bytes();
}

const std::uint8_t* u8(std::string_view bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// Dates are written by hand: std::to_chars or fmt::format_to into the same buffer took
// several times as long per value, measured side by side.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `v` in decimal, zeros in front up to `width` digits.
char* put_decimal(char* p, std::uint32_t v, int width) {
  // Digits come out lowest first and are then copied in reverse: 7 at width 2 gives "07". Ten
  // places hold any 32-bit value; a width above 10 would overrun them.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// Two digits of `v` below 100.
char* put_pair(char* p, std::uint32_t v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  return p + 2;
}

// A field of at least two digits.
char* put_field(char* p, std::uint32_t v) {
  // The fields are single bytes and can reach 255, where put_pair would read past its table; such
  // a value is written with three digits.
  return v < 100 ? put_pair(p, v) : put_decimal(p, v, 2);
}

std::string date_time_text(std::string_view v) {
  std::array<char, kDmDateTimeTextRoom> room;
  return std::string(dm_date_time_text(v, room));
}

// Describes the first ill-formed sequence of `bytes` (which is not valid UTF-8).
std::string utf8_fault(std::string_view bytes) {
  // The input must really be ill-formed, or bytes[at] would lie past its end. A three-byte lead
  // such as E4 followed by one continuation byte and the end of the text is reported as cut off at
  // the lead's position; other faults give the number of bytes that form no character.
  const std::size_t at = text::valid_utf8_prefix(bytes);
  std::size_t next = at;
  (void)text::next_char(bytes, next);
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  const bool valid_lead = lead >= 0xC2 && lead <= 0xF4;
  if (valid_lead && next == bytes.size() && next - at < need) {
    return fmt::format("the text ends inside a character that starts at byte {}", at);
  }
  return fmt::format("{} byte{} at byte {} form no character", next - at, next - at == 1 ? "" : "s", at);
}

}  // namespace

std::string_view dm_date_time_text(std::string_view value, std::array<char, kDmDateTimeTextRoom>& out) {
  // The value must have at least 7 bytes, as no length is checked here. The longest output is 36
  // characters: 25 for year 65535 and five fields of 255, then a point and ten fraction digits.
  const std::uint8_t* b = u8(value);
  char* p = out.data();
  const std::uint32_t year = (static_cast<std::uint32_t>(b[0]) << 8) | b[1];
  if (year >= 1000 && year <= 9999) {
    p = put_pair(put_pair(p, year / 100), year % 100);
  } else {
    p = put_decimal(p, year, 1);
  }
  *p++ = '-';
  p = put_field(p, b[2]);
  *p++ = '-';
  p = put_field(p, b[3]);
  *p++ = ' ';
  p = put_field(p, b[4]);
  *p++ = ':';
  p = put_field(p, b[5]);
  *p++ = ':';
  p = put_field(p, b[6]);
  if (value.size() == 11) {
    const std::uint32_t fraction = (static_cast<std::uint32_t>(b[7]) << 24) |
                                   (static_cast<std::uint32_t>(b[8]) << 16) |
                                   (static_cast<std::uint32_t>(b[9]) << 8) | b[10];
    if (fraction != 0) {
      *p++ = '.';
      if (fraction < 1'000'000'000) {
        *p++ = static_cast<char>('0' + fraction / 100'000'000);
        // The first digit is out, so eight remain as four pairs. For 123456789 the point is
        // followed by 1, then 23, 45, 67 and 89.
        const std::uint32_t rest = fraction % 100'000'000;
        p = put_pair(put_pair(p, rest / 1'000'000), rest / 10'000 % 100);
        p = put_pair(put_pair(p, rest / 100 % 100), rest % 100);
      } else {
        p = put_decimal(p, fraction, 9);
      }
    }
  }
  return std::string_view(out.data(), static_cast<std::size_t>(p - out.data()));
}

DmParsed<std::string> dm_row_get_string(const DmRow& row, std::size_t index) {
  const std::string_view v = DM_TRY(value_at(row, index));
  return text::to_utf8_lossy(v);
}

DmParsed<std::string_view> dm_row_get_str(const DmRow& row, std::size_t index) {
  const std::string_view v = DM_TRY(value_at(row, index));
  if (!text::is_valid_utf8(v)) return unexpected(DmProtocolError::decode("invalid UTF-8: " + utf8_fault(v)));
  return v;
}

DmParsed<std::string> dm_row_get_datetime(const DmRow& row, std::size_t index) {
  const std::string_view v = DM_TRY(value_at(row, index));
  // Any other length is taken to be text already and is passed through with ill-formed bytes
  // replaced.
  if (v.size() == 7 || v.size() == 11) return date_time_text(v);
  return text::to_utf8_lossy(v);
}

DmParsed<std::string> dm_row_get_date(const DmRow& row, std::size_t index) {
  const std::string_view v = DM_TRY(value_at(row, index));
  if (v.size() == 7) return date_time_text(v);
  return text::to_utf8_lossy(v);
}

DmParsed<double> dm_row_get_f64(const DmRow& row, std::size_t index) {
  const std::string_view v = DM_TRY(value_at(row, index));
  if (v.size() < 8)
    return unexpected(DmProtocolError::decode(fmt::format("column {} too short for f64", index)));
  return std::bit_cast<double>(dm_u64(u8(v)));
}

DmParsed<std::int64_t> dm_row_get_i64(const DmRow& row, std::size_t index) {
  const std::string_view v = DM_TRY(value_at(row, index));
  if (v.size() >= 8) return static_cast<std::int64_t>(dm_u64(u8(v)));
  // Four to seven bytes are read as a signed 32-bit number from the first four. The cast to int32
  // comes first so that the sign carries over: FF FF FF FF gives -1, not 4294967295.
  if (v.size() >= 4) return static_cast<std::int64_t>(static_cast<std::int32_t>(dm_u32(u8(v))));
  return unexpected(DmProtocolError::decode(fmt::format("column {} too short for i64", index)));
}

}  // namespace vn::wire::dameng
