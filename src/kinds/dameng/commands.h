#pragma once

// The Dameng browse commands and the ad-hoc statement command, after their arguments were
// decoded: the commands of the schema kinds (kinds/schema_commands.h) over the Dameng part,
// which commands.cpp defines.

#include "kinds/schema_commands.h"

namespace vn::kinds::dameng {

struct DamengPart;
using DamengCommands = SchemaCommands<DamengPart>;

inline constexpr auto get_dameng_schemas = &DamengCommands::schemas;
inline constexpr auto get_dameng_tables = &DamengCommands::tables;
inline constexpr auto get_dameng_views = &DamengCommands::views;
inline constexpr auto get_dameng_view_ddl = &DamengCommands::view_ddl;
inline constexpr auto get_dameng_table_ddl = &DamengCommands::table_ddl;
inline constexpr auto get_dameng_table_structure = &DamengCommands::table_structure;
inline constexpr auto get_dameng_table_indexes = &DamengCommands::table_indexes;
inline constexpr auto execute_dameng_query = &DamengCommands::execute;

}  // namespace vn::kinds::dameng
