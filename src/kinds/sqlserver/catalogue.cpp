/*
 * Reads the SQL Server catalogue: names of databases, schemas, tables and views, a table's
 * columns, key and indexes, and the DDL of tables and views. Each read connects through
 * connect_sqlserver and sends fixed statements through first_set_rows, which applies the time
 * bound and words the failures. Cells are then picked by position, so a statement's select list
 * and the numbers in its reader must change together. Table DDL is composed from the column
 * records, while view DDL is text the server holds. The walk over all schemas relies on a
 * `refused` flag to tell a schema it may skip from a failure that must end it.
 */
#include "kinds/sqlserver/catalogue.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "kinds/sqlserver/values.h"
#include "log/log.h"

namespace vn::kinds::sqlserver {
namespace {

constexpr std::string_view kDatabasesStatement =
    "SELECT name FROM sys.databases WHERE state = 0 ORDER BY name";
// Takes no database name: INFORMATION_SCHEMA describes the connection's current database, so the
// choice is made at login.
constexpr std::string_view kSchemasStatement =
    "SELECT SCHEMA_NAME FROM INFORMATION_SCHEMA.SCHEMATA ORDER BY SCHEMA_NAME";
// INFORMATION_SCHEMA.TABLES holds views too, so without the type filter each view would turn up in
// the table list as well.
constexpr std::string_view kTablesStatement =
    "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = @P1 "
    "ORDER BY TABLE_NAME";
constexpr std::string_view kViewsStatement =
    "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.VIEWS WHERE TABLE_SCHEMA = @P1 ORDER BY TABLE_NAME";
// Key columns by their key position; included columns (key position 0) after them, in their
// order in the index.
constexpr std::string_view kIndexesStatement =
    "SELECT i.name AS index_name, i.is_unique, i.is_primary_key, i.type_desc, c.name AS column_name, "
    "ic.key_ordinal FROM sys.indexes i JOIN sys.index_columns ic ON i.object_id = ic.object_id AND "
    "i.index_id = ic.index_id JOIN sys.columns c ON ic.object_id = c.object_id AND ic.column_id = "
    "c.column_id "
    "WHERE i.object_id = OBJECT_ID(@P1) AND i.name IS NOT NULL ORDER BY i.name, ic.key_ordinal, "
    "ic.index_column_id";
// read_columns reads these seven cells as positions 0 to 6. The casts bring length, precision and
// scale to one integer width.
constexpr std::string_view kColumnsStatement =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, CAST(c.CHARACTER_MAXIMUM_LENGTH AS bigint), "
    "CAST(c.NUMERIC_PRECISION AS bigint), CAST(c.NUMERIC_SCALE AS bigint), c.COLUMN_DEFAULT FROM "
    "INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = @P1 AND c.TABLE_NAME = @P2 ORDER BY "
    "c.ORDINAL_POSITION";
// The join compares the schema as well as the constraint name, since two schemas may each have a
// constraint of the same name.
constexpr std::string_view kPrimaryKeyStatement =
    "SELECT ku.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN "
    "INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku ON tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = "
    "ku.TABLE_SCHEMA WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = @P1 AND tc.TABLE_NAME = "
    "@P2 "
    "ORDER BY ku.ORDINAL_POSITION";
// The parameter is one quoted two-part name that OBJECT_ID parses. The answer is NULL when there
// is no such object or no definition to show, which sends get_view_ddl on to the next statement.
constexpr std::string_view kObjectDefinitionStatement = "SELECT OBJECT_DEFINITION(OBJECT_ID(@P1))";
constexpr std::string_view kViewDefinitionStatement =
    "SELECT VIEW_DEFINITION FROM INFORMATION_SCHEMA.VIEWS WHERE TABLE_SCHEMA = @P1 AND TABLE_NAME = @P2";

// The highest severity of an error that the server raises for the statement itself (a denied
// permission is 14); above it come resource, software and fatal errors.
constexpr std::uint8_t kHighestStatementSeverity = 16;

// Whether a failed reply is the server refusing the statement: an ERROR token of a statement's
// own severity, on a connection whose stream still stands. A broken stream, a cancel and a
// resource or fatal error are no refusal.
bool refused_by_server(const tds::Reply& reply, const tds::Connection& conn) {
  if (!reply.failure || !reply.failure->server_error || reply.failure->cancelled) return false;
  if (conn.transport_failed()) return false;
  // One error above the limit is enough to rule out a refusal: severities 14 and 16 together still
  // count as one, 14 and 20 do not. Messages not marked as errors are passed over whatever their
  // severity.
  return std::none_of(reply.messages.begin(), reply.messages.end(), [](const tds::ServerMessage& m) {
    return m.error && m.severity > kHighestStatementSeverity;
  });
}

// Runs one statement and takes every row of its first result set. A failure before any result
// is "cannot be run" (query_text), one after it "rows cannot be received" (fetch_text), a reply
// that does not end within sqlserver_read_bound kReadTimedOut. With `refused`, a failure tells
// there whether the server refused the statement.
asio::awaitable<Result<std::vector<tds::Row>>> first_set_rows(tds::Connection& conn,
                                                              std::string_view statement,
                                                              std::vector<tds::Parameter> parameters,
                                                              std::string_view query_text,
                                                              std::string_view fetch_text,
                                                              bool* refused = nullptr) {
  tds::ReplyOptions options;
  options.keep = tds::ReplyOptions::Keep::first_set;
  // Lifts the row limit as far as it goes. Nothing below checks for a cut, so a shortened list
  // would pass for the whole one.
  options.keep_rows = std::numeric_limits<std::size_t>::max();
  // Under the kind's read bound: past it the read is given up, which closes the connection.
  const auto bound = sqlserver_read_bound().get();
  auto answered = co_await net::within(bound, conn.execute(statement, parameters, options));
  if (!answered) {
    // The rest of the reply may still be on its way and would be mixed up with the answer to a
    // next statement, so the connection is given up. `refused` is not written on this path and
    // keeps the caller's value.
    conn.close();
    co_return Err{fmt::format(fmt::runtime(kReadTimedOut), bound_text(bound))};
  }
  tds::Reply reply = std::move(*answered);
  if (reply.failure) {
    // Written only when a reply came back with a failure; on success the flag stays as the caller
    // set it.
    if (refused != nullptr) *refused = refused_by_server(reply, conn);
    const auto& f = *reply.failure;
    // The text is picked at run time, hence fmt::runtime, and needs a {} for the server's words. A
    // table list that breaks after its first result reads "Failed to fetch tables: ...", before it
    // "Failed to query tables: ...".
    co_return Err{fmt::format(fmt::runtime(f.after_first_result ? fetch_text : query_text), f.text)};
  }
  // A reply without any result set counts as no rows, not as an error; front() below needs at
  // least one set.
  if (reply.result_sets.empty()) co_return std::vector<tds::Row>{};
  co_return std::move(reply.result_sets.front().rows);
}

// A cell read as text: absent for NULL and for a value that is no text.
std::optional<std::string> text_at(const tds::Row& row, std::size_t i) {
  // A row shorter than expected reads like one with a NULL in that place.
  if (i >= row.size()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&row[i])) return *s;
  if (const auto* x = std::get_if<tds::Xml>(&row[i])) return x->text;
  return std::nullopt;
}

// Widens an integer cell to 64 bits; a NULL, a text or any other type comes back absent, and so
// does an index past the row.
std::optional<std::int64_t> int_at(const tds::Row& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using V = std::decay_t<decltype(v)>;
        // The types are named one by one because std::is_integral_v would let bool through as
        // well; bool_at deals with that type itself.
        if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::int32_t> ||
                      std::is_same_v<V, std::int16_t> || std::is_same_v<V, std::uint8_t>) {
          return static_cast<std::int64_t>(v);
        } else {
          return std::nullopt;
        }
      },
      row[i]);
}

