#pragma once

// The type names that result columns report in `column_types`, per kind.

#include <cstdint>
#include <string>
#include <string_view>

namespace vn::query {

// MySQL protocol column flags read by the type names.
inline constexpr std::uint32_t kMySqlUnsignedFlag = 0x20;
inline constexpr std::uint32_t kMySqlBinaryFlag = 0x80;
inline constexpr std::uint32_t kMySqlEnumFlag = 0x100;

// A MySQL or OceanBase column by its protocol type code, flags and declared display length
// (TINYINT(1) has length 1 and is BOOLEAN). A code outside the protocol's list is "UNKNOWN".
std::string_view mysql_column_type_name(std::uint8_t type_code, std::uint32_t flags, std::uint64_t length);

// A PostgreSQL column by its type oid: the built-in name in upper case ("INT4[]" for an
// array, "CHAR" for blank-padded character, "\"CHAR\"" for the one-byte type); any other
// type by `catalog_name` as the server's catalog gives it, "?" when that is not known.
std::string postgres_column_type_name(std::uint32_t type_oid, std::string_view catalog_name);

// A SQL Server column by the TDS data type byte of its metadata ("BigVarChar", "NVarchar");
// an unknown byte is "Unknown".
std::string_view sqlserver_column_type_name(std::uint8_t tds_type);

}  // namespace vn::query
