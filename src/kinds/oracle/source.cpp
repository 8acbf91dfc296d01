/*
 * Connects to an Oracle server, straight or through a SOCKS5 tunnel, and lists its schemas, tables
 * and views. load_oracle_datasource reads the saved source and lets the proxy fallback run
 * attempts; an attempt fills a fresh OracleConnector and probes it with connect_oracle_via_proxy,
 * which keeps the session it opened. The listers turn a connected record into an OracleTarget and
 * hand it to a blocking run.
 */
#include "kinds/oracle/source.h"

#include "connect/client_limits.h"
#include "connect/proxy_mode.h"
#include "log/log.h"
#include "runtime/race.h"

namespace vn::kinds::oracle {

std::pair<std::string, std::uint16_t> OracleConnector::connection_address() const {
  if (tunnel) return {tunnel->host(), tunnel->port()};
  return {host, port};
}

// Keyed by the server's own host and port, not the tunnel's, so tunnelled and direct calls to one
// server share one limit.
const runtime::ClientLimit& OracleConnector::places() const {
  return connect::client_limit(records::DataSourceKind::oracle, host, port);
}

OracleTarget OracleConnector::target() const {
  auto [h, p] = connection_address();
  OracleTarget t;
  t.host = std::move(h);
  t.port = p;
  t.username = username;
  t.password = password;
  t.places = &places();
  t.service = database;
  return t;
}

// The tunnel has to be stored before target() is called: connection_address() picks the tunnel's
// local end only once record.tunnel is set. On failure the error returns and kept_session is not
// assigned.
asio::awaitable<Result<void>> connect_oracle_via_proxy(OracleConnector& record) {
  if (record.proxy_address) {
    auto opened = co_await net::create_socks5_tunnel(*record.proxy_address, record.host, record.port);
    if (!opened) co_return Err{std::move(opened).error()};
    record.tunnel = std::shared_ptr<net::Socks5Tunnel>(std::move(*opened));
  }
  OracleTarget target = record.target();
  // A logon cannot be interrupted; what it waits on can: the tunnel's forwarded connection.
  auto stop = [s = target.stop, tunnel = record.tunnel] {
    s.stop();
    if (tunnel) tunnel->abort();
  };
  // Moves target away, so stop above had to take its copy of target.stop first.
  auto call = [t = std::move(target)] {
    return probe_oracle_connection(t.username, t.password, t.connect_string());
  };
  // Two layers of failure come back: an empty outer value means the deadline passed, while the
  // inner result carries the logon's own error.
  auto probed = co_await runtime::with_deadline(
      connect::run_blocking_frame(record.places(), kProbeTaskFailed, std::move(call), std::move(stop)),
      record.probe_deadline);
  if (!probed) co_return Err{std::string(kProbeTimedOut)};
  auto session = std::move(*probed);
  if (!session) co_return Err{std::move(session).error()};
  record.kept_session = std::move(*session);
  co_return Result<void>{};
}

asio::awaitable<Result<OracleConnector>> load_oracle_datasource(registry::Context ctx, std::string id) {
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto saved = co_await connect::load_saved_source(ctx, records::DataSourceKind::oracle, id);
  if (!saved) co_return Err{std::move(saved).error()};
  const connect::SavedSource source = std::move(*saved);
  // Runs once per route, with or without a proxy. It builds a new record from the const source, so
  // no tunnel or session of a failed attempt carries over to the next.
  std::function<asio::awaitable<Result<OracleConnector>>(std::optional<std::string>)> attempt =
      [source](std::optional<std::string> proxy) -> asio::awaitable<Result<OracleConnector>> {
    OracleConnector record;
    record.host = source.host;
    record.port = source.port;
    record.username = source.username.value_or("");
    record.password = source.password.value_or("");
    // A source saved without a database name connects to the service ORCL.
    record.database = source.database.value_or("ORCL");
    record.params = source.params;
    record.proxy_address = std::move(proxy);
    auto probed = co_await connect_oracle_via_proxy(record);
    if (!probed) co_return Err{std::move(probed).error()};
    co_return std::move(record);
  };
  auto on_switch = [](const connect::FallbackSwitch&) {
    log::warn(kLogTarget, "Oracle connection failed, retrying with proxy fallback");
  };
  co_return co_await connect::proxy_fallback<OracleConnector>(*pool, std::move(id), std::move(attempt),
                                                              on_switch);
}

// The target holds the tunnel's address but not the tunnel, so record must stay alive until the
// listing ends; the same goes for the two listers below.
asio::awaitable<Result<std::vector<std::string>>> list_oracle_schemas(const OracleConnector& record) {
  OracleTarget target = record.target();
  co_return co_await run_oracle_blocking(kSchemaTaskFailed, std::move(target), query_oracle_schemas);
}

asio::awaitable<Result<std::vector<std::string>>> list_oracle_tables(const OracleConnector& record,
                                                                     std::string schema) {
  // The schema moves into the closure, which then owns the text for as long as the blocking run
  // needs it.
  auto op = [schema = std::move(schema)](const OracleTarget& t) { return query_oracle_tables(t, schema); };
  OracleTarget target = record.target();
  co_return co_await run_oracle_blocking(kTableTaskFailed, std::move(target), std::move(op));
}

asio::awaitable<Result<std::vector<std::string>>> list_oracle_views(const OracleConnector& record,
                                                                    std::string schema) {
  auto op = [schema = std::move(schema)](const OracleTarget& t) { return query_oracle_views(t, schema); };
  OracleTarget target = record.target();
  co_return co_await run_oracle_blocking(kViewTaskFailed, std::move(target), std::move(op));
}

}  // namespace vn::kinds::oracle