// A flag cell may arrive as a bool or as an integer, where any nonzero value is true. NULL, text
// and a missing cell all read as false, so an unreadable is_unique shows the index as not unique.
bool bool_at(const tds::Row& row, std::size_t i) {
  if (i < row.size()) {
    if (const auto* b = std::get_if<bool>(&row[i])) return *b;
  }
  if (auto n = int_at(row, i)) return *n != 0;
  return false;
}

// What to send for one kind of list and how to word its failures. The views point at constants and
// literals, so a copy can be kept across suspensions.
struct ListSpec {
  std::string_view statement;
  // True exactly where the statement has a @P1, since this decides whether the schema is sent as a
  // parameter.
  bool with_schema;
  std::string_view query_text;
  std::string_view fetch_text;
};

ListSpec spec_of(NameList list) {
  switch (list) {
    case NameList::databases:
      return {kDatabasesStatement, false, "Failed to query databases: {}", "Failed to fetch databases: {}"};
    case NameList::schemas:
      return {kSchemasStatement, false, "Failed to query schemas: {}", "Failed to fetch schemas: {}"};
    case NameList::tables:
      return {kTablesStatement, true, "Failed to query tables: {}", "Failed to fetch tables: {}"};
    case NameList::views:
      return {kViewsStatement, true, "Failed to query views: {}", "Failed to fetch views: {}"};
  }
  // A value without a case gets an empty statement. A new list needs a case here, and a look at
  // its NULL rule in names_from_rows.
  return {};
}

