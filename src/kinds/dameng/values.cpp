#include "kinds/dameng/values.h"

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "wire/dameng/row.h"

namespace vn::query {
namespace {

namespace dm = wire::dameng;

constexpr std::uint64_t kExactIntegerLimit = 9007199254740992ULL;  // 2^53

void write_integer(json::Writer& out, std::int64_t v) {
  // The magnitude taken without negating, so the most negative value is text as well.
  const std::uint64_t magnitude =
      v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  if (magnitude < kExactIntegerLimit) {
    out.write_int(v);
  } else {
    out.write_string(fmt::format("{}", v));
  }
}

// The strict text, else the text with U+FFFD for each ill-formed sequence: the writer's own
// handling of bytes that are not UTF-8 is that same replacement, so the bytes go to it directly
// rather than being checked, and copied when they fail, first. The value is present.
void write_text(json::Writer& out, const dm::DmRow& row, std::size_t index) {
  out.write_string(row.values[index].bytes());
}

bool read_integer(json::Writer& out, const dm::DmRow& row, std::size_t index) {
  const std::string_view bytes = row.values[index].bytes();
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() == 1) {
    write_integer(out, static_cast<std::int8_t>(b[0]));
    return true;
  }
  if (bytes.size() == 2) {
    write_integer(out, static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | (b[1] << 8))));
    return true;
  }
  auto v = dm::dm_row_get_i64(row, index);
  if (!v) return false;
  write_integer(out, *v);
  return true;
}

bool read_double(json::Writer& out, const dm::DmRow& row, std::size_t index) {
  auto v = dm::dm_row_get_f64(row, index);
  if (!v) return false;
  if (std::isfinite(*v)) {
    out.write_double(*v);
  } else {
    out.write_null();
  }
  return true;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void write_dameng_value(json::Writer& out, const dm::DmRow& row, std::size_t index, std::uint32_t kind) {
  if (index >= row.values.size() || row.values[index].is_null()) {
    out.write_null();
    return;
  }
  // An empty value is an empty text; a number, a time or a date has no empty form.
  if (row.values[index].size == 0 && kind >= 1 && kind <= 12 && kind != 3) {
    out.write_null();
    return;
  }
  switch (kind) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      if (read_integer(out, row, index)) return;
      break;
    case 7:
    case 8:
      if (read_double(out, row, index)) return;
      break;
    case 12:
    case 10: {
      // The usual lengths are written from a buffer on the stack; others as their reading says.
      const std::size_t size = row.values[index].size;
      if (size == 7 || (kind == 12 && size == 11)) {
        std::array<char, dm::kDmDateTimeTextRoom> room;
        return out.write_string(dm::dm_date_time_text(row.values[index].bytes(), room));
      }
      auto v = kind == 12 ? dm::dm_row_get_datetime(row, index) : dm::dm_row_get_date(row, index);
      if (v) return out.write_string(*v);
      break;
    }
    default:
      break;
  }
  write_text(out, row, index);
}

std::string dameng_value_to_json(const dm::DmRow& row, std::size_t index, std::uint32_t kind) {
  json::Writer out;
  write_dameng_value(out, row, index, kind);
  return out.take();
}

bool is_dameng_system_schema(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSystem{"SYS",    "SYSDBA",   "SYSSSO",    "CTISYS",
                                                           "SYSJOB", "DBMS_JOB", "SYSAUDITOR"};
  for (std::string_view s : kSystem) {
    if (name == s) return true;
  }
  return false;
}

std::string translate_dameng_error(std::string_view t) {
  if (contains(t, "authentication") || contains(t, "login") || contains(t, "password")) {
    return std::string(kDamengAuthFailedText);
  }
  if (contains(t, "refused") || contains(t, "connect")) {
    return fmt::format("连接失败，请检查主机和端口是否正确。\n\n原始错误: {}", t);
  }
  return std::string(t);
}

std::string translate_dameng_error(const dm::DmError& error) {
  return translate_dameng_error(error.display());
}

}  // namespace vn::query
