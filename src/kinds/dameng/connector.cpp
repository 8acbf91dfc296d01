/*
 * Builds the Dameng connector and describes its metadata sync to the shared catalogue walk.
 * Connecting copies a base record, gives it the tunnel of the connect step, probes with one login
 * and, if that succeeds, moves the record into the connector. A sync sets the listing callbacks
 * and log texts on a CatalogueWalk and hands it over; each listing logs in on its own under the
 * read bound.
 */
#include "kinds/dameng/connector.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "connect/connect_frame.h"
#include "kinds/dameng/connection.h"
#include "kinds/schema_connector.h"
#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::dameng {
namespace {

// The kind's part of the schema kinds' connector.
struct DamengConnectorPart {
  using Record = DamengConnector;
  using Target = DamengTarget;
  template <class F>
  static auto blocking(std::string_view failure_text, Target target, F op) {
    // Applies the 30-second read bound to the operations that go through here, unlike the probe
    // below, which uses run_dameng_call directly.
    return run_dameng_blocking(failure_text, std::move(target), std::move(op));
  }
  static constexpr std::string_view test_failed_text = "连接测试失败: {}";
  static constexpr auto test = test_dameng_connection;
  static constexpr auto version = get_dameng_version;
  static constexpr auto check_version = query::check_dameng_version;
  static constexpr auto sync = sync_dameng_metadata;
};

using DamengDataSourceConnector = SchemaConnector<DamengConnectorPart>;

}  // namespace

asio::awaitable<Result<connect::ConnectorBox>> new_dameng_connector(connect::ConnectionConfig config,
                                                                    std::chrono::milliseconds deadline) {
  connect::ConnectRules rules{deadline, "达梦连接超时（15秒）", "连接达梦失败: "};
  const DamengConnector base = record_from(config);
  auto step = [base](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    // Works on a copy, so `base` stays without a tunnel and a further call of the step would start
    // from the same settings.
    DamengConnector record = base;
    // Must come before target(), which reads the address to dial from the record.
    record.tunnel = std::move(target.tunnel);
    DamengTarget probe_target = record.target();
    // The connect step's deadline bounds the probe.
    auto probed = co_await run_dameng_call(kProbeTaskFailed, std::move(probe_target), dameng_connect_probe);
    if (!probed) co_return Err{std::move(probed).error()};
    // The connector takes over the record and with it the tunnel, which therefore stays open after
    // the probe.
    co_return std::make_unique<DamengDataSourceConnector>(std::move(record));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

asio::awaitable<Result<connect::SyncSummary>> sync_dameng_metadata(const DamengConnector& record,
                                                                   const connect::SyncRun& run) {
  sync::CatalogueWalk walk;
  walk.log_target = std::string(kDatasourceLogTarget);
  walk.start_log = fmt::format("达梦 sync_metadata: datasource_id={}", run.datasource_id);
  // The placeholder stays open here, as the number of schemas is not known until they are listed;
  // start_log is already complete.
  walk.found_databases_log = "发现 {} 个 Schema";
  // The listings own a copy of the record: the tunnel stays open for as long as one runs.
  auto shared = std::make_shared<const DamengConnector>(record);
  walk.list_databases = [shared] { return list_dameng_schemas(*shared); };
  walk.list_objects =
      [shared](std::string schema) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    // The schema name is copied into this call, not moved, because the view listing below needs it
    // again.
    auto tables = co_await list_dameng_tables(*shared, schema);
    if (!tables) co_return Err{std::move(tables).error()};
    auto views = co_await list_dameng_views(*shared, schema);
    // A failure of either listing fails the whole schema, so tables without their views are never
    // returned as if complete.
    if (!views) co_return Err{std::move(views).error()};
    std::vector<sync::CatalogueObject> out;
    out.reserve(tables->size() + views->size());
    // Tables come first, then views: 3 tables and 2 views give 5 entries, and the log line below
    // reports 5.
    for (auto& t : *tables) out.push_back({std::move(t), "table", {}});
    for (auto& v : *views) out.push_back({std::move(v), "view", {}});
    co_return out;
  };
  walk.found_objects_log = [](const std::string& schema, const std::vector<sync::CatalogueObject>& objects) {
    return fmt::format("Schema {}: {} 张表/视图", schema, objects.size());
  };
  walk.completion_log = [](const sync::WalkCounts& c) {
    // Here `databases` counts schemas, which take the place of databases in this walk.
    return fmt::format("达梦同步完成: {} 个 Schema, {} 张表/视图", c.databases, c.objects_below);
  };
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个 Schema，{} 张表/视图", c.databases, c.objects_below);
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace vn::kinds::dameng