// Column 0 of every row by the list's rules for NULL names and system names.
Result<std::vector<std::string>> names_from_rows(NameList list, const std::vector<tds::Row>& rows) {
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const tds::Row& row : rows) {
    std::optional<std::string> name = text_at(row, 0);
    // A NULL name has three outcomes: it fails the whole database list, becomes an empty schema
    // name that still passes through the system filter, and drops just its own row for tables and
    // views.
    if (list == NameList::databases) {
      if (!name) return err("Failed to get database name");
      if (is_sqlserver_system_database(*name)) continue;
    } else if (list == NameList::schemas) {
      if (!name) name.emplace();
      if (is_sqlserver_system_schema(*name)) continue;
    } else if (!name) {
      continue;
    }
    names.push_back(std::move(*name));
  }
  return names;
}

// The two travel together because the "PRI" mark on a column says that it belongs to the key, but
// not at which place.
struct ColumnsAndKey {
  std::vector<records::SqlServerColumnInfo> columns;
  std::vector<std::string> key;  // primary-key columns in the key's order
};

// Reads the columns and then the key on one connection; if either statement fails, the whole read
// fails. A table that does not exist gives an empty column list and no error, so callers that care
// must check for it.
asio::awaitable<Result<ColumnsAndKey>> read_columns(const SqlServerConfig& config, std::string database,
                                                    std::string schema, std::string table) {
  auto conn = co_await connect_sqlserver(config, std::move(database));
  if (!conn) co_return Err{std::move(conn).error()};
  // Named: a braced list inside a co_await expression trips g++ 12.
  const std::vector<tds::Parameter> names{schema, table};
  auto rows = co_await first_set_rows(**conn, kColumnsStatement, names, "Failed to query columns: {}",
                                      "Failed to fetch columns: {}");
  if (!rows) co_return Err{std::move(rows).error()};
  ColumnsAndKey out;
  out.columns.reserve(rows->size());
  for (const tds::Row& row : *rows) {
    records::SqlServerColumnInfo c;
    c.name = text_at(row, 0).value_or("");
    const std::string type = text_at(row, 1).value_or("");
    // Only the exact text "YES" means nullable, and an unreadable cell is taken as "YES", so that
    // a column is not declared NOT NULL on missing information.
    c.nullable = text_at(row, 2).value_or("YES") == "YES";
    c.max_length = int_at(row, 3);
    c.precision = int_at(row, 4);
    c.scale = int_at(row, 5);
    c.default_value = text_at(row, 6);
    // Comes after the sizes because the formatter needs them: a varchar(50) column passes
    // "varchar", a length of 50 and no precision or scale. The bare type name is not kept in the
    // record.
    c.data_type = format_sqlserver_column_type(type, c.max_length, c.precision, c.scale);
    out.columns.push_back(std::move(c));
  }
  // Sent once the first reply has been taken in full, with the same two parameters, which is why
  // names is passed by copy both times.
  auto keys = co_await first_set_rows(**conn, kPrimaryKeyStatement, names, "Failed to query primary key: {}",
                                      "Failed to fetch primary key: {}");
  if (!keys) co_return Err{std::move(keys).error()};
  for (const tds::Row& row : *keys) {
    if (auto name = text_at(row, 0)) out.key.push_back(std::move(*name));
  }
  for (auto& c : out.columns) {
    // Both names come from the same catalogue, so a byte-for-byte comparison matches them. With
    // the key (b, a), columns a and b are both marked, and their order survives only in out.key.
    if (std::find(out.key.begin(), out.key.end(), c.name) != out.key.end()) c.key = "PRI";
  }
  co_return out;
}

