#pragma once

// The seven browse commands of the kinds whose saved source is a record loaded and probed for
// each call and whose catalogue is schemas of tables and views (Oracle, Dameng): the schema,
// table and view names through the kind's listings, and the view's DDL, the table's DDL, its
// columns and its indexes, each a catalogue read that the command runs in the kind's blocking
// frame. They run in the one browse flow; what differs between the kinds is `Kind`:
//
//   Kind::Record, Kind::Target             the loaded record and a session target made from it
//   Kind::name, Kind::log_target           "oracle" in the call lines ("get_oracle_schemas ..."),
//                                          the commands' log target
//   Kind::load(ctx, id)                    load and probe the saved source
//   Kind::list_schemas(record)             the three listings (each in the blocking frame)
//   Kind::list_tables(record, schema)
//   Kind::list_views(record, schema)
//   Kind::blocking(failure_text, target, op)   one catalogue read in the blocking frame
//   Kind::view_ddl, Kind::table_ddl, Kind::columns, Kind::indexes
//                                          the four reads: (target, schema, name) -> Result<...>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/browse_flow.h"
#include "log/log.h"
#include "records/query_result.h"
#include "registry/context.h"

namespace vn::kinds {

template <class Kind>
struct SchemaBrowse {
  using Record = typename Kind::Record;
  using Target = typename Kind::Target;
  using Names = std::vector<std::string>;
  using Columns = std::vector<records::OracleColumnInfo>;
  using Indexes = std::vector<records::OracleIndexInfo>;
  template <class T>
  using Operation = std::function<asio::awaitable<Result<T>>(const Record&)>;
  template <class T>
  using SuccessLine = std::function<std::string(const T&)>;

  static asio::awaitable<Result<std::string>> schemas(registry::Context ctx, std::string id) {
    log::info(Kind::log_target, "get_{}_schemas called for datasource: {}", Kind::name, id);
    Operation<Names> op = [](const Record& r) { return Kind::list_schemas(r); };
    SuccessLine<Names> success = [](const Names& n) { return fmt::format("Found {} schemas", n.size()); };
    co_return co_await run<Names, Names>(std::move(ctx), std::move(id), records::kSchemasKey, std::move(op),
                                         "Failed to get schemas: ", std::move(success));
  }

  static asio::awaitable<Result<std::string>> tables(registry::Context ctx, std::string id,
                                                     std::string schema) {
    log::info(Kind::log_target, "get_{}_tables called for datasource: {}, schema: {}", Kind::name, id,
              schema);
    Operation<Names> op = [schema](const Record& r) { return Kind::list_tables(r, schema); };
    SuccessLine<Names> success = [schema](const Names& n) {
      return fmt::format("Found {} tables in schema {}", n.size(), schema);
    };
    co_return co_await run<Names, Names>(std::move(ctx), std::move(id), records::kTablesKey, std::move(op),
                                         "Failed to get tables: ", std::move(success));
  }

  static asio::awaitable<Result<std::string>> views(registry::Context ctx, std::string id,
                                                    std::string schema) {
    log::info(Kind::log_target, "get_{}_views called for datasource: {}, schema: {}", Kind::name, id, schema);
    Operation<Names> op = [schema](const Record& r) { return Kind::list_views(r, schema); };
    SuccessLine<Names> success = [schema](const Names& n) {
      return fmt::format("Found {} views in schema {}", n.size(), schema);
    };
    co_return co_await run<Names, Names>(std::move(ctx), std::move(id), records::kViewsKey, std::move(op),
                                         "Failed to get views: ", std::move(success));
  }

