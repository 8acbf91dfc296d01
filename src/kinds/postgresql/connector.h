#pragma once

// The connection record of one PostgreSQL data source, used by every PostgreSQL command for
// one call and, as the kind's DataSourceConnector, by connection tests, health checks and
// syncs: the saved settings, the local SOCKS5 tunnel when the connection goes through the
// proxy, and the small pool on one database. Dropping it closes the pool, then the tunnel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/connector.h"
#include "database/pool.h"
#include "kinds/postgresql/pool.h"
#include "net/socks5_tunnel.h"
#include "registry/context.h"

namespace vn::postgresql {

inline constexpr std::string_view kCommandsLogTarget = "varnitude_lib::commands::postgresql";
inline constexpr std::string_view kDatasourceLogTarget = "varnitude_lib::datasource::postgresql";
inline constexpr std::string_view kNotConnectedText = "Not connected to database";
inline constexpr std::string_view kConnectPrefix = "Failed to connect to PostgreSQL: ";

struct PostgresSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::optional<std::string> database;  // none: "postgres"
  std::optional<std::string> params;    // libpq keywords as a URL query: k=v&k2=v2, percent-encoded
};

// The settings of a source: an absent user name or password is empty (the route of
// `socks5_proxy` goes to PostgresConnector beside them).
PostgresSettings record_from(registry::ConnectionConfig config);

// The pairs of a `params` text: split at "&", each at its first "=", both sides
// percent-decoded; empty pieces are skipped. A piece without "=" fails, and so does a keyword
// that could change where or as whom the connection logs in (only the TLS, authentication-method,
// time-out, keep-alive, application-name and `options` keywords pass), or one given twice.
// Both failures name the keyword.
Result<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view params);

class PostgresConnector : public connect::DataSourceConnector {
 public:
  explicit PostgresConnector(PostgresSettings settings, std::optional<std::string> proxy = {})
      : settings_(std::move(settings)), proxy_(std::move(proxy)) {}

  const PostgresSettings& settings() const { return settings_; }
  const std::optional<std::string>& proxy() const { return proxy_; }
  const std::shared_ptr<net::Socks5Tunnel>& tunnel() const { return tunnel_; }
  const PgPool* pool() const { return pool_.get(); }

  // The tunnel (when a proxy is set), then the pool. A tunnel failure is its own text; a
  // pool failure "Failed to connect to PostgreSQL: {}". `server_refusal` tells the caller
  // that the server itself refused (never a reason to switch the proxy mode).
  struct ConnectFailure {
    std::string text;
    bool server_refusal = false;
  };
  asio::awaitable<std::optional<ConnectFailure>> connect(PgPoolOptions options = {});

  // Uses an already opened route and pool (the connector's constructor frame).
  void adopt(std::shared_ptr<net::Socks5Tunnel> tunnel, std::unique_ptr<PgPool> pool) {
    pool_.reset();
    tunnel_ = std::move(tunnel);
    pool_ = std::move(pool);
  }

  asio::awaitable<Result<bool>> test_connection() const override;
  asio::awaitable<Result<std::string>> get_version() const override;
  records::VersionCompatibility check_version_compatibility(std::string_view version) const override;
  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override;

 private:
  PostgresSettings settings_;
  std::optional<std::string> proxy_;
  std::shared_ptr<net::Socks5Tunnel> tunnel_;  // declared before the pool: outlives it
  std::unique_ptr<PgPool> pool_;
};

// The libpq login for the settings, dialling `host`:`port` (the server or the tunnel's end); the
// server's certificate is checked against the saved host either way.
Result<PgLogin> login_for(const PostgresSettings& settings, std::string host, std::uint16_t port);

// The saved settings of a PostgreSQL data source, password opened: "Failed to get datasource: {}",
// "Data source not found or not PostgreSQL type", "端口号无效" for a stored port that is no port.
asio::awaitable<Result<PostgresSettings>> load_postgres_settings(registry::Context ctx, database::Pool pool,
                                                                 std::string id);

// How a command connection ended: the record, or the failure text and whether it came from
// the attempt after the proxy mode was switched.
struct CommandConnection {
  std::unique_ptr<PostgresConnector> record;
  std::optional<std::string> error;
  bool after_switch = false;
};

// Loads the settings, connects in the stored proxy mode, and after a network-type failure
// tries the other mode once (stored when that works). `database`, when given, replaces the
// saved one for this call.
asio::awaitable<CommandConnection> connect_postgresql_with_fallback(registry::Context ctx,
                                                                    database::Pool pool, std::string id,
                                                                    std::optional<std::string> database,
                                                                    PgPoolOptions options = {});

// The same with the settings already loaded (the statement command loads them itself, since
// its load failures fail the command rather than its reply).
asio::awaitable<CommandConnection> connect_with_fallback(database::Pool pool, std::string id,
                                                         PostgresSettings settings,
                                                         PgPoolOptions options = {});

// The kind's constructor for the connector table: connects under the 10 s deadline; its probes
// and listings run under the statement deadlines of PgPoolOptions.
asio::awaitable<Result<connect::ConnectorBox>> new_postgres_connector(connect::ConnectionConfig config);
asio::awaitable<Result<connect::ConnectorBox>> new_postgres_connector_with(connect::ConnectionConfig config,
                                                                           std::chrono::milliseconds deadline,
                                                                           PgPoolOptions options);

}  // namespace vn::postgresql