// One list on its own connection; `refused` (when given) tells on a failure whether the server
// refused the list's statement, as against the connection or its stream failing.
asio::awaitable<Result<std::vector<std::string>>> list_names_telling(const SqlServerConfig& config,
                                                                     NameList list, std::string database,
                                                                     std::string schema, bool* refused) {
  const ListSpec listing = spec_of(list);
  // Named first: a conditional's temporary inside a co_await expression is destroyed twice by g++ 12.
  std::string login = list == NameList::databases ? std::string("master") : std::move(database);
  // The database list logs in to master whatever database was passed; the other lists must be in
  // the database they describe.
  auto conn = co_await connect_sqlserver(config, std::move(login));
  // A failed login leaves `refused` untouched, so a caller that set it to false sees a failure of
  // the connection and not of the statement.
  if (!conn) co_return Err{std::move(conn).error()};
  std::vector<tds::Parameter> parameters;
  // The schema argument is dropped for databases and schemas, whose statements have no placeholder
  // for it.
  if (listing.with_schema) parameters.emplace_back(std::move(schema));
  auto rows = co_await first_set_rows(**conn, listing.statement, std::move(parameters), listing.query_text,
                                      listing.fetch_text, refused);
  (*conn)->close();
  // Examined only after the close above, so the connection is closed on success and failure alike.
  // `refused` was settled inside first_set_rows, before that close could affect it.
  if (!rows) co_return Err{std::move(rows).error()};
  co_return names_from_rows(list, *rows);
}

}  // namespace

// For callers that need no reason for a failure: the null pointer switches the refusal check off.
// config is held by reference across suspensions, so it must outlive the awaited call.
asio::awaitable<Result<std::vector<std::string>>> list_names(const SqlServerConfig& config, NameList list,
                                                             std::string database, std::string schema) {
  co_return co_await list_names_telling(config, list, std::move(database), std::move(schema), nullptr);
}

// The statement yields one row per index column, so the rows are folded by index name into one
// record each, then ordered. A table without named indexes gives an empty list.
asio::awaitable<Result<std::vector<records::SqlServerIndexInfo>>> get_sqlserver_indexes(
    const SqlServerConfig& config, std::string database, std::string schema, std::string table) {
  auto conn = co_await connect_sqlserver(config, std::move(database));
  if (!conn) co_return Err{std::move(conn).error()};
  // Each part is quoted before the dot is added, so a dot inside a name stays part of that name
  // and is not taken for a separator.
  const std::string object = quote_sqlserver_identifier(schema) + "." + quote_sqlserver_identifier(table);
  const std::vector<tds::Parameter> parameters{object};
  auto rows = co_await first_set_rows(**conn, kIndexesStatement, parameters, "Failed to query indexes: {}",
                                      "Failed to fetch indexes: {}");
  (*conn)->close();
  if (!rows) co_return Err{std::move(rows).error()};

  // Included columns wait on the side because rows come sorted by key position, and their position
  // 0 sorts ahead of the key columns.
  struct Gathered {
    records::SqlServerIndexInfo info;
    std::vector<std::string> included;  // key position 0: after the key columns
  };
  std::map<std::string, Gathered, std::less<>> by_name;
  for (const tds::Row& row : *rows) {
    std::string name = text_at(row, 0).value_or("");
    std::string column = text_at(row, 4).value_or("");
    // A position that cannot be read counts as 1, which puts the column among the key columns.
    const bool included = int_at(row, 5).value_or(1) == 0;
    // The first row of an index supplies its name, flags and type; later rows repeat those values
    // and add just their column.
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      Gathered g;
      g.info.name = name;
      g.info.is_unique = bool_at(row, 1);
      g.info.is_primary = bool_at(row, 2);
      g.info.index_type = text_at(row, 3).value_or("CLUSTERED");
      it = by_name.emplace(std::move(name), std::move(g)).first;
    }
    (included ? it->second.included : it->second.info.columns).push_back(std::move(column));
  }
  std::vector<records::SqlServerIndexInfo> out;
  out.reserve(by_name.size());
  // For a key on a and b that includes c, the rows arrive as c, a, b and the record ends as a, b,
  // c. The gathered entries are moved from here and may not be read afterwards.
  for (auto& [name, g] : by_name) {
    for (auto& c : g.included) g.info.columns.push_back(std::move(c));
    out.push_back(std::move(g.info));
  }
  // The map has left the records in byte order of their names; the order callers see is the one
  // set here.
  records::sort_indexes(out);
  co_return out;
}

