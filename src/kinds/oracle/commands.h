#pragma once

// The Oracle browse commands and the ad-hoc statement command, after their arguments were
// decoded: the commands of the schema kinds (kinds/schema_commands.h) over the Oracle part,
// which commands.cpp defines.

#include "kinds/schema_commands.h"

namespace vn::kinds::oracle {

struct OraclePart;
using OracleCommands = SchemaCommands<OraclePart>;

inline constexpr auto get_oracle_schemas = &OracleCommands::schemas;
inline constexpr auto get_oracle_tables = &OracleCommands::tables;
inline constexpr auto get_oracle_views = &OracleCommands::views;
inline constexpr auto get_oracle_view_ddl = &OracleCommands::view_ddl;
inline constexpr auto get_oracle_table_ddl = &OracleCommands::table_ddl;
inline constexpr auto get_oracle_table_structure = &OracleCommands::table_structure;
inline constexpr auto get_oracle_table_indexes = &OracleCommands::table_indexes;
inline constexpr auto execute_oracle_query = &OracleCommands::execute;

}  // namespace vn::kinds::oracle
