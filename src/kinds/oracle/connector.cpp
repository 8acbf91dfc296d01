#include "kinds/oracle/connector.h"

#include <fmt/format.h>

#include "connect/connect_frame.h"
#include "kinds/oracle/connection.h"
#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::oracle {
namespace {

class OracleDataSourceConnector : public connect::DataSourceConnector {
 public:
  explicit OracleDataSourceConnector(OracleConnector record) : record_(std::move(record)) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    OracleTarget target = record_.target();
    auto tested = co_await run_oracle_blocking("Connection test task failed: {}", std::move(target),
                                               test_oracle_connection);
    if (!tested) co_return Err{std::move(tested).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    OracleTarget target = record_.target();
    co_return co_await run_oracle_blocking("Version query task failed: {}", std::move(target),
                                           get_oracle_version);
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_oracle_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    co_return co_await sync_oracle_metadata(record_, run);
  }

 private:
  OracleConnector record_;
};

}  // namespace

asio::awaitable<Result<connect::ConnectorBox>> new_oracle_connector(connect::ConnectionConfig config,
                                                                    std::chrono::milliseconds deadline) {
  connect::ConnectRules rules{deadline, "Oracle connection timed out after 15 seconds",
                              "Failed to connect to Oracle: "};
  const OracleConnector base = record_from(config);
  auto step = [base](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    OracleConnector record = base;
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
  walk.list_databases = [shared] { return list_oracle_schemas(*shared); };
  const std::string service = record.database;
  walk.list_objects =
      [shared, service](std::string schema) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    auto tables = co_await list_oracle_tables(*shared, schema);
    if (!tables) co_return Err{std::move(tables).error()};
    auto views = co_await list_oracle_views(*shared, schema);
    if (!views) co_return Err{std::move(views).error()};
    std::vector<sync::CatalogueObject> out;
    out.reserve(tables->size() + views->size());
    for (auto& t : *tables) {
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
    return fmt::format("Oracle sync completed: {} schemas, {} tables/views", c.databases, c.objects_below);
  };
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个 Schema，{} 张表/视图", c.databases, c.objects_below);
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace vn::kinds::oracle
