/*
 * Answers catalogue questions about a database by running fixed statements and reading the first
 * column of each row as text. Each query function opens its own session from the target, runs its
 * statements on it and closes it after success; nothing is kept between calls. Records with
 * several fields are put together from several single-column lists, matched by position, which is
 * why those statements share one filter and one order. Names go into the statements as literals
 * with their quotes doubled.
 */
#include "kinds/dameng/catalogue.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kinds/dameng/connection.h"
#include "kinds/dameng/values.h"
#include "log/log.h"
#include "query/cancellation.h"
#include "query/statement_deadline.h"
#include "wire/dameng/client.h"
#include "wire/dameng/row.h"

namespace vn::kinds::dameng {
namespace {

namespace dm = wire::dameng;

constexpr std::string_view kVersionStatement = "SELECT BANNER FROM V$VERSION";

// Copies the target's settings into the client configuration and connects. A connection failure is
// passed through the error translation, while later statement errors are reported with the
// client's own text. The reply cap is set on the connected client, so it is in place before the
// first statement of a caller.
Result<dm::DmClient> open_session(const DamengTarget& t, bool auto_commit = true) {
  dm::DmConfig config = dm::dm_config_new(t.host, t.port, t.username, t.password);
  config.addresses = t.addresses;
  config.use_tls = t.use_tls;
  config.server_name = t.server_name;
  config.stop = t.stop;
  config.auto_commit = auto_commit;
  auto client = dm::dm_connect_with_config(config);
  if (!client) return err(query::translate_dameng_error(client.error()));
  client->reply_cap = dameng_reply_cap().get();
  return std::move(client).value();
}

// A column that cannot be read as a string becomes an empty text. The row still counts, which
// keeps lists that are matched by position aligned.
std::string first_text(const dm::DmRow& row) {
  auto v = dm::dm_row_get_string(row, 0);
  return v ? std::move(*v) : std::string();
}

// The first column of every row of `statement`, or `failure` with the client's text.
Result<std::vector<std::string>> first_column(dm::DmClient& client, const std::string& statement,
                                              std::string_view failure) {
  auto result = dm::dm_query(client, statement);
  // The pattern arrives as a parameter, hence fmt::runtime; it should hold one {} for the client's
  // text, and a bare "{}" passes that text on alone.
  if (!result) return err(fmt::format(fmt::runtime(failure), result.error().display()));
  std::vector<std::string> out;
  out.reserve(result->rows.size());
  for (const auto& row : result->rows) out.push_back(first_text(row));
  return out;
}

// One session, one list statement.
Result<std::vector<std::string>> list_names(const DamengTarget& t, const std::string& statement,
                                            std::string_view failure) {
  auto client = VN_TRY(open_session(t));
  auto names = VN_TRY(first_column(client, statement, failure));
  (void)dm::dm_close(client);
  return names;
}

// Takes the first row and ignores further ones. No rows at all is an error with the text `none`,
// unlike in list_names(), where an empty list is a valid answer.
Result<std::string> first_row_text(const DamengTarget& t, const std::string& statement,
                                   std::string_view failure, std::string_view none) {
  auto client = VN_TRY(open_session(t));
  auto rows = VN_TRY(first_column(client, statement, failure));
  (void)dm::dm_close(client);
  if (rows.empty()) return err(std::string(none));
  return std::move(rows.front());
}

}  // namespace

// Reads the parameters as a JSON object if they are one, otherwise as key=value pairs separated by
// '&', ';' or ','. Absent parameters mean no TLS.
bool params_want_tls(const std::optional<std::string>& params) {
  if (!params) return false;
  // With exceptions turned off a text that is not JSON comes back as discarded, which leads to the
  // pair form below.
  auto doc = nlohmann::json::parse(*params, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto it = doc.find("ssl");
    // An object settles the matter: without "ssl" the answer is false and the pair form is not
    // tried. Both true and "true" count, while 1 or "TRUE" do not.
    if (it == doc.end()) return false;
    return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
  }
  std::string_view rest = *params;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("&;,");
    std::string_view pair = rest.substr(0, end);
    // With no separator left the rest becomes empty, which ends the loop after this last pair.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    // The comparison is exact once outer blanks are gone: "a=1; ssl=true" matches on its second
    // pair, "ssl = true" does not match.
    if (pair == "ssl=true") return true;
  }
  return false;
}

