#pragma once

// The connection record of one SQL Server data source, and how every SQL Server road opens its
// TDS connections from it: one login per connection, closed by its owner, nothing pooled.
//
// The commands get their record from load_sqlserver_config, which loads the saved row, proves
// the stored proxy mode with a probe login on "master" and, after a network failure, tries the
// other mode once. The connector builds its record from its settings under its own deadline.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "database/pool.h"
#include "kinds/read_bound.h"
#include "net/socks5_tunnel.h"
#include "registry/context.h"
#include "registry/store.h"
#include "runtime/cancellation_token.h"
#include "wire/tds/connection.h"

namespace vn::kinds::sqlserver {

inline constexpr std::string_view kCommandsLogTarget = "varnitude_lib::commands::sqlserver";
inline constexpr std::string_view kDatasourceLogTarget = "varnitude_lib::datasource::sqlserver";

// The kind's bounds: reaching the server (the dial, its name lookup included, and then the login,
// each within it: 15 s), and every read no user stops by hand (30 s): the browse commands, the
// probe's and the connector's test statement, the version, the sync's listings. A user's
// statement has no bound: its cancel ends it.
ReadBound& sqlserver_connect_bound();
ReadBound& sqlserver_read_bound();
// What one token of a reply (a row, a value sent in chunks) may hold while it is read (256 MiB):
// past it the reply fails with "malformed reply: a row or value larger than 256 MiB".
ReplyCap& sqlserver_token_cap();

// A read past sqlserver_read_bound: "SQL Server query timed out after 30 seconds".
inline constexpr std::string_view kReadTimedOut = "SQL Server query timed out after {}";

// `read` under sqlserver_read_bound: past it the read is given up, which cancels its socket
// operation and closes its connection, and it answers kReadTimedOut. (The catalogue bounds each
// of its statements so.)
template <class T>
asio::awaitable<Result<T>> bounded_read(asio::awaitable<Result<T>> read) {
  const auto bound = sqlserver_read_bound().get();
  std::string timed_out = fmt::format(fmt::runtime(kReadTimedOut), bound_text(bound));
  co_return co_await read_within(bound, std::move(read), std::move(timed_out));
}

struct SqlServerConfig {
  std::string target_host;        // the saved host: what a tunnel forwards to, what a certificate names
  std::uint16_t target_port = 0;  // the saved port
  std::string host;               // what connect_sqlserver dials: target_host, or the tunnel's 127.0.0.1
  std::uint16_t port = 0;
  std::string username;
  std::string password;  // never logged
  std::optional<std::string> database;
  std::optional<std::string> proxy;           // the proxy of this attempt; absent: direct
  std::shared_ptr<net::Socks5Tunnel> tunnel;  // set once a proxied attempt opened it
  bool trust_server_certificate = true;       // params {"trustServerCertificate": false} checks it
  // The record's connections (the probe's, then the command's own) share one TLS session: the
  // later ones resume it.
  std::shared_ptr<tds::TlsResumption> tls_session = std::make_shared<tds::TlsResumption>();
};

// The record of a source's settings, dialling the saved host and port (a tunnel's end replaces
// them once opened): an absent user name or password is empty, the proxy of `socks5_proxy`,
// `trustServerCertificate` read from the params.
SqlServerConfig record_from(const registry::ConnectionConfig& config);

// Reads `trustServerCertificate` from a data source's params text (a JSON object); anything
// else, or no params, keeps the certificate trusted as presented.
bool trust_server_certificate_from_params(const std::optional<std::string>& params);

using TdsConnection = std::unique_ptr<tds::Connection>;

// Why a connect or probe failed, for the proxy fallback: only failures of the road (resolver,
// socket, tunnel, the stream breaking) are worth the other proxy mode; never a server's reply.
struct ConnectFailure {
  std::string text;
  bool network = false;
};

// Dials host:port within sqlserver_connect_bound, switches no-delay on and logs in to `database`
// (sent as given, also when empty) within the bound again. Texts: "Failed to connect to SQL
// Server {}:{}: {}", "Failed to set nodelay: {}", or the client's failure through
// translate_sqlserver_error.
// With `cancel`, the connection watches it: a statement under way is stopped with an attention.
asio::awaitable<Result<TdsConnection>> connect_sqlserver(
    const SqlServerConfig& config, std::string database,
    std::optional<runtime::CancellationToken> cancel = {});
asio::awaitable<std::variant<TdsConnection, ConnectFailure>> connect_sqlserver_classified(
    const SqlServerConfig& config, std::string database,
    std::optional<runtime::CancellationToken> cancel = {});

// Opens the tunnel when the record names a proxy, logs in to "master" and runs "SELECT 1" within
// sqlserver_read_bound. "SQL Server connection test failed: {}" when the statement fails or its
// reply does not come in time (a failure of the road).
asio::awaitable<std::optional<ConnectFailure>> test_sqlserver_connection(SqlServerConfig& config);

// The probed record of a saved data source ("Failed to get datasource: {}", "Data source not
// found or not SQL Server type", a probe's text). A saved port outside 1..65535: "端口号无效".
asio::awaitable<Result<SqlServerConfig>> load_sqlserver_config(registry::Context ctx, database::Pool pool,
                                                               std::string id);

}  // namespace vn::kinds::sqlserver
