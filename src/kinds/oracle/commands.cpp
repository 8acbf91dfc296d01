/*
 * Plugs the Oracle functions into the shared schema command template. OraclePart is a table of
 * compile-time hooks: the loader, the listers, the DDL and structure queries, and the statement
 * runner. The explicit instantiation at the end must follow the complete struct, because
 * commands.h only declares OraclePart.
 */
#include "kinds/oracle/commands.h"

#include <string_view>
#include <utility>

#include "kinds/oracle/connection.h"
#include "kinds/oracle/errors.h"
#include "kinds/oracle/executor.h"
#include "kinds/schema_commands_body.h"
#include "query/statement_guards.h"

namespace vn::kinds::oracle {

// The kind's part of the schema kinds' commands.
struct OraclePart {
  using Record = OracleConnector;
  using Target = OracleTarget;
  static constexpr std::string_view name = "oracle";
  static constexpr std::string_view log_target = kLogTarget;
  static constexpr auto load = load_oracle_datasource;
  static constexpr auto list_schemas = list_oracle_schemas;
  static constexpr auto list_tables = list_oracle_tables;
  static constexpr auto list_views = list_oracle_views;
  static constexpr auto view_ddl = query_oracle_view_ddl;
  static constexpr auto table_ddl = query_oracle_table_ddl;
  static constexpr auto columns = query_oracle_columns;
  static constexpr auto indexes = query_oracle_indexes;
  // A template wrapper, since run_oracle_blocking deduces F from each call and so has no single
  // address to store like the hooks around it.
  template <class F>
  static auto blocking(std::string_view failure_text, Target target, F op) {
    return run_oracle_blocking(failure_text, std::move(target), std::move(op));
  }
  static constexpr query::SqlKind sql_kind = query::SqlKind::oracle;
  static constexpr std::string_view auth_text = query::kOracleAuthFailedText;
  // run_oracle_query logs on with the target's host as given; unlike operations sent through
  // `blocking`, it has no lookup inside.
  static constexpr auto look_up = with_address;
  static constexpr auto run_query = run_oracle_query;
};

}  // namespace vn::kinds::oracle

// The commands that commands.h names.
template struct vn::kinds::SchemaCommands<vn::kinds::oracle::OraclePart>;