// Doubles each single quote, so O'Neil becomes O''Neil. The surrounding quotes are not added here;
// the statement patterns carry them.
std::string escape_sql_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// Accepts an optional sign followed by decimal digits and nothing else: "+42" gives 42 and "-7"
// gives -7, while "", "+", "12.5" and " 5" give nothing.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checking the digits before the plus is dropped also refuses "+-5", which from_chars would
  // otherwise read as -5.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars does not take a leading plus. The text cannot be empty at this point, so front() is
  // valid.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A value out of range, such as 9223372036854775808, ends here as nothing rather than being
  // clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Connecting is the whole test; no statement is run.
Result<void> dameng_connect_probe(const DamengTarget& t) {
  auto client = VN_TRY(open_session(t));
  (void)dm::dm_close(client);
  return {};
}

// Goes further than the probe: a statement must also be answered. A reply without rows still
// passes, with an empty version in the log.
Result<void> test_dameng_connection(const DamengTarget& t) {
  auto client = VN_TRY(open_session(t));
  auto result = dm::dm_query(client, kVersionStatement);
  if (!result) return err(result.error().display());
  const std::string banner = result->rows.empty() ? std::string() : first_text(result->rows.front());
  log::info(kDatasourceLogTarget, "达梦连接测试成功, 版本: {}", banner);
  (void)dm::dm_close(client);
  return {};
}

Result<std::string> get_dameng_version(const DamengTarget& t) {
  auto client = VN_TRY(open_session(t));
  auto rows = VN_TRY(first_column(client, std::string(kVersionStatement), "Failed to get version: {}"));
  (void)dm::dm_close(client);
  // An empty answer is reported as a successful "Unknown", not as an error.
  if (rows.empty()) return std::string("Unknown");
  return std::move(rows.front());
}

Result<std::vector<std::string>> query_dameng_schemas(const DamengTarget& t) {
  auto names =
      VN_TRY(list_names(t, "SELECT SCH.NAME FROM SYSOBJECTS SCH WHERE SCH.TYPE$='SCH' ORDER BY SCH.NAME",
                        "Failed to query schemas: {}"));
  // System schemas are removed after the query, by a rule kept in the query layer; the order of
  // the remaining names does not change.
  std::erase_if(names, [](const std::string& n) { return query::is_dameng_system_schema(n); });
  return names;
}

Result<std::vector<std::string>> query_dameng_tables(const DamengTarget& t, const std::string& schema) {
  // The schema is compared with OWNER exactly as given, with no change of case. An unknown schema
  // therefore gives an empty list.
  return list_names(t,
                    fmt::format("SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = '{}' ORDER BY TABLE_NAME",
                                escape_sql_literal(schema)),
                    "Failed to query tables: {}");
}

Result<std::vector<std::string>> query_dameng_views(const DamengTarget& t, const std::string& schema) {
  return list_names(t,
                    fmt::format("SELECT VIEW_NAME FROM ALL_VIEWS WHERE OWNER = '{}' ORDER BY VIEW_NAME",
                                escape_sql_literal(schema)),
                    "Failed to query views: {}");
}

Result<std::string> query_dameng_view_ddl(const DamengTarget& t, const std::string& schema,
                                          const std::string& view) {
  return first_row_text(t,
                        fmt::format("SELECT TEXT FROM ALL_VIEWS WHERE OWNER = '{}' AND VIEW_NAME = '{}'",
                                    escape_sql_literal(schema), escape_sql_literal(view)),
                        "Failed to get view DDL: {}", "View not found");
}

Result<std::string> query_dameng_table_ddl(const DamengTarget& t, const std::string& schema,
                                           const std::string& table) {
  return first_row_text(
      t, fmt::format("CALL SP_TABLEDEF('{}', '{}')", escape_sql_literal(schema), escape_sql_literal(table)),
      "Failed to get DDL: {}", "Table not found");
}

