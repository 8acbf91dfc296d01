/*
 * Fills the command template of the schema kinds with the Dameng loader, listers, catalogue reads
 * and statement runner. DamengPart holds no state, just types, constants and one forwarding
 * function. The explicit instantiation at the end emits the members that commands.h points to,
 * where DamengPart is merely declared.
 */
#include "kinds/dameng/commands.h"

#include <string_view>
#include <utility>

#include "kinds/dameng/connection.h"
#include "kinds/dameng/executor.h"
#include "kinds/dameng/values.h"
#include "kinds/schema_commands_body.h"
#include "query/statement_guards.h"

namespace vn::kinds::dameng {

// The kind's part of the schema kinds' commands.
struct DamengPart {
  using Record = DamengConnector;
  using Target = DamengTarget;
  static constexpr std::string_view name = "dameng";
  static constexpr std::string_view log_target = kLogTarget;
  static constexpr auto load = load_dameng_datasource;
  static constexpr auto list_schemas = list_dameng_schemas;
  static constexpr auto list_tables = list_dameng_tables;
  static constexpr auto list_views = list_dameng_views;
  static constexpr auto view_ddl = query_dameng_view_ddl;
  static constexpr auto table_ddl = query_dameng_table_ddl;
  static constexpr auto columns = query_dameng_columns;
  static constexpr auto indexes = query_dameng_indexes;
  template <class F>
  static auto blocking(std::string_view failure_text, Target target, F op) {
    return run_dameng_blocking(failure_text, std::move(target), std::move(op));
  }
  static constexpr query::SqlKind sql_kind = query::SqlKind::dameng;
  static constexpr std::string_view auth_text = query::kDamengAuthFailedText;
  // run_dameng_query uses the addresses in its target as they stand, so this lookup has to fill
  // them first. Catalogue reads need no such step: run_dameng_call does it for them.
  static constexpr auto look_up = with_addresses;
  static constexpr auto run_query = run_dameng_query;
};

}  // namespace vn::kinds::dameng

// The commands that commands.h names.
template struct vn::kinds::SchemaCommands<vn::kinds::dameng::DamengPart>;
