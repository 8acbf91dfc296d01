#pragma once

// The eight commands of the kinds whose saved source is a record loaded and probed for each call
// and whose catalogue is schemas of tables and views (Oracle, Dameng): the schema, table and
// view names, the view's DDL, the table's DDL, its columns and its indexes, and the ad-hoc
// statement. Each answers the reply envelope's JSON text, or fails with the local database's
// text. What differs between the kinds is `Kind`, which the kind's commands.cpp defines and
// instantiates these over (the work is in kinds/schema_commands_body.h); the kind's commands.h
// gives them the kind's names (get_oracle_schemas ...).

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "registry/context.h"

namespace vn::kinds {

template <class Kind>
struct SchemaCommands {
  using Reply = asio::awaitable<Result<std::string>>;
  static Reply schemas(registry::Context ctx, std::string id);
  static Reply tables(registry::Context ctx, std::string id, std::string schema);
  static Reply views(registry::Context ctx, std::string id, std::string schema);
  static Reply view_ddl(registry::Context ctx, std::string id, std::string schema, std::string view);
  static Reply table_ddl(registry::Context ctx, std::string id, std::string schema, std::string table);
  static Reply table_structure(registry::Context ctx, std::string id, std::string schema, std::string table);
  static Reply table_indexes(registry::Context ctx, std::string id, std::string schema, std::string table);
  static Reply execute(registry::Context ctx, std::string id, std::string query,
                       std::optional<std::string> schema);
};

}  // namespace vn::kinds
