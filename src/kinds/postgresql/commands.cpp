/*
 * Answers the PostgreSQL browse commands (databases, schemas, tables, views, DDL, columns,
 * indexes) and runs ad-hoc statements. A browse command logs its call, builds an operation that
 * queries a connected PostgresConnector, and passes it to run_browse, which adds the connection
 * loader and hands both to the shared browse flow. The plain name lists go through names_command
 * first, and those bound to a schema through schema_list before that. Catalogue reads go through
 * fetch_on, under the pool's catalogue deadline. execute_postgresql_query takes a separate road:
 * its own loader and a gated runner, given to the shared execute flow.
 */
#include "kinds/postgresql/commands.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kinds/browse_flow.h"
#include "kinds/execute_flow.h"
#include "kinds/postgresql/connector.h"
#include "kinds/postgresql/executor.h"
#include "kinds/postgresql/values.h"
#include "log/log.h"
#include "records/columns.h"
#include "records/query_result.h"
#include "text/debug_form.h"

namespace vn::postgresql {

namespace {

using Names = std::vector<std::string>;
using Columns = std::vector<records::PostgresColumnInfo>;
using Indexes = std::vector<records::PostgresIndexInfo>;

// Prepares text for a single-quoted SQL literal: it's becomes it''s. The callers add the
// surrounding quotes themselves.
std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out;
}

using Source = std::unique_ptr<PostgresConnector>;

// The command connection of the call, with the proxy fallback; its failure is answered.
kinds::SourceLoader<Source> connector_of(std::optional<std::string> database, PgPoolOptions options) {
  // The captures live in the closure, not in the coroutine's frame, so the loader object must
  // outlive the awaitable it returns. run_browse hands it to the browse flow by move for that
  // reason.
  return [database, options](registry::Context ctx, vn::database::Pool pool,
                             std::string id) -> asio::awaitable<kinds::Sourced<Source>> {
    auto conn = co_await connect_postgresql_with_fallback(std::move(ctx), std::move(pool), std::move(id),
                                                          database, options);
    // The failure is wrapped as a Result<Source>, the inner value of Sourced, so it reaches the
    // flow as an outcome to answer with and not as an error of the loader itself.
    if (conn.error) co_return Result<Source>(Err{std::move(*conn.error)});
    co_return Result<Source>(std::move(conn.record));
  };
}

// The database work of one browse command, run on a connected record. Its error text is already
// complete, prefix included.
template <class T>
using Operation = std::function<asio::awaitable<Result<T>>(const PostgresConnector&)>;

// Payload is the type placed in the reply under key, T the type the operation yields; they differ
// for the DDL commands, which yield a string and reply with an optional one. key and failure_line
// are views held across the wait, so callers pass literals or constants.
template <class Payload, class T>
asio::awaitable<CommandReply> run_browse(registry::Context ctx, std::string id,
                                         std::optional<std::string> database, PgPoolOptions options,
                                         std::string_view key, Operation<T> op, std::string_view failure_line,
                                         std::function<std::string(const T&)> success_line) {
  // The flow deals in the owning pointer, the operations in the connector itself; this adapter
  // dereferences one into the other.
  std::function<asio::awaitable<Result<T>>(const Source&)> on_source = [op](const Source& s) {
    return op(*s);
  };
  kinds::SourceLoader<Source> load = connector_of(std::move(database), options);
  co_return co_await kinds::browse<Payload, Source, T>(
      std::move(ctx), std::move(id), {key, kCommandsLogTarget, failure_line}, std::move(load),
      std::move(on_source), std::move(success_line));
}

// Runs one catalogue query with params bound in order to $1, $2 and so on. params is taken by
// value, so the texts stay in this frame while the query runs; sql is a view and must outlive the
// wait. A record without a pool gives the bare not-connected text, which callers pass on without
// their own prefix.
asio::awaitable<Result<PgRows>> fetch_on(const PostgresConnector& record, std::string_view sql,
                                         std::vector<std::string> params) {
  if (record.pool() == nullptr) co_return err(std::string(kNotConnectedText));
  const PgPool& pool = *record.pool();
  co_return co_await pool.fetch_within(pool.options().catalogue_deadline, sql, params);
}

// What sets one name list apart from another. All three members are views, so they must point at
// literals or constants: the struct is copied into an operation that runs later.
struct NamesCommand {
  std::string_view sql;
  std::string_view payload_key;
  std::string_view failure_prefix;  // "Failed to get tables: "
};

// Runs a query whose first column is a name and replies with the names in row order. Rows with an
// unreadable name are skipped, and no rows at all is a success with an empty list.
asio::awaitable<CommandReply> names_command(registry::Context ctx, std::string id,
                                            std::optional<std::string> database, NamesCommand command,
                                            std::vector<std::string> params,
                                            std::function<std::string(const Names&)> success_line,
                                            PgPoolOptions options) {
  Operation<Names> op = [command, params](const PostgresConnector& record) -> asio::awaitable<Result<Names>> {
    // Checked here although fetch_on checks it too: the errors of fetch_on get the command's
    // prefix below, and the not-connected text has to go out without one.
    if (record.pool() == nullptr) co_return err(std::string(kNotConnectedText));
    auto rows = co_await fetch_on(record, command.sql, params);
    if (!rows) co_return errf("{}{}", command.failure_prefix, rows.error());
    Names names;
    for (const auto& row : *rows) {
      if (auto name = read_text(row, 0)) names.push_back(std::move(*name));
    }
    co_return names;
  };
  // The prefix serves twice: it begins the query's error text in the operation and is also the
  // flow's failure line.
  co_return co_await run_browse<Names, Names>(std::move(ctx), std::move(id), std::move(database), options,
                                              command.payload_key, std::move(op), command.failure_prefix,
                                              std::move(success_line));
}

// information_schema.schemata covers the connected database and the schemas the login has access
// to, so the list can differ between logins.
constexpr std::string_view kSchemaListSql =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('pg_catalog', "
    "'information_schema', 'pg_toast') AND schema_name NOT LIKE 'pg_temp_%' AND schema_name NOT LIKE "
    "'pg_toast_temp_%' ORDER BY schema_name";

// Shared by the table, view and materialized view lists. The query in command must take the schema
// as $1; what names the list in the log and in the success line.
asio::awaitable<CommandReply> schema_list(registry::Context ctx, std::string id, std::string database,
                                          std::optional<std::string> schema, std::string_view what,
                                          NamesCommand command, PgPoolOptions options) {
  log::info(kCommandsLogTarget, "get_postgresql_{} called for datasource: {}, database: {}, schema: {}", what,
            id, database, text::debug_form(schema));
  // A missing schema means public. An empty string is not missing and is bound as it stands.
  const std::string effective = schema.value_or("public");
  // Turns the log name into words: with what set to materialized_views, three rows found in
  // database shop without a schema given report "Found 3 materialized views in shop.public".
  std::string label(what);
  std::replace(label.begin(), label.end(), '_', ' ');
  // Named first: g++ 12 may destroy a temporary made inside a co_await statement twice.
  const std::function<std::string(const Names&)> success_line = [label, database, effective](const Names& n) {
    return fmt::format("Found {} {} in {}.{}", n.size(), label, database, effective);
  };
  std::vector<std::string> params{effective};
  co_return co_await names_command(ctx, std::move(id), database, command, std::move(params), success_line,
                                   options);
}

}  // namespace

// Passes no database to connect to: pg_database is shared by the whole server, so it reads the
// same from whichever database the connection opens.
asio::awaitable<CommandReply> get_postgresql_databases(registry::Context ctx, std::string datasource_id,
                                                       PgPoolOptions options) {
  log::info(kCommandsLogTarget, "get_postgresql_databases called for datasource: {}", datasource_id);
  NamesCommand command{"SELECT datname FROM pg_database WHERE datistemplate = false", records::kDatabasesKey,
                       "Failed to get databases: "};
  const std::function<std::string(const Names&)> success_line = [](const Names& n) {
    return fmt::format("Found {} databases", n.size());
  };
  std::vector<std::string> no_params;
  co_return co_await names_command(ctx, std::move(datasource_id), std::nullopt, command, std::move(no_params),
                                   success_line, options);
}

// The database is part of the connection here, not of the query: a PostgreSQL session sees the
// schemas of its own database alone.
asio::awaitable<CommandReply> get_postgresql_schemas(registry::Context ctx, std::string datasource_id,
                                                     std::string database, PgPoolOptions options) {
  log::info(kCommandsLogTarget, "get_postgresql_schemas called for datasource: {}, database: {}",
            datasource_id, database);
  NamesCommand command{kSchemaListSql, records::kSchemasKey, "Failed to get schemas: "};
  const std::function<std::string(const Names&)> success_line = [](const Names& n) {
    return fmt::format("Found {} schemas", n.size());
  };
  std::vector<std::string> no_params;
  co_return co_await names_command(ctx, std::move(datasource_id), std::move(database), command,
                                   std::move(no_params), success_line, options);
}

asio::awaitable<CommandReply> get_postgresql_tables(registry::Context ctx, std::string datasource_id,
                                                    std::string database, std::optional<std::string> schema,
                                                    PgPoolOptions options) {
  // The exclusion list holds even when the schema is named: asking for pg_catalog gives a
  // successful, empty list, not an error. The view and materialized view queries below act alike.
  NamesCommand command{
      "SELECT tablename FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema', "
      "'pg_toast') "
      "AND schemaname = $1 ORDER BY tablename",
      records::kTablesKey, "Failed to get tables: "};
  co_return co_await schema_list(ctx, std::move(datasource_id), std::move(database), std::move(schema),
                                 "tables", command, options);
}

asio::awaitable<CommandReply> get_postgresql_views(registry::Context ctx, std::string datasource_id,
                                                   std::string database, std::optional<std::string> schema,
                                                   PgPoolOptions options) {
  NamesCommand command{
      "SELECT viewname FROM pg_views WHERE schemaname NOT IN ('pg_catalog', 'information_schema', "
      "'pg_toast') "
      "AND schemaname = $1 ORDER BY viewname",
      records::kViewsKey, "Failed to get views: "};
  co_return co_await schema_list(ctx, std::move(datasource_id), std::move(database), std::move(schema),
                                 "views", command, options);
}

// Materialized views need a query of their own because pg_views does not contain them.
asio::awaitable<CommandReply> get_postgresql_materialized_views(registry::Context ctx,
                                                                std::string datasource_id,
                                                                std::string database,
                                                                std::optional<std::string> schema,
                                                                PgPoolOptions options) {
  NamesCommand command{
      "SELECT matviewname FROM pg_matviews WHERE schemaname NOT IN ('pg_catalog', 'information_schema', "
      "'pg_toast') AND schemaname = $1 ORDER BY matviewname",
      records::kMaterializedViewsKey, "Failed to get materialized views: "};
  co_return co_await schema_list(ctx, std::move(datasource_id), std::move(database), std::move(schema),
                                 "materialized_views", command, options);
}

// Rebuilds a CREATE statement from the server's stored definition, followed by a COMMENT statement
// when the view has a comment.
asio::awaitable<CommandReply> get_postgresql_view_ddl(registry::Context ctx, BrowseArgs a,
                                                      bool is_materialized) {
  log::info(kCommandsLogTarget,
            "get_postgresql_view_ddl called for datasource: {}, database: {}, schema: {}, view: {}, "
            "is_materialized: {}",
            a.datasource_id, a.database, a.schema, a.name, is_materialized);
  Operation<std::string> op =
      [a, is_materialized](const PostgresConnector& record) -> asio::awaitable<Result<std::string>> {
    // Order matters: $1 is the view, $2 the schema, $3 the relkind, m for a materialized view and
    // v for a plain one.
    const std::vector<std::string> view_params{a.name, a.schema, is_materialized ? "m" : "v"};
    auto rows = co_await fetch_on(
        record,
        "SELECT pg_get_viewdef(c.oid, true) AS viewdef, obj_description(c.oid) AS comment FROM pg_class c "
        "JOIN "
        "pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = $1 AND n.nspname = $2 AND c.relkind = $3",
        view_params);
    if (!rows) {
      // Tells the two failures of fetch_on apart: without a pool its text goes out unchanged,
      // otherwise the query's error gets the prefix.
      if (record.pool() == nullptr) co_return Err{std::move(rows).error()};
      co_return errf("Failed to get view DDL: {}", rows.error());
    }
    // The relkind is part of the search, so a view that exists but is asked for with the wrong
    // is_materialized also ends here.
    if (rows->empty())
      co_return errf("{} {}.{} not found", is_materialized ? "Materialized view" : "View", a.schema, a.name);
    const PgRow row = rows->front();
    const std::string definition = read_text(row, 0).value_or("");
    const auto comment = read_text(row, 1);
    const std::string_view kind = is_materialized ? "MATERIALIZED VIEW" : "VIEW";
    // The schema and the name are quoted one by one; quoting the joined text would make a single
    // identifier with a dot in it.
    const std::string qualified = quote_identifier(a.schema) + "." + quote_identifier(a.name);
    // The server's definition already ends in a semicolon; one is added only when it does not.
    const auto last = definition.find_last_not_of(" \t\r\n");
    // For "SELECT 1;" and a line break, last is 8, the semicolon, and nothing is added; for
    // "SELECT 1" it is 7, the digit, and a semicolon follows. A blank definition gives npos, which
    // must be ruled out before indexing.
    const bool has_semicolon = last != std::string::npos && definition[last] == ';';
    std::string ddl =
        fmt::format("CREATE {} {} AS\n{}{}", kind, qualified, definition, has_semicolon ? "" : ";");
    // A view without a comment reads as null here, so no COMMENT statement is written.
    if (comment)
      ddl += fmt::format("\n\nCOMMENT ON {} {} IS '{}';", kind, qualified, doubled_quotes(*comment));
    co_return ddl;
  };
  std::function<std::string(const std::string&)> success = [a, is_materialized](const std::string&) {
    return fmt::format("Got DDL for view {}.{} (materialized: {})", a.schema, a.name, is_materialized);
  };
  co_return co_await run_browse<std::optional<std::string>, std::string>(
      std::move(ctx), a.datasource_id, a.database, a.options, records::kDdlKey, std::move(op),
      "Failed to get view DDL: ", std::move(success));
}

// Builds the script in two queries: the first returns one row with the column list, primary key
// and table comment already put together by the server, the second the column comments. Of the
// table's constraints, the primary key is the one written as a clause of its own.
asio::awaitable<CommandReply> get_postgresql_table_ddl(registry::Context ctx, BrowseArgs a) {
  log::info(kCommandsLogTarget,
            "get_postgresql_table_ddl called for datasource: {}, database: {}, schema: {}, table: {}",
            a.datasource_id, a.database, a.schema, a.name);
  Operation<std::string> op = [a](const PostgresConnector& record) -> asio::awaitable<Result<std::string>> {
    // Both queries take the table as $1 and the schema as $2.
    const std::vector<std::string> name_schema{a.name, a.schema};
    // Column and constraint names are quoted where they need it (plain names stay as they are).
    auto rows = co_await fetch_on(
        record,
        "SELECT nsp.nspname || '.' || tbl.relname AS qualified_name, string_agg( quote_ident(col.attname) || "
        "' ' "
        "|| format_type(col.atttypid, col.atttypmod) || CASE WHEN col.attnotnull THEN ' NOT NULL' ELSE '' "
        "END || "
        // A generated column's expression is its own clause, not a default; the two catalog
        // columns are read through the row's JSON form, so a server from before them reads
        // them as absent rather than failing.
        "CASE WHEN to_jsonb(col) ->> 'attgenerated' IN ('s', 'v') THEN COALESCE(' GENERATED ALWAYS AS (' || "
        "pg_get_expr(d.adbin, d.adrelid) || CASE to_jsonb(col) ->> 'attgenerated' WHEN 's' THEN ') STORED' "
        "ELSE ') VIRTUAL' END, '') ELSE COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '') END || "
        "CASE to_jsonb(col) ->> 'attidentity' WHEN 'a' THEN ' GENERATED ALWAYS AS IDENTITY' WHEN 'd' THEN "
        "' GENERATED BY DEFAULT AS IDENTITY' ELSE '' END, E',\\n    ' ORDER BY col.attnum ), "
        "(SELECT '    CONSTRAINT ' || quote_ident(con.conname) || ' ' || pg_get_constraintdef(con.oid) FROM "
        "pg_constraint con WHERE con.conrelid = tbl.oid AND con.contype = 'p' LIMIT 1) AS pk_constraint, "
        "obj_description(tbl.oid) AS table_comment FROM pg_class tbl JOIN pg_namespace nsp ON nsp.oid = "
        "tbl.relnamespace JOIN pg_attribute col ON col.attrelid = tbl.oid AND col.attnum > 0 AND NOT "
        "col.attisdropped LEFT JOIN pg_attrdef d ON d.adrelid = tbl.oid AND d.adnum = col.attnum WHERE "
        "tbl.relname = $1 AND nsp.nspname = $2 AND tbl.relkind IN ('r', 'p') GROUP BY nsp.nspname, "
        "tbl.relname, "
        "tbl.oid",
        name_schema);
    if (!rows) {
      if (record.pool() == nullptr) co_return Err{std::move(rows).error()};
      co_return errf("Failed to get table DDL: {}", rows.error());
    }
    // The query accepts relkind r and p, ordinary and partitioned tables, so the name of a view or
    // an index is reported as not found too.
    if (rows->empty()) co_return errf("Table {}.{} not found", a.schema, a.name);
    const PgRow row = rows->front();
    const std::string columns = read_text(row, 1).value_or("");
    const auto pk = read_text(row, 2);
    const auto comment = read_text(row, 3);
    // The first query also returns schema and table joined with a dot, but unquoted; the name is
    // built anew here so that mixed case or spaces survive in the script.
    const std::string qualified = quote_identifier(a.schema) + "." + quote_identifier(a.name);
    // The indent written here serves the first column; the others get theirs from the separator in
    // string_agg, a comma, a line break and four spaces. Columns id and note come out as "    id
    // integer NOT NULL," and "    note text" on lines of their own.
    std::string ddl = fmt::format("CREATE TABLE {} (\n    {}", qualified, columns);
    // The constraint text brings its own four-space indent from the query, so a comma and a line
    // break are all that is added.
    if (pk) ddl += ",\n    " + *pk;
    ddl += "\n);";
    if (comment) ddl += fmt::format("\n\nCOMMENT ON TABLE {} IS '{}';", qualified, doubled_quotes(*comment));
    // Joins on objsubid = attnum with attnum above 0. A table's own comment is stored under
    // objsubid 0, so it is not picked up a second time here.
    auto comments = co_await fetch_on(record,
                                      "SELECT col.attname, pgd.description FROM pg_class tbl JOIN "
                                      "pg_attribute col ON col.attrelid = tbl.oid "
                                      "AND col.attnum > 0 AND NOT col.attisdropped LEFT JOIN pg_description "
                                      "pgd ON pgd.objoid = tbl.oid AND "
                                      "pgd.objsubid = col.attnum JOIN pg_namespace nsp ON nsp.oid = "
                                      "tbl.relnamespace WHERE tbl.relname = $1 "
                                      "AND nsp.nspname = $2 AND pgd.description IS NOT NULL",
                                      name_schema);
    // A failure here fails the whole command; the CREATE TABLE text already built is not returned
    // without its comments.
    if (!comments) co_return errf("Failed to get column comments: {}", comments.error());
    for (const auto& c : *comments) {
      ddl += fmt::format("\nCOMMENT ON COLUMN {}.{} IS '{}';", qualified,
                         quote_identifier(read_text(c, 0).value_or("")),
                         doubled_quotes(read_text(c, 1).value_or("")));
    }
    co_return ddl;
  };
  std::function<std::string(const std::string&)> success = [a](const std::string&) {
    return fmt::format("Got DDL for table {}.{}", a.schema, a.name);
  };
  co_return co_await run_browse<std::optional<std::string>, std::string>(
      std::move(ctx), a.datasource_id, a.database, a.options, records::kDdlKey, std::move(op),
      "Failed to get table DDL: ", std::move(success));
}

namespace {

// Treats an empty default and the exact text NULL as no default. The match is on the whole text,
// so NULL::character varying is kept as a default.
std::optional<std::string> default_of(std::optional<std::string> value) {
  if (!value || value->empty() || *value == "NULL") return std::nullopt;
  return value;
}

// Joins the type name and the sizes that information_schema reports in separate columns. Length 50
// gives varchar(50); numeric with precision 10 gives numeric(10,2) for scale 2 and numeric(10) for
// scale 0. An integer also reports a precision, but the test on the name leaves it as integer. A
// type without its size keeps the long name.
std::string standard_type(std::string type, std::optional<std::int64_t> length,
                          std::optional<std::int64_t> precision, std::optional<std::int64_t> scale) {
  if (type == "character varying" && length) return fmt::format("varchar({})", *length);
  if (type == "character" && length) return fmt::format("char({})", *length);
  if (type == "numeric" && precision) {
    if (scale && *scale > 0) return fmt::format("numeric({},{})", *precision, *scale);
    return fmt::format("numeric({})", *precision);
  }
  return type;
}

// Shortens names from format_type, which already carry their sizes. "character varying" is 17
// characters long, so character varying(50) becomes varchar(50). The second test includes the
// bracket but the cut is at 9, which keeps it: character(3) becomes char(3).
std::string catalog_type(std::string type) {
  if (type.rfind("character varying", 0) == 0) return "varchar" + type.substr(17);
  if (type.rfind("character(", 0) == 0) return "char" + type.substr(9);
  return type;
}

}  // namespace

// Reads the columns from information_schema, falls back to pg_attribute when that gives no rows,
// then marks the primary key columns by name. A name found in neither place yields a success with
// no columns.
asio::awaitable<CommandReply> get_postgresql_table_structure(registry::Context ctx, BrowseArgs a) {
  log::info(kCommandsLogTarget,
            "get_postgresql_table_structure called for datasource: {}, database: {}, schema: {}, table: {}",
            a.datasource_id, a.database, a.schema, a.name);
  Operation<Columns> op = [a](const PostgresConnector& record) -> asio::awaitable<Result<Columns>> {
    const std::vector<std::string> name_schema{a.name, a.schema};
    // The same two values in the other order: the column queries take the schema as $1, the key
    // query takes the table as $1. Swapping the lists would raise no SQL error; it would just
    // match nothing.
    const std::vector<std::string> schema_name{a.schema, a.name};
    // Tested up front so that the not-connected text goes out without the prefix put on the query
    // errors below.
    if (record.pool() == nullptr) co_return err(std::string(kNotConnectedText));
    Columns columns;
    auto standard = co_await fetch_on(
        record,
        "SELECT c.column_name, c.data_type, c.character_maximum_length, c.numeric_precision, "
        "c.numeric_scale, "
        "c.is_nullable, c.column_default, c.ordinal_position, pgd.description AS column_comment FROM "
        "information_schema.columns c LEFT JOIN pg_catalog.pg_class cls ON cls.relname = c.table_name AND "
        "EXISTS "
        "(SELECT 1 FROM pg_catalog.pg_namespace ns WHERE ns.oid = cls.relnamespace AND ns.nspname = "
        "c.table_schema) LEFT JOIN pg_catalog.pg_description pgd ON pgd.objoid = cls.oid AND pgd.objsubid = "
        "c.ordinal_position WHERE c.table_schema = $1 AND c.table_name = $2 ORDER BY c.ordinal_position",
        schema_name);
    if (!standard) co_return errf("Failed to get table columns: {}", standard.error());
    for (const auto& r : *standard) {
      records::PostgresColumnInfo c;
      c.name = read_text(r, 0).value_or("");
      c.data_type = standard_type(read_text(r, 1).value_or(""), read_integer(r, 2), read_integer(r, 3),
                                  read_integer(r, 4));
      // An unreadable flag counts as nullable.
      c.nullable = read_text(r, 5).value_or("YES") == "YES";
      c.default_value = default_of(read_text(r, 6));
      // Column 7 is the ordinal position, which the query sorts by and this loop passes over; the
      // comment is column 8.
      c.comment = read_text(r, 8);
      columns.push_back(std::move(c));
    }
    // information_schema.columns has no entries for materialized views, so their columns are found
    // here. An error in the first query has already returned above; this branch is for an empty
    // result alone.
    if (columns.empty()) {
      auto catalog = co_await fetch_on(
          record,
          "SELECT a.attname, format_type(a.atttypid, a.atttypmod) AS data_type, a.attnotnull, "
          "pg_get_expr(d.adbin, d.adrelid) AS column_default, a.attnum, pgd.description AS column_comment "
          "FROM "
          "pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
          "c.relnamespace "
          "LEFT JOIN pg_description pgd ON pgd.objoid = c.oid AND pgd.objsubid = a.attnum LEFT JOIN "
          "pg_attrdef d "
          "ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE n.nspname = $1 AND c.relname = $2 AND "
          "a.attnum > "
          "0 AND NOT a.attisdropped ORDER BY a.attnum",
          schema_name);
      if (!catalog) co_return errf("Failed to get table columns from pg_attribute: {}", catalog.error());
      for (const auto& r : *catalog) {
        records::PostgresColumnInfo c;
        c.name = read_text(r, 0).value_or("");
        c.data_type = catalog_type(read_text(r, 1).value_or(""));
        // The catalogue stores the opposite sense, attnotnull, hence the negation. An unreadable
        // flag again comes out as nullable.
        c.nullable = !read_bool(r, 2).value_or(false);
        c.default_value = default_of(read_text(r, 3));
        c.comment = read_text(r, 5);
        columns.push_back(std::move(c));
      }
    }
    auto keys = co_await fetch_on(
        record,
        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
        "ANY(i.indkey) JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE "
        "i.indisprimary AND c.relname = $1 AND n.nspname = $2 ORDER BY array_position(i.indkey, a.attnum)",
        name_schema);
    if (!keys) co_return errf("Failed to get primary key: {}", keys.error());
    // Matches by column name, whichever of the two queries supplied the columns. With a key over
    // two columns both get PRI; with no primary key the loop does not run and the keys stay unset.
    for (const auto& k : *keys) {
      auto name = read_text(k, 0);
      if (!name) continue;
      for (auto& c : columns) {
        if (c.name == *name) c.key = "PRI";
      }
    }
    co_return columns;
  };
  std::function<std::string(const Columns&)> success = [a](const Columns& c) {
    return fmt::format("Got {} columns for table {}.{}", c.size(), a.schema, a.name);
  };
  co_return co_await run_browse<Columns, Columns>(std::move(ctx), a.datasource_id, a.database, a.options,
                                                  records::kColumnsKey, std::move(op),
                                                  "Failed to get table structure: ", std::move(success));
}

// Lists one row per index, with its columns gathered into an array in index order by the server,
// then sorts the result for display.
asio::awaitable<CommandReply> get_postgresql_table_indexes(registry::Context ctx, BrowseArgs a) {
  log::info(kCommandsLogTarget,
            "get_postgresql_table_indexes called for datasource: {}, database: {}, schema: {}, table: {}",
            a.datasource_id, a.database, a.schema, a.name);
  Operation<Indexes> op = [a](const PostgresConnector& record) -> asio::awaitable<Result<Indexes>> {
    if (record.pool() == nullptr) co_return err(std::string(kNotConnectedText));
    const std::vector<std::string> name_schema{a.name, a.schema};
    auto rows = co_await fetch_on(
        record,
        "SELECT i.relname AS index_name, ix.indisunique AS is_unique, ix.indisprimary AS is_primary, "
        "pg_get_indexdef(ix.indexrelid) AS index_definition, array_agg(a.attname ORDER BY "
        "array_position(ix.indkey, "
        "a.attnum)) AS columns FROM pg_index ix JOIN pg_class t ON ix.indrelid = t.oid JOIN pg_class i ON "
        "ix.indexrelid = i.oid JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_attribute a ON "
        "a.attrelid = "
        "t.oid AND a.attnum = ANY(ix.indkey) WHERE t.relname = $1 AND n.nspname = $2 GROUP BY i.relname, "
        "ix.indisunique, ix.indisprimary, ix.indexrelid ORDER BY i.relname",
        name_schema);
    if (!rows) co_return errf("Failed to get table indexes: {}", rows.error());
    Indexes indexes;
    for (const auto& r : *rows) {
      records::PostgresIndexInfo info;
      info.name = read_text(r, 0).value_or("");
      info.is_unique = read_bool(r, 1).value_or(false);
      info.is_primary = read_bool(r, 2).value_or(false);
      info.definition = read_text(r, 3).value_or("");
      // An array that cannot be read becomes an empty column list; the index itself is still
      // listed.
      info.columns = read_text_array(r, 4).value_or(std::vector<std::string>{});
      indexes.push_back(std::move(info));
    }
    // Primary key first, then unique indexes, then the rest, by name within each group: a_idx,
    // t_pkey (primary) and z_key (unique) come out as t_pkey, z_key, a_idx. Names are compared
    // byte by byte here, so capitals sort before small letters whatever the database's collation.
    std::stable_sort(indexes.begin(), indexes.end(), [](const auto& x, const auto& y) {
      if (x.is_primary != y.is_primary) return x.is_primary;
      if (x.is_unique != y.is_unique) return x.is_unique;
      return x.name < y.name;
    });
    co_return indexes;
  };
  std::function<std::string(const Indexes&)> success = [a](const Indexes& i) {
    return fmt::format("Got {} indexes for table {}.{}", i.size(), a.schema, a.name);
  };
  co_return co_await run_browse<Indexes, Indexes>(std::move(ctx), a.datasource_id, a.database, a.options,
                                                  records::kIndexesKey, std::move(op),
                                                  "Failed to get table indexes: ", std::move(success));
}

// Hands the flow three things: a loader that yields a connection, a runner that executes the
// statement on it, and the rules for this kind of source.
asio::awaitable<CommandReply> execute_postgresql_query(registry::Context ctx, std::string datasource_id,
                                                       std::string query, std::optional<std::string> database,
                                                       std::optional<std::string> schema,
                                                       PgPoolOptions options) {
  // Logs where the statement goes but not its text. debug_form takes the optionals as they are, so
  // a missing database or schema can be logged too.
  log::info(kCommandsLogTarget,
            "execute_postgresql_query called for datasource: {}, database: {}, schema: {}", datasource_id,
            text::debug_form(database), text::debug_form(schema));
  using Record = std::shared_ptr<const PostgresConnector>;
  // The settings (their failure fails the command), then the connection with the proxy fallback
  // (its failure is answered).
  kinds::StatementLoader<Record> load = [database, options](registry::Context ctx, vn::database::Pool pool,
                                                            std::string id)
      -> asio::awaitable<kinds::Loaded<Record>> {
    using Connected = Expected<Record, kinds::SourceFailure>;
    // An error here returns as the loader's outer error, unlike a failed connection, which is
    // wrapped in Connected below. Keep the two layers apart: they decide whether the command fails
    // or is answered.
    auto settings = co_await load_postgres_settings(ctx, pool, id);
    if (!settings) co_return Err{std::move(settings).error()};
    // Replaces the saved database when the caller named one; otherwise the settings keep their
    // own.
    if (database) settings->database = database;
    auto conn = co_await connect_with_fallback(pool, id, std::move(*settings), options);
    if (conn.error) {
      // The line tells whether the failure came after the switch to the proxy or without one; it
      // travels with the error in SourceFailure.
      std::string_view line = conn.after_switch ? "Failed to connect (with fallback): " : "Failed to connect: ";
      co_return Connected(unexpected(kinds::SourceFailure{std::move(*conn.error), line}));
    }
    // The connector changes from a single owner to a shared, const one, so the run can hold the
    // connection for as long as it needs it.
    co_return Connected(Record(std::move(conn.record)));
  };
  // Not a coroutine itself: it passes the record, the statement and the commit gate straight on
  // and returns what the gated run returns.
  kinds::PlainRunner<Record> run = [](const Record& record, kinds::StatementRun what,
                                          std::shared_ptr<query::CommitGate> gate) {
    return run_gated_postgresql_query(record, std::move(what), std::move(gate));
  };
  kinds::ExecuteRules rules{.kind = query::SqlKind::postgresql,
                            .log_target = kCommandsLogTarget,
                            .guard = kinds::GuardAt::in_run,
                            .cancel_covers_load = false,
                            .loaded_line = "Connected successfully, executing query..."};
  // The schema goes to the flow along with the statement and not into the loader, since it is no
  // part of the connection settings as the database is.
  co_return co_await kinds::execute_statement<Record>(std::move(ctx), std::move(datasource_id), std::move(query),
                                                      std::move(schema), rules, std::move(load),
                                                      kinds::runner_of<Record>(std::move(run)));
}

}  // namespace vn::postgresql
