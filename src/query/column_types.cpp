/*
 * Maps the type code that a database protocol attaches to a result column to a readable type name.
 * The three functions are independent and keep no state: MySQL and SQL Server codes go through a
 * switch, PostgreSQL oids through a binary search in a constant table. The switches return views
 * of string literals, which stay valid for the whole run, while the PostgreSQL lookup returns an
 * owned string because its fallback copies a name that belongs to the caller. No input is an
 * error: a code without an entry ends in a fallback name.
 */
#include "query/column_types.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vn::query {

// The type code picks the case and the flags only refine it: the unsigned bit counts for the five
// integer codes, the binary bit for the string and blob codes. Code 0x08 with flags 0x20 gives
// "BIGINT UNSIGNED", while 0x05 gives "DOUBLE" whatever the flags are.
std::string_view mysql_column_type_name(std::uint8_t type_code, std::uint32_t flags, std::uint64_t length) {
  const bool is_unsigned = (flags & kMySqlUnsignedFlag) != 0;
  const bool is_binary = (flags & kMySqlBinaryFlag) != 0;
  switch (type_code) {
    case 0x00:
    case 0xF6:
      return "DECIMAL";
    case 0x01:
      // The length is tested before the sign, so a column of length 1 is BOOLEAN even with the
      // unsigned bit set. Length 4 with flags 0x20 gives "TINYINT UNSIGNED".
      if (length == 1) return "BOOLEAN";
      return is_unsigned ? "TINYINT UNSIGNED" : "TINYINT";
    case 0x02:
      return is_unsigned ? "SMALLINT UNSIGNED" : "SMALLINT";
    case 0x03:
      return is_unsigned ? "INT UNSIGNED" : "INT";
    case 0x04:
      return "FLOAT";
    case 0x05:
      return "DOUBLE";
    case 0x06:
      return "NULL";
    case 0x07:
      return "TIMESTAMP";
    case 0x08:
      return is_unsigned ? "BIGINT UNSIGNED" : "BIGINT";
    case 0x09:
      return is_unsigned ? "MEDIUMINT UNSIGNED" : "MEDIUMINT";
    case 0x0A:
      return "DATE";
    case 0x0B:
      return "TIME";
    case 0x0C:
      return "DATETIME";
    case 0x0D:
      return "YEAR";
    case 0x0F:
    case 0xFD:
      // Text and byte strings share these codes, so the binary bit alone tells them apart; the
      // blob cases below work the same way.
      return is_binary ? "VARBINARY" : "VARCHAR";
    case 0x10:
      return "BIT";
    case 0xF5:
      return "JSON";
    case 0xF7:
      return "ENUM";
    case 0xF8:
      return "SET";
    case 0xF9:
      return is_binary ? "TINYBLOB" : "TINYTEXT";
    case 0xFA:
      return is_binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case 0xFB:
      return is_binary ? "LONGBLOB" : "LONGTEXT";
    case 0xFC:
      return is_binary ? "BLOB" : "TEXT";
    case 0xFE:
      // The binary bit wins over the enum bit, so the order of these two tests matters: flags
      // 0x180 give BINARY, 0x100 gives ENUM and 0 gives CHAR. The protocol can send an enum column
      // under this string code, hence the second test besides the 0xF7 case.
      if (is_binary) return "BINARY";
      return (flags & kMySqlEnumFlag) != 0 ? "ENUM" : "CHAR";
    case 0xFF:
      return "GEOMETRY";
    default:
      return "UNKNOWN";
  }
}

