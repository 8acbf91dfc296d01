/*
 * Describes the Dameng catalogue to the shared walker: how to list the schemas, how to list one
 * schema's tables and views, and which texts to log and return. The function itself only fills the
 * walk; walk_catalogue then carries it out for the given run. Both listings read one shared copy
 * of the record.
 */
#include "kinds/dameng/sync.h"

#include <fmt/format.h>

#include "sync/walk.h"

namespace vn::kinds::dameng {

asio::awaitable<Result<connect::SyncSummary>> sync_dameng_metadata(const DamengConnector& record,
                                                                   const connect::SyncRun& run) {
  sync::CatalogueWalk walk;
  walk.log_target = std::string(kDatasourceLogTarget);
  walk.start_log = fmt::format("达梦 sync_metadata: datasource_id={}", run.datasource_id);
  walk.found_databases_log = "发现 {} 个 Schema";
  // The listings own a copy of the record: the tunnel stays open for as long as one runs.
  auto shared = std::make_shared<const DamengConnector>(record);
  walk.list_databases = [shared] { return list_dameng_schemas(*shared); };
  walk.list_objects =
      [shared](std::string schema) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    // Tables come first, then views, and an error from either ends the listing, so a schema is not
    // handed on with its tables alone. With 3 tables and 2 views `out` holds 5 entries, tables in
    // front.
    auto tables = co_await list_dameng_tables(*shared, schema);
    if (!tables) co_return Err{std::move(tables).error()};
    auto views = co_await list_dameng_views(*shared, schema);
    if (!views) co_return Err{std::move(views).error()};
    std::vector<sync::CatalogueObject> out;
    out.reserve(tables->size() + views->size());
    for (auto& t : *tables) out.push_back({std::move(t), "table", {}});
    for (auto& v : *views) out.push_back({std::move(v), "view", {}});
    co_return out;
  };
  walk.found_objects_log = [](const std::string& schema, const std::vector<sync::CatalogueObject>& objects) {
    return fmt::format("Schema {}: {} 张表/视图", schema, objects.size());
  };
  walk.completion_log = [](const sync::WalkCounts& c) {
    return fmt::format("达梦同步完成: {} 个 Schema, {} 张表/视图", c.databases, c.objects_below);
  };
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个 Schema，{} 张表/视图", c.databases, c.objects_below);
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace vn::kinds::dameng
