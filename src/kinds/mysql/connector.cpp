/*
 * Opens MySQL and OceanBase data sources and serves their connection test, version read and
 * metadata sync. new_connector parses the connection parameters, opens a pool through
 * run_blocking_client under the connect deadline, and hands pool and tunnel to a connector. The
 * two probes each run one statement through first_row, while sync_metadata fills a CatalogueWalk
 * with callbacks and leaves the running of it to walk_catalogue. The kind decides the texts, the
 * client limit and which databases a sync skips.
 */
#include "kinds/mysql/connector.h"

#include <chrono>

#include <fmt/format.h>

#include "connect/client_limits.h"
#include "connect/connect_frame.h"
#include "kinds/mysql/catalogue.h"
#include "log/log.h"
#include "query/version_rules.h"
#include "runtime/blocking.h"
#include "sync/walk.h"

namespace vn::kinds::mysql {
namespace {

using namespace std::chrono_literals;

class MySqlProtocolConnector : public connect::DataSourceConnector {
 public:
  MySqlProtocolConnector(Kind kind, connect::ConnectionConfig config, ConnectorTimes times,
                         std::shared_ptr<net::Socks5Tunnel> tunnel, std::shared_ptr<Pool> pool)
      : kind_(kind),
        config_(std::move(config)),
        times_(times),
        tunnel_(std::move(tunnel)),
        pool_(std::move(pool)) {}

  ~MySqlProtocolConnector() override {
    pool_.reset();  // the connections go before the tunnel they run through
    tunnel_.reset();
  }