namespace {

// Built-in types by oid, ascending.
constexpr std::pair<std::uint32_t, std::string_view> kPostgresTypes[] = {
    {16, "BOOL"},
    {17, "BYTEA"},
    {18, "\"CHAR\""},
    {19, "NAME"},
    {20, "INT8"},
    {21, "INT2"},
    {23, "INT4"},
    {25, "TEXT"},
    {26, "OID"},
    {114, "JSON"},
    {199, "JSON[]"},
    {600, "POINT"},
    {601, "LSEG"},
    {602, "PATH"},
    {603, "BOX"},
    {604, "POLYGON"},
    {628, "LINE"},
    {629, "LINE[]"},
    {650, "CIDR"},
    {651, "CIDR[]"},
    {700, "FLOAT4"},
    {701, "FLOAT8"},
    {705, "UNKNOWN"},
    {718, "CIRCLE"},
    {719, "CIRCLE[]"},
    {774, "MACADDR8"},
    {775, "MACADDR8[]"},
    {790, "MONEY"},
    {791, "MONEY[]"},
    {829, "MACADDR"},
    {869, "INET"},
    {1000, "BOOL[]"},
    {1001, "BYTEA[]"},
    {1002, "\"CHAR\"[]"},
    {1003, "NAME[]"},
    {1005, "INT2[]"},
    {1007, "INT4[]"},
    {1009, "TEXT[]"},
    {1014, "CHAR[]"},
    {1015, "VARCHAR[]"},
    {1016, "INT8[]"},
    {1017, "POINT[]"},
    {1018, "LSEG[]"},
    {1019, "PATH[]"},
    {1020, "BOX[]"},
    {1021, "FLOAT4[]"},
    {1022, "FLOAT8[]"},
    {1027, "POLYGON[]"},
    {1028, "OID[]"},
    {1040, "MACADDR[]"},
    {1041, "INET[]"},
    {1042, "CHAR"},
    {1043, "VARCHAR"},
    {1082, "DATE"},
    {1083, "TIME"},
    {1114, "TIMESTAMP"},
    {1115, "TIMESTAMP[]"},
    {1182, "DATE[]"},
    {1183, "TIME[]"},
    {1184, "TIMESTAMPTZ"},
    {1185, "TIMESTAMPTZ[]"},
    {1186, "INTERVAL"},
    {1187, "INTERVAL[]"},
    {1231, "NUMERIC[]"},
    {1266, "TIMETZ"},
    {1270, "TIMETZ[]"},
    {1560, "BIT"},
    {1561, "BIT[]"},
    {1562, "VARBIT"},
    {1563, "VARBIT[]"},
    {1700, "NUMERIC"},
    {2249, "RECORD"},
    {2278, "VOID"},
    {2287, "RECORD[]"},
    {2950, "UUID"},
    {2951, "UUID[]"},
    {3802, "JSONB"},
    {3807, "JSONB[]"},
    {3904, "INT4RANGE"},
    {3905, "INT4RANGE[]"},
    {3906, "NUMRANGE"},
    {3907, "NUMRANGE[]"},
    {3908, "TSRANGE"},
    {3909, "TSRANGE[]"},
    {3910, "TSTZRANGE"},
    {3911, "TSTZRANGE[]"},
    {3912, "DATERANGE"},
    {3913, "DATERANGE[]"},
    {3926, "INT8RANGE"},
    {3927, "INT8RANGE[]"},
    {4072, "JSONPATH"},
    {4073, "JSONPATH[]"},
};

}  // namespace

std::string postgres_column_type_name(std::uint32_t type_oid, std::string_view catalog_name) {
  const auto* end = std::end(kPostgresTypes);
  // The search finds the first entry whose oid is not below type_oid, which holds only while the
  // table stays sorted. An entry added out of order could make itself or its neighbours
  // unreachable, without any error.
  const auto* it = std::lower_bound(std::begin(kPostgresTypes), end, type_oid,
                                    [](const auto& entry, std::uint32_t oid) { return entry.first < oid; });
  // The end test must come first, as an oid above the last entry, such as 5000, leaves nothing to
  // dereference. The equality test rejects a near miss: 24 is not in the table, so the search
  // stops at 25, and without the test it would be reported as TEXT.
  if (it != end && it->first == type_oid) return std::string(it->second);
  if (catalog_name.empty()) return "?";
  return std::string(catalog_name);
}

// Only the type byte is looked at, so types that TDS tells apart by a length or precision sent
// beside it share one name here.
std::string_view sqlserver_column_type_name(std::uint8_t tds_type) {
  switch (tds_type) {
    case 0x1F:
      return "Null";
    case 0x30:
      return "Int1";
    case 0x32:
      return "Bit";
    case 0x34:
      return "Int2";
    case 0x38:
      return "Int4";
    case 0x3A:
      return "Datetime4";
    case 0x3B:
      return "Float4";
    case 0x3C:
      return "Money";
    case 0x3D:
      return "Datetime";
    case 0x3E:
      return "Float8";
    case 0x7A:
      return "Money4";
    case 0x7F:
      return "Int8";
    case 0x24:
      return "Guid";
    case 0x26:
      // One code covers integers of several widths, so a nullable 4-byte and a nullable 8-byte
      // column both read "Intn", while the fixed-width codes above name their size.
      return "Intn";
    case 0x68:
      return "Bitn";
    case 0x6A:
      return "Decimaln";
    case 0x6C:
      return "Numericn";
    case 0x6D:
      return "Floatn";
    case 0x6E:
      return "Money";  // MONEYN carries no name of its own
    case 0x6F:
      return "Datetimen";
    case 0x28:
      return "Daten";
    case 0x29:
      return "Timen";
    case 0x2A:
      return "Datetime2";
    case 0x2B:
      return "DatetimeOffsetn";
    case 0xA5:
      return "BigVarBin";
    case 0xA7:
      return "BigVarChar";
    case 0xAD:
      return "BigBinary";
    case 0xAF:
      return "BigChar";
    case 0xE7:
      return "NVarchar";
    case 0xEF:
      return "NChar";
    case 0xF1:
      return "Xml";
    case 0xF0:
      return "Udt";
    case 0x23:
      return "Text";
    case 0x22:
      return "Image";
    case 0x63:
      return "NText";
    case 0x62:
      return "SSVariant";
    default:
      return "Unknown";
  }
}

}  // namespace vn::query