Result<std::vector<records::OracleColumnInfo>> query_dameng_columns(const DamengTarget& t,
                                                                    const std::string& schema,
                                                                    const std::string& table) {
  // All four statements below share this filter. COLUMN_ID fixes the order, so position i means
  // the same column in each list.
  const std::string filter = fmt::format("WHERE OWNER = '{}' AND TABLE_NAME = '{}' ORDER BY COLUMN_ID",
                                         escape_sql_literal(schema), escape_sql_literal(table));
  // One session serves the four statements, and a failure in one of them has its own message.
  auto client = VN_TRY(open_session(t));
  auto names = VN_TRY(first_column(client, "SELECT COLUMN_NAME FROM ALL_TAB_COLUMNS " + filter,
                                   "Failed to query column names: {}"));
  auto types = VN_TRY(first_column(client, "SELECT DATA_TYPE FROM ALL_TAB_COLUMNS " + filter,
                                   "Failed to query column types: {}"));
  auto nullables = VN_TRY(first_column(client, "SELECT NULLABLE FROM ALL_TAB_COLUMNS " + filter,
                                       "Failed to query column nullables: {}"));
  auto lengths = VN_TRY(first_column(client, "SELECT DATA_LENGTH FROM ALL_TAB_COLUMNS " + filter,
                                     "Failed to query data lengths: {}"));
  (void)dm::dm_close(client);
  std::vector<records::OracleColumnInfo> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    records::OracleColumnInfo c;
    c.name = std::move(names[i]);
    // The number of names decides the number of records. If another list is shorter, the missing
    // parts become an empty type, nullable true and no length.
    c.data_type = i < types.size() ? std::move(types[i]) : std::string();
    c.nullable = i < nullables.size() ? nullables[i] == "Y" : true;
    c.data_length = i < lengths.size() ? parse_decimal_i64(lengths[i]) : std::nullopt;
    // No separate character length is queried, so both fields carry the value of DATA_LENGTH.
    c.char_length = c.data_length;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<records::OracleIndexInfo>> query_dameng_indexes(const DamengTarget& t,
                                                                   const std::string& schema,
                                                                   const std::string& table) {
  // Both lists in one order, so that the uniqueness at a position is that of the name there.
  const std::string filter = fmt::format("WHERE OWNER = '{}' AND TABLE_NAME = '{}' ORDER BY INDEX_NAME",
                                         escape_sql_literal(schema), escape_sql_literal(table));
  // The session stays open through the loop, since each index needs a statement for its columns:
  // five indexes make 2 + 5 = 7 statements.
  auto client = VN_TRY(open_session(t));
  auto names = VN_TRY(first_column(client, "SELECT INDEX_NAME FROM ALL_INDEXES " + filter,
                                   "Failed to query index names: {}"));
  auto unique = VN_TRY(first_column(client, "SELECT UNIQUENESS FROM ALL_INDEXES " + filter,
                                    "Failed to query index uniqueness: {}"));
  std::vector<records::OracleIndexInfo> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    records::OracleIndexInfo index;
    // Copied rather than moved, because names[i] is needed again for the column statement below.
    index.name = names[i];
    index.is_unique = i < unique.size() && unique[i] == "UNIQUE";
    auto columns =
        first_column(client,
                     fmt::format("SELECT COLUMN_NAME FROM ALL_IND_COLUMNS WHERE INDEX_OWNER = '{}' AND "
                                 "INDEX_NAME = '{}' ORDER BY COLUMN_POSITION",
                                 escape_sql_literal(schema), escape_sql_literal(names[i])),
                     "{}");
    // A failed column statement does not fail the call; that index is listed without its columns.
    if (columns) index.columns = std::move(*columns);
    out.push_back(std::move(index));
  }
  (void)dm::dm_close(client);
  // The order by name served to pair the two lists; the order returned is the one sort_indexes()
  // gives.
  records::sort_indexes(out);
  return out;
}

}  // namespace vn::kinds::dameng