// Runs the key statement too, as the "PRI" marks come from it, so a failed key read also fails
// this call. The key's own column order is dropped.
asio::awaitable<Result<std::vector<records::SqlServerColumnInfo>>> get_sqlserver_columns(
    const SqlServerConfig& config, std::string database, std::string schema, std::string table) {
  auto read = co_await read_columns(config, std::move(database), std::move(schema), std::move(table));
  if (!read) co_return Err{std::move(read).error()};
  co_return std::move(read->columns);
}

// Works on its arguments alone and needs no connection. For dbo.t with id (int, in the key) and
// note (varchar(50), nullable) it writes two column lines, the first with NOT NULL, and then a
// constraint named PK_dbo_t over id.
std::string table_ddl_text(std::string_view schema, std::string_view table,
                           const std::vector<records::SqlServerColumnInfo>& columns,
                           const std::vector<std::string>& key_order) {
  std::string out = fmt::format("CREATE TABLE {}.{} (\n", quote_sqlserver_identifier(schema),
                                quote_sqlserver_identifier(table));
  std::vector<std::string> key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    // The comma is written ahead of each column but the first, so the last line ends bare and the
    // constraint, if there is one, brings its own.
    if (i > 0) out += ",\n";
    out += "    " + quote_sqlserver_identifier(c.name) + " " + c.data_type;
    const bool primary = c.key == "PRI";
    // A key column is NOT NULL even if its record says nullable, because a primary key cannot hold
    // NULL.
    if (primary || !c.nullable) out += " NOT NULL";
    // The catalogue stores a default as an SQL expression, so it is appended as it stands, without
    // quoting.
    if (c.default_value) out += " DEFAULT " + *c.default_value;
  }
  // The key's own order, as the constraint declares it; each member named once.
  for (const auto& name : key_order) {
    // A key name enters the constraint only if a column marked "PRI" bears it, so the text cannot
    // refer to a column it does not declare. An order of b, a, b comes out as b, a.
    const bool present = std::any_of(columns.begin(), columns.end(),
                                     [&](const auto& c) { return c.key == "PRI" && c.name == name; });
    if (present && std::find(key.begin(), key.end(), name) == key.end()) key.push_back(name);
  }
  if (!key.empty()) {
    std::string members;
    for (const auto& q : quote_sqlserver_identifiers(key)) {
      if (!members.empty()) members += ", ";
      members += q;
    }
    // The constraint's name is composed from schema and table, since its name in the database is
    // not read: dbo and orders give PK_dbo_orders, quoted as one identifier.
    out += fmt::format(",\n    CONSTRAINT {} PRIMARY KEY ({})",
                       quote_sqlserver_identifier(fmt::format("PK_{}_{}", schema, table)), members);
  }
  out += "\n);";
  return out;
}

asio::awaitable<Result<std::string>> get_table_ddl(const SqlServerConfig& config, std::string database,
                                                   std::string schema, std::string table) {
  log::info(kDatasourceLogTarget, "get_table_ddl called: {}.{}.{}", database, schema, table);
  // The names are copied, not moved, because the error text and the DDL below still need them.
  auto read = co_await read_columns(config, database, schema, table);
  if (!read) co_return Err{std::move(read).error()};
  log::info(kDatasourceLogTarget, "get_table_ddl: got {} columns", read->columns.size());
  // An empty column list is the one sign of a missing table. A table whose metadata the login may
  // not see looks the same.
  if (read->columns.empty()) co_return errf("Table {}.{} not found in database {}", schema, table, database);
  co_return table_ddl_text(schema, table, read->columns, read->key);
}

