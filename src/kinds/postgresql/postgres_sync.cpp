/*
 * Describes a PostgreSQL server to the shared catalogue walk and runs it. The walk gets callbacks
 * that list the databases over the connector's own pool, list each database's tables and views
 * with that pool's login and options, and word the log lines and the closing message. The type
 * strings set while listing are the keys the counts are later read by, so they must stay the same
 * throughout.
 */
#include <fmt/format.h>

#include "kinds/postgresql/postgres_connector.h"
#include "kinds/postgresql/postgres_listers.h"
#include "sync/walk.h"

namespace vn::postgresql {

asio::awaitable<Result<connect::SyncSummary>> PostgresConnector::sync_metadata(
    const connect::SyncRun& run) const {
  sync::CatalogueWalk walk;
  walk.log_target = std::string(kDatasourceLogTarget);
  // The server, not the local end of a tunnel.
  walk.start_log = fmt::format("PostgreSQL sync_metadata: datasource_id={}, host={}:{}", run.datasource_id,
                               settings_.host, settings_.port);
  walk.not_ready = [this]() -> std::optional<std::string> {
    if (!pool_) return std::string(kNotConnectedText);
    return std::nullopt;
  };
  walk.list_databases = [this] { return list_postgresql_databases(*pool_); };
  // The match is exact: template1 is skipped, a database called template2 is kept.
  walk.keep_database = [](const std::string& name) { return name != "template0" && name != "template1"; };
  // Each database is reached the way the home pool is (its tunnel, its parameters).
  std::optional<PgLogin> route;
  PgPoolOptions options;
  // Without a pool the route stays empty, and both listing callbacks dereference what is missing,
  // so they may run only once not_ready has returned nothing.
  if (pool_) {
    route = pool_->login();
    options = pool_->options();
  }
  // The captures live in the lambda, not in the coroutine's frame, so the walk must keep this
  // callback until the listing has finished.
  walk.list_objects = [route, options](
                          std::string database) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    auto listed = co_await list_postgresql_database_objects(*route, database, options);
    if (!listed) co_return Err{std::move(listed).error()};
    std::vector<sync::CatalogueObject> out;
    out.reserve(listed->tables.size() + listed->views.size() + listed->materialized_views.size());
    // Table orders in schema public of database shop gets the name "orders" and the path
    // "shop.public.orders".
    auto add = [&](const std::vector<ObjectPair>& pairs, std::string_view type) {
      for (const auto& [schema, name] : pairs)
        out.push_back({name, std::string(type), fmt::format("{}.{}.{}", database, schema, name)});
    };
    add(listed->tables, "table");
    add(listed->views, "view");
    add(listed->materialized_views, "materialized_view");
    co_return out;
  };
  walk.found_objects_log = [](const std::string& database,
                              const std::vector<sync::CatalogueObject>& objects) {
    std::size_t tables = 0, views = 0, matviews = 0;
    for (const auto& o : objects) {
      if (o.type == "table")
        ++tables;
      else if (o.type == "view")
        ++views;
      else
        ++matviews;
    }
    return fmt::format("Found {} tables, {} views, {} materialized views in database {}", tables, views,
                       matviews, database);
  };
  walk.completion_log = [](const sync::WalkCounts& c) {
    return fmt::format(
        "PostgreSQL sync completed: {} databases, {} tables, {} views, {} materialized views, total objects "
        "{}",
        c.databases, c.of_type("table"), c.of_type("view"), c.of_type("materialized_view"), c.objects);
  };
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个数据库，{} 张表，{} 个视图，{} 个物化视图", c.databases,
                       c.of_type("table"), c.of_type("view"), c.of_type("materialized_view"));
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace vn::postgresql
