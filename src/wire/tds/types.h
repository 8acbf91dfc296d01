#pragma once

// Column descriptions and typed values of TDS 7.4 replies.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "text/time.h"

namespace vn::tds {

// Wire data types, as the server announces them in column metadata.
enum class WireType : std::uint8_t {
  null_type = 0x1F,
  int1 = 0x30,
  bit = 0x32,
  int2 = 0x34,
  int4 = 0x38,
  datetim4 = 0x3A,
  flt4 = 0x3B,
  money = 0x3C,
  datetime = 0x3D,
  flt8 = 0x3E,
  money4 = 0x7A,
  int8 = 0x7F,
  guid = 0x24,
  intn = 0x26,
  bitn = 0x68,
  decimaln = 0x6A,
  numericn = 0x6C,
  fltn = 0x6D,
  moneyn = 0x6E,
  datetimn = 0x6F,
  daten = 0x28,
  timen = 0x29,
  datetime2n = 0x2A,
  datetimeoffsetn = 0x2B,
  bigvarbin = 0xA5,
  bigvarchr = 0xA7,
  bigbinary = 0xAD,
  bigchar = 0xAF,
  nvarchar = 0xE7,
  nchar = 0xEF,
  xml = 0xF1,
  udt = 0xF0,
  text = 0x23,
  image = 0x22,
  ntext = 0x63,
  ssvariant = 0x62,
};

// The 5-byte collation of a character column or of the server.
struct Collation {
  std::uint32_t info = 0;  // LCID in bits 0-19, flags above
  std::uint8_t sort_id = 0;
  std::uint32_t lcid() const { return info & 0xFFFFF; }
  bool utf8() const { return (info >> 26) & 1; }
};

struct TypeInfo {
  WireType type = WireType::null_type;
  std::uint32_t max_length = 0;  // bytes; 0xFFFF for the long (chunked) forms of the 16-bit types
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  Collation collation;
  bool plp = false;  // value travels in chunks (max types, xml, udt)
};

struct Column {
  std::string name;  // UTF-8, empty for an unnamed expression
  TypeInfo type;
  std::uint16_t flags = 0;
  bool nullable() const { return flags & 0x0001; }
};

using Columns = std::vector<Column>;

// The name of a column's wire type, as result descriptions show it ("Int4", "NVarchar" ...).
std::string wire_type_name(const TypeInfo& type);

// Typed values. Each kind maps to one value form of the system's result rows.
struct Decimal {
  std::string text;  // exact: digits, a point and `scale` digits when scale > 0, "-" in front
};
struct DateTime {  // datetime, smalldatetime, datetime2 (no offset)
  text::CivilTime civil;
};
struct Date {
  text::CivilTime civil;
};
struct TimeOfDay {
  std::uint64_t nanos = 0;  // since midnight
};
struct DateTimeOffset {
  text::EpochTime utc;
  std::int16_t offset_minutes = 0;
};
struct Binary {
  std::string bytes;
};
struct Guid {
  std::string text;  // upper-case hexadecimal in 8-4-4-4-12 groups, as the server writes it
};
struct Xml {
  std::string text;
};
struct Null {};

using Value =
    std::variant<Null, std::string, std::int64_t, std::int32_t, std::int16_t, std::uint8_t, bool, double,
                 float, Decimal, DateTime, Date, TimeOfDay, DateTimeOffset, Binary, Guid, Xml>;

using Row = std::vector<Value>;

}  // namespace vn::tds