// Tries two sources in turn on one connection. Only an absent text leads from the first to the
// second; a first statement that fails ends the call with its error.
asio::awaitable<Result<std::string>> get_view_ddl(const SqlServerConfig& config, std::string database,
                                                  std::string schema, std::string view) {
  log::info(kDatasourceLogTarget, "get_view_ddl called: {}.{}.{}", database, schema, view);
  auto conn = co_await connect_sqlserver(config, database);
  if (!conn) co_return Err{std::move(conn).error()};
  const std::string object = quote_sqlserver_identifier(schema) + "." + quote_sqlserver_identifier(view);
  const std::vector<tds::Parameter> by_object{object};
  auto rows = co_await first_set_rows(**conn, kObjectDefinitionStatement, by_object,
                                      "Failed to query view DDL: {}", "Failed to fetch view DDL: {}");
  if (!rows) co_return Err{std::move(rows).error()};
  // An unknown object still yields a row, with NULL in it, so both the row and its cell are
  // checked.
  if (!rows->empty()) {
    if (auto text = text_at(rows->front(), 0)) co_return std::move(*text);
  }
  // Here the names are compared with catalogue columns as plain values, so they go unquoted,
  // unlike the two-part name that OBJECT_ID has to parse.
  const std::vector<tds::Parameter> by_names{schema, view};
  auto second =
      co_await first_set_rows(**conn, kViewDefinitionStatement, by_names,
                              "Failed to query view definition: {}", "Failed to fetch view definition: {}");
  if (!second) co_return Err{std::move(second).error()};
  if (!second->empty()) {
    if (auto text = text_at(second->front(), 0)) co_return std::move(*text);
  }
  // Reached when neither source had a text, so a missing view and one whose definition the server
  // withholds give the same message.
  co_return errf("View {}.{} not found in database {}", schema, view, database);
}

asio::awaitable<Result<std::vector<std::string>>> list_sqlserver_databases(const SqlServerConfig& config) {
  co_return co_await list_names(config, NameList::databases, "master");
}

// Collects (schema, name) pairs, schema by schema in the order of the schema list. Each schema
// takes two lists with a connection each, so 40 schemas call connect_sqlserver 81 times, counting
// the schema list itself.
asio::awaitable<Result<SchemaObjects>> list_sqlserver_schema_objects(const SqlServerConfig& config,
                                                                     std::string database) {
  auto schemas = co_await list_names(config, NameList::schemas, database);
  if (!schemas) co_return Err{std::move(schemas).error()};
  SchemaObjects out;
  // Only a schema the server refuses to list is left out. Any other failure (the connection,
  // its stream, the login) fails the whole listing: a walk that went on past it would end as a
  // complete snapshot without the schemas after the loss, and the sync would drop their rows.
  for (const std::string& schema : *schemas) {
    // Must start as false, since a failed login or a read that ran out of time does not write it.
    bool refused = false;
    auto tables = co_await list_names_telling(config, NameList::tables, database, schema, &refused);
    if (!tables && !refused) co_return Err{std::move(tables).error()};
    // A refused table list costs the schema just its tables; its views are still asked for below.
    if (!tables) {
      log::warn(kDatasourceLogTarget, "Failed to get tables for {}.{}: {}", database, schema, tables.error());
    } else {
      for (auto& name : *tables) out.tables.emplace_back(schema, std::move(name));
    }
    // Without this reset, a refusal of the tables would still stand, and a view list lost to a
    // timeout would be skipped as if refused.
    refused = false;
    auto views = co_await list_names_telling(config, NameList::views, database, schema, &refused);
    if (!views && !refused) co_return Err{std::move(views).error()};
    if (!views) {
      log::warn(kDatasourceLogTarget, "Failed to get views for {}.{}: {}", database, schema, views.error());
    } else {
      for (auto& name : *views) out.views.emplace_back(schema, std::move(name));
    }
  }
  co_return out;
}

}  // namespace vn::kinds::sqlserver
