/*
 * Builds Oracle connectors and describes the metadata sync. A new connector is handed out only
 * after a logon succeeds under the connect deadline, and it takes over the record with its tunnel
 * and session. The sync fills a CatalogueWalk with listing callbacks and log texts, then lets the
 * shared walker drive it: schemas stand in for databases, and each schema yields its tables
 * followed by its views.
 */
#include "kinds/oracle/connector.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "connect/connect_frame.h"
#include "kinds/oracle/connection.h"
#include "kinds/schema_connector.h"
#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::oracle {
namespace {

// The kind's part of the schema kinds' connector.
struct OracleConnectorPart {
  using Record = OracleConnector;
  using Target = OracleTarget;
  template <class F>
  static auto blocking(std::string_view failure_text, Target target, F op) {
    return run_oracle_blocking(failure_text, std::move(target), std::move(op));
  }
  static constexpr std::string_view test_failed_text = "Connection test task failed: {}";
  static constexpr auto test = test_oracle_connection;
  static constexpr auto version = get_oracle_version;
  static constexpr auto check_version = query::check_oracle_version;
  static constexpr auto sync = sync_oracle_metadata;
};

using OracleDataSourceConnector = SchemaConnector<OracleConnectorPart>;

}  // namespace

asio::awaitable<Result<connect::ConnectorBox>> new_oracle_connector(connect::ConnectionConfig config,
                                                                    std::chrono::milliseconds deadline) {
  connect::ConnectRules rules{deadline, "Oracle connection timed out after 15 seconds",
                              "Failed to connect to Oracle: "};
  // Built from a copy of the settings, as `config` is still needed for connect_under_deadline
  // below.
  const OracleConnector base = record_from(config);
  auto step = [base](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    // Each call of the step works on its own copy of `base`, so a tunnel or session from one
    // attempt cannot leak into another.
    OracleConnector record = base;
    // Set before target() is called, so that the probe and the later operations use the same
    // route; in direct mode the pointer is null.
    record.tunnel = std::move(target.tunnel);
    // The connect step's deadline bounds the probe.
    OracleTarget probe_target = record.target();
    auto session = co_await probe_logon(std::move(probe_target), record.tunnel);
    if (!session) co_return Err{std::move(session).error()};
    record.kept_session = std::move(*session);
    co_return std::make_unique<OracleDataSourceConnector>(std::move(record));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

asio::awaitable<Result<connect::SyncSummary>> sync_oracle_metadata(const OracleConnector& record,
                                                                   const connect::SyncRun& run) {
  sync::CatalogueWalk walk;
  walk.log_target = std::string(kDatasourceLogTarget);
  walk.start_log = fmt::format("Oracle sync_metadata: datasource_id={}", run.datasource_id);
  walk.found_databases_log = "Found {} schemas";
  // The listings own a copy of the record: the tunnel stays open for as long as one runs.
  auto shared = std::make_shared<const OracleConnector>(record);
  // The lister takes the record by reference, so the callback's shared copy is what keeps that
  // reference valid while the listing is suspended.
  walk.list_databases = [shared] { return list_oracle_schemas(*shared); };
  const std::string service = record.database;
  walk.list_objects =
      [shared, service](std::string schema) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    // Tables and views are read one after the other, each under its own read bound: with 30
    // seconds apiece, one schema can take up to about 60. If either listing fails, the schema
    // returns that error and no partial list.
    auto tables = co_await list_oracle_tables(*shared, schema);
    if (!tables) co_return Err{std::move(tables).error()};
    auto views = co_await list_oracle_views(*shared, schema);
    if (!views) co_return Err{std::move(views).error()};
    std::vector<sync::CatalogueObject> out;
    out.reserve(tables->size() + views->size());
    for (auto& t : *tables) {
      // The path is formatted before the name is moved into the object, otherwise its last part
      // could be empty. Service "ORCL", schema "HR" and table "JOBS" give "ORCL.HR.JOBS"; the
      // parts are joined unquoted, so a dot inside a name is not told apart from a separator.
      std::string path = fmt::format("{}.{}.{}", service, schema, t);
      out.push_back({std::move(t), "table", std::move(path)});
    }
    for (auto& v : *views) {
      std::string path = fmt::format("{}.{}.{}", service, schema, v);
      out.push_back({std::move(v), "view", std::move(path)});
    }
    co_return out;
  };
  walk.found_objects_log = [](const std::string& schema, const std::vector<sync::CatalogueObject>& objects) {
    return fmt::format("Found {} tables and views in schema {}", objects.size(), schema);
  };
  walk.completion_log = [](const sync::WalkCounts& c) {
    // The walker's database count is the number of schemas here, and objects_below counts tables
    // and views together.
    return fmt::format("Oracle sync completed: {} schemas, {} tables/views", c.databases, c.objects_below);
  };
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个 Schema，{} 张表/视图", c.databases, c.objects_below);
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace vn::kinds::oracle