  static asio::awaitable<Result<std::string>> view_ddl(registry::Context ctx, std::string id,
                                                       std::string schema, std::string view) {
    log::info(Kind::log_target, "get_{}_view_ddl called for datasource: {}, schema: {}, view: {}", Kind::name,
              id, schema, view);
    auto op = framed<std::string>("View DDL query task failed: {}", [schema, view](const Target& t) {
      return Kind::view_ddl(t, schema, view);
    });
    SuccessLine<std::string> success = [schema, view](const std::string&) {
      return fmt::format("Got DDL for view {}.{}", schema, view);
    };
    co_return co_await run<std::optional<std::string>, std::string>(
        std::move(ctx), std::move(id), records::kDdlKey, std::move(op),
        "Failed to get view DDL: ", std::move(success));
  }

  static asio::awaitable<Result<std::string>> table_ddl(registry::Context ctx, std::string id,
                                                        std::string schema, std::string table) {
    log::info(Kind::log_target, "get_{}_table_ddl called for datasource: {}, schema: {}, table: {}",
              Kind::name, id, schema, table);
    auto op = framed<std::string>("DDL query task failed: {}", [schema, table](const Target& t) {
      return Kind::table_ddl(t, schema, table);
    });
    SuccessLine<std::string> success = [schema, table](const std::string&) {
      return fmt::format("Got DDL for table {}.{}", schema, table);
    };
    co_return co_await run<std::optional<std::string>, std::string>(
        std::move(ctx), std::move(id), records::kDdlKey, std::move(op),
        "Failed to get table DDL: ", std::move(success));
  }

  static asio::awaitable<Result<std::string>> table_structure(registry::Context ctx, std::string id,
                                                              std::string schema, std::string table) {
    log::info(Kind::log_target, "get_{}_table_structure called for datasource: {}, schema: {}, table: {}",
              Kind::name, id, schema, table);
    auto op = framed<Columns>("Column query task failed: {}",
                              [schema, table](const Target& t) { return Kind::columns(t, schema, table); });
    SuccessLine<Columns> success = [schema, table](const Columns& c) {
      return fmt::format("Got {} columns for table {}.{}", c.size(), schema, table);
    };
    co_return co_await run<Columns, Columns>(std::move(ctx), std::move(id), records::kColumnsKey,
                                             std::move(op),
                                             "Failed to get table structure: ", std::move(success));
  }

  static asio::awaitable<Result<std::string>> table_indexes(registry::Context ctx, std::string id,
                                                            std::string schema, std::string table) {
    log::info(Kind::log_target, "get_{}_table_indexes called for datasource: {}, schema: {}, table: {}",
              Kind::name, id, schema, table);
    auto op = framed<Indexes>("Index query task failed: {}",
                              [schema, table](const Target& t) { return Kind::indexes(t, schema, table); });
    SuccessLine<Indexes> success = [schema, table](const Indexes& i) {
      return fmt::format("Got {} indexes for table {}.{}", i.size(), schema, table);
    };
    co_return co_await run<Indexes, Indexes>(std::move(ctx), std::move(id), records::kIndexesKey,
                                             std::move(op),
                                             "Failed to get table indexes: ", std::move(success));
  }

 private:
  template <class Payload, class T>
  static asio::awaitable<Result<std::string>> run(registry::Context ctx, std::string id, std::string_view key,
                                                  Operation<T> op, std::string_view failure_line,
                                                  SuccessLine<T> success_line) {
    BrowseTexts texts{key, Kind::log_target, failure_line};
    SourceLoader<Record> load = answered_loader<Record>(
        [](registry::Context c, std::string i) { return Kind::load(std::move(c), std::move(i)); });
    co_return co_await browse<Payload, Record, T>(std::move(ctx), std::move(id), texts, std::move(load),
                                                  std::move(op), std::move(success_line));
  }

  // One of the four reads the command itself puts in the blocking frame.
  template <class T, class Op>
  static Operation<T> framed(std::string_view failure_text, Op op) {
    return [failure_text, op](const Record& record) -> asio::awaitable<Result<T>> {
      Target target = record.target();
      co_return co_await Kind::blocking(failure_text, std::move(target), op);
    };
  }
};

}  // namespace vn::kinds