  asio::awaitable<Result<bool>> test_connection() const override {
    auto rows = co_await first_row("SELECT 1");
    if (!rows) co_return errf("Connection test failed: {}", rows.error());
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto rows = co_await first_row("SELECT VERSION()");
    if (!rows) co_return errf("Failed to get version: {}", rows.error());
    // The reply may have no row, a row without cells or a NULL cell; each is ruled out before the
    // cell is dereferenced below.
    if (rows->rows.empty() || rows->rows[0].empty() || !rows->rows[0][0])
      co_return err("Failed to parse version: the server sent no version text");
    std::string version = *rows->rows[0][0];
    // Only OceanBase's text is rewritten: an extracted 4.2.1 becomes "OceanBase 4.2.1". Text that
    // yields no number comes back as the server sent it.
    if (kind_ == Kind::oceanbase) {
      if (auto number = query::extract_oceanbase_version(version))
        co_return fmt::format("OceanBase {}", *number);
    }
    co_return version;
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_version_compatibility(texts_of(kind_).type, version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override;

 private:
  // Takes `sql` by value, so the text lives in the coroutine's frame across the wait. The source
  // holds its own references to pool and tunnel and is bounded by the probe time, not the listing
  // time.
  asio::awaitable<Result<TextResult>> first_row(std::string sql) const {
    if (!pool_) co_return err("Not connected to database");
    MySqlDataSource source;
    source.pool = pool_;
    source.tunnel = tunnel_;
    source.statement_deadline = times_.probe;
    co_return co_await run_catalogue_read(source, std::move(sql));
  }

  Kind kind_;
  connect::ConnectionConfig config_;
  ConnectorTimes times_;
  std::shared_ptr<net::Socks5Tunnel> tunnel_;
  std::shared_ptr<Pool> pool_;
};

asio::awaitable<Result<connect::SyncSummary>> MySqlProtocolConnector::sync_metadata(
    const connect::SyncRun& run) const {
  const KindTexts& t = texts_of(kind_);
  const Kind kind = kind_;
  sync::CatalogueWalk walk;
  walk.log_target = std::string(t.datasource_target);
  walk.start_log = fmt::format("{} sync_metadata: datasource_id={}, host={}:{}", t.label, run.datasource_id,
                               config_.host, config_.port);
  // The callbacks capture copies of the pool, the cancel signal and the bound rather than `this`,
  // so none of them reads the connector's members.
  auto pool = pool_;
  walk.not_ready = [pool]() -> std::optional<std::string> {
    if (!pool) return std::string("Not connected to database");
    return std::nullopt;
  };
  auto cancel = run.cancel_signal;
  const auto bound = times_.listing;
  walk.list_databases = [pool, cancel, bound]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto listed = co_await list_mysql_databases(pool, cancel, bound);
    // An empty outcome becomes the cancelled text; a listing's own error sits inside the outcome
    // and is passed on by the return below.
    if (!listed) co_return Err{std::string(sync::kSyncCancelled)};
    co_return std::move(*listed);
  };
  walk.keep_database = [kind](const std::string& name) { return !is_system_database(kind, name); };
  walk.list_objects =
      [pool, cancel,
       bound](std::string database) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    // A database name cannot be a bound parameter here, so it is quoted as an identifier before it
    // joins the statement text.
    std::string statement = "SHOW TABLES FROM " + quote_mysql_identifier(database);
    auto listed = co_await list_mysql_tables(std::move(statement), pool, database, cancel, bound);
    if (!listed) co_return Err{std::string(sync::kSyncCancelled)};
    if (!*listed) co_return Err{std::move(*listed).error()};
    std::vector<sync::CatalogueObject> objects;
    for (auto& name : **listed) objects.push_back({std::move(name), "table", ""});
    co_return objects;
  };
  const std::string label(t.label);
  walk.completion_log = [label](const sync::WalkCounts& c) {
    return fmt::format("{} sync completed: {} databases, {} tables, total objects {}", label, c.databases,
                       c.objects_below, c.objects);
  };
  walk.completion_message = [](const sync::WalkCounts& c) {
    return fmt::format("同步完成：{} 个数据库，{} 张表", c.databases, c.objects_below);
  };
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace

asio::awaitable<Result<connect::ConnectorBox>> new_connector(Kind kind, connect::ConnectionConfig config,
                                                             ConnectorTimes times) {
  const KindTexts& t = texts_of(kind);
  connect::ConnectRules rules{times.connect, fmt::format("{} connection timed out", t.label),
                              std::string(t.connect_failure)};
  auto step = [kind, config,
               times](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    auto options = parse_connect_params(config.params);
    if (!options) co_return Err{std::move(options).error()};
    ConnectSettings settings = settings_from(record_from(config, config.database, std::nullopt), target.host,
                                             target.port, std::move(*options), times.connect);
    // The limit is looked up by the configured host and port, though the pool itself dials the
    // target's.
    const runtime::ClientLimit& limit =
        connect::client_limit(data_source_kind(kind), config.host, config.port);
    auto pool = std::make_shared<Pool>(std::move(settings), limit);
    // `f` receives the reason a failed open gives, and its text becomes the step's error. The
    // lambda holds its own reference to the pool, so the pool lasts as long as the blocking call
    // needs it.
    auto open = [pool]() -> Result<void> {
      ClientFailure f;
      if (!pool->open(f)) return Err{std::move(f.text)};
      return ok();
    };
    auto opened = co_await runtime::run_blocking_client(pool->limit(), std::move(open));
    if (!opened) co_return Err{std::move(opened).error()};
    // Only an opened pool reaches a connector, which takes over the tunnel too; on an earlier
    // return the step lets go of both.
    co_return std::make_unique<MySqlProtocolConnector>(kind, config, times, std::move(target.tunnel),
                                                       std::move(pool));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

// Kinds other than mysql take the second list. So "sys" and "performance_schema" are skipped for
// mysql but synced for OceanBase, and "oceanbase" the other way round. sync_metadata keeps exactly
// the names this rejects.
bool is_system_database(Kind kind, std::string_view name) {
  if (kind == Kind::mysql)
    return name == "sys" || name == "mysql" || name == "information_schema" || name == "performance_schema";
  return name == "mysql" || name == "oceanbase" || name == "information_schema";
}

asio::awaitable<Result<connect::ConnectorBox>> new_mysql_connector(connect::ConnectionConfig config) {
  co_return co_await new_connector(Kind::mysql, std::move(config), ConnectorTimes{});
}

asio::awaitable<Result<connect::ConnectorBox>> new_oceanbase_connector(connect::ConnectionConfig config) {
  co_return co_await new_connector(Kind::oceanbase, std::move(config), ConnectorTimes{});
}

}  // namespace vn::kinds::mysql
