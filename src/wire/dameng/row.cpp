#include "wire/dameng/row.h"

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

std::string date_time_text(std::string_view v) {
  const std::uint8_t* b = u8(v);
  const unsigned year = (static_cast<unsigned>(b[0]) << 8) | b[1];
  std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, b[2], b[3], b[4], b[5], b[6]);
  if (v.size() == 11) {
    const std::uint32_t fraction = (static_cast<std::uint32_t>(b[7]) << 24) |
                                   (static_cast<std::uint32_t>(b[8]) << 16) |
                                   (static_cast<std::uint32_t>(b[9]) << 8) | b[10];
    if (fraction != 0) out += fmt::format(".{:09}", fraction);
  }
  return out;
}

// Describes the first ill-formed sequence of `bytes` (which is not valid UTF-8).
std::string utf8_fault(std::string_view bytes) {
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
  if (v.size() >= 4) return static_cast<std::int64_t>(static_cast<std::int32_t>(dm_u32(u8(v))));
  return unexpected(DmProtocolError::decode(fmt::format("column {} too short for i64", index)));
}

}  // namespace vn::wire::dameng
