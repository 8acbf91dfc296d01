/*
 * Gives the data source layer a SQL Server connector: a test, a version read and a metadata sync
 * over one stored set of settings. new_sqlserver_connector proves the settings with a login and a
 * "SELECT 1" under the caller's deadline, then keeps the settings and not the connection. The
 * connector's methods then open connections of their own, so no session state carries over from
 * one to the next. The sync supplies listers and texts to sync::walk_catalogue, which drives them.
 */
#include "kinds/sqlserver/connector.h"

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "connect/connect_frame.h"
#include "kinds/sqlserver/catalogue.h"
#include "kinds/sqlserver/connection.h"
#include "kinds/sqlserver/values.h"
#include "log/log.h"
#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::sqlserver {
namespace {

constexpr std::string_view kMaster = "master";

// Limits what is kept of a reply to `rows` rows of its first result set, as the callers here look
// at one row at most.
tds::ReplyOptions first_set_only(std::size_t rows) {
  tds::ReplyOptions o;
  o.keep = tds::ReplyOptions::Keep::first_set;
  o.keep_rows = rows;
  return o;
}

// Asks the running coroutine whether it has been cancelled and throws operation_aborted if so. An
// operation that was cut off may come back as an ordinary failure, which by itself does not show
// that the caller has given up.
asio::awaitable<void> throw_if_abandoned() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}

// Owns a copy of the record. That copy shares the tunnel, so a proxied connector keeps its tunnel
// open until it is destroyed.
class SqlServerConnector final : public connect::DataSourceConnector {
 public:
  explicit SqlServerConnector(SqlServerConfig config) : config_(std::move(config)) {}

  // The bound covers connect, login and statement together, so a slow login leaves less time for
  // the query. The inner coroutine uses this object, which must outlive the awaited read.
  asio::awaitable<Result<bool>> test_connection() const override { return bounded_read(run_test()); }

  asio::awaitable<Result<std::string>> get_version() const override { return bounded_read(read_version()); }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_sqlserver_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override;

  const SqlServerConfig& config() const { return config_; }

 private:
  asio::awaitable<Result<bool>> run_test() const {
    auto conn = co_await connect_sqlserver(config_, std::string(kMaster));
    if (!conn) co_return Err{std::move(conn).error()};
    tds::Reply reply = co_await (*conn)->execute("SELECT 1", {}, first_set_only(1));
    if (reply.failure)
      co_return errf("Connection test failed: {}", translate_sqlserver_error(reply.failure->text));
    co_return true;
  }

  asio::awaitable<Result<std::string>> read_version() const {
    auto conn = co_await connect_sqlserver(config_, std::string(kMaster));
    if (!conn) co_return Err{std::move(conn).error()};
    tds::Reply reply = co_await (*conn)->execute("SELECT @@VERSION", {}, first_set_only(1));
    // The wording depends on where the reply broke: before the first result came it is "get",
    // after it "fetch".
    if (reply.failure) {
      const auto& f = *reply.failure;
      co_return errf(
          fmt::runtime(f.after_first_result ? "Failed to fetch version: {}" : "Failed to get version: {}"),
          f.text);
    }
    // No row at all gives "Unknown". A row whose first value is NULL or not text goes on with an
    // empty string and is left to the formatter.
    if (reply.result_sets.empty() || reply.result_sets.front().rows.empty()) co_return std::string("Unknown");
    const tds::Row& row = reply.result_sets.front().rows.front();
    std::string text;
    if (!row.empty()) {
      if (const auto* s = std::get_if<std::string>(&row[0])) text = *s;
    }
    co_return query::format_sqlserver_version(text);
  }

  SqlServerConfig config_;
};

}  // namespace

asio::awaitable<Result<connect::SyncSummary>> SqlServerConnector::sync_metadata(
    const connect::SyncRun& run) const {
  sync::CatalogueWalk walk;
  walk.log_target = std::string(kDatasourceLogTarget);
  walk.start_log = fmt::format("SQL Server sync_metadata: datasource_id={}", run.datasource_id);
  // Each listing owns a copy of the settings: a listing abandoned by a cancel may outlive this frame.
  walk.list_databases = [config = config_]() { return list_sqlserver_databases(config); };
  walk.found_databases_log = "Found {} user databases";
  // Lists one database at a time and flattens its tables and views into one vector, tables first.
  // A failed listing is passed on as the error of that database.
  walk.list_objects =
      [config =
           config_](std::string database) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    auto listed = co_await list_sqlserver_schema_objects(config, database);
    if (!listed) co_return err(std::move(listed.error()));
    std::vector<sync::CatalogueObject> objects;
    objects.reserve(listed->tables.size() + listed->views.size());
    // The third field is the full path: table "orders" in schema "dbo" of "shop" becomes
    // "shop.dbo.orders", which keeps equal names in different schemas apart.
    for (auto& [schema, name] : listed->tables)
      objects.push_back({name, "table", fmt::format("{}.{}.{}", database, schema, name)});
    for (auto& [schema, name] : listed->views)
      objects.push_back({name, "view", fmt::format("{}.{}.{}", database, schema, name)});
    co_return objects;
  };
  walk.found_objects_log = [](const std::string& database,
                              const std::vector<sync::CatalogueObject>& objects) {
    // Only views are counted and the rest are taken as tables: 5 objects with 2 views give 3
    // tables. A third object type would be counted as a table here.
    std::size_t views = 0;
    for (const auto& o : objects) views += o.type == "view" ? 1 : 0;
    return fmt::format("Found {} tables, {} views in database {}", objects.size() - views, views, database);
  };
  walk.completion_log = [](const sync::WalkCounts& c) {
    return fmt::format("SQL Server sync completed: {} databases, {} tables, {} views", c.databases,
                       c.of_type("table"), c.of_type("view"));
  };
  // Takes its numbers from the same counts as the log line above, so the message and the log
  // agree.
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个数据库，{} 张表，{} 个视图", c.databases, c.of_type("table"),
                       c.of_type("view"));
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

asio::awaitable<Result<connect::ConnectorBox>> new_sqlserver_connector(connect::ConnectionConfig config,
                                                                       SqlServerConnectorOptions options) {
  // Serves as a template: the step copies it for its own target, so the host, port and tunnel of
  // one attempt do not leak into another.
  const SqlServerConfig record = record_from(config);
  connect::ConnectRules rules{options.deadline, "SQL Server connection timed out after 15 seconds",
                              "Failed to connect to SQL Server: "};
  auto step = [record](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    SqlServerConfig c = record;
    c.host = target.host;
    c.port = target.port;
    // The record shares ownership of the target's tunnel, which therefore outlives the step and
    // serves the finished connector.
    c.tunnel = target.tunnel;
    auto conn = co_await connect_sqlserver(c, std::string(kMaster));
    // A step given up by its deadline ends as given up, not with the aborted read's text.
    co_await throw_if_abandoned();
    if (!conn) co_return Err{std::move(conn).error()};
    tds::Reply reply = co_await (*conn)->execute("SELECT 1", {}, first_set_only(1));
    // Checked again after the query, since the deadline may also pass while the reply is awaited.
    co_await throw_if_abandoned();
    if (reply.failure) co_return errf("SQL Server connection test failed: {}", reply.failure->text);
    (*conn)->close();
    // Reached only after both the login and the query have succeeded; the connector takes the
    // record with the host and port that were just proven.
    co_return connect::ConnectorBox(std::make_unique<SqlServerConnector>(std::move(c)));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

}  // namespace vn::kinds::sqlserver
