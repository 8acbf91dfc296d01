/*
 * Turns saved settings into a record whose server has answered a logon, and runs the catalogue
 * listings against that record. Loading goes through record_from, then connect_oracle_via_proxy,
 * which opens the tunnel if one is set, derives the target and probes it. Each target carries the
 * address to dial and a pointer to the saved server's client places. Hosts are resolved before the
 * blocking call starts, so that wait stays cancellable.
 */
#include "kinds/oracle/connection.h"

#include "connect/client_limits.h"
#include "kinds/oracle/errors.h"
#include "log/log.h"
#include "net/resolver.h"
#include "query/statement_deadline.h"
#include "runtime/race.h"

namespace vn::kinds::oracle {

// Allocated once and never deleted, so a client call still running on its own thread at process
// exit cannot meet a destroyed bound.
ReadBound& oracle_probe_bound() {
  static auto* bound = new ReadBound(std::chrono::seconds(15));
  return *bound;
}

ReadBound& oracle_read_bound() {
  static auto* bound = new ReadBound(std::chrono::seconds(30));
  return *bound;
}

ReplyCap& oracle_reply_cap() {
  static auto* cap = new ReplyCap(query::kCatalogueReplyCap);
  return *cap;
}

asio::awaitable<Result<OracleTarget>> with_address(OracleTarget target) {
  auto found = co_await net::resolve(target.host, target.port);
  if (!found) {
    // The resolver's own error is replaced by this text. ORA-12545 matches no rule in
    // translate_oracle_error, so the message and its network marker come through unchanged and the
    // proxy fallback can recognise them.
    co_return Err{query::translate_oracle_error(client::with_network_marker(
        "ORA-12545: Connect failed because target host or object does not exist"))};
  }
  const asio::ip::address first = found->front().address();
  target.host = first.is_v6() ? "[" + first.to_string() + "]" : first.to_string();
  co_return std::move(target);
}

OracleConnector record_from(registry::ConnectionConfig config) {
  OracleConnector record;
  record.take_settings(std::move(config), "ORCL");
  return record;
}

const runtime::ClientLimit& OracleConnector::places() const {
  return connect::client_limit(records::DataSourceKind::oracle, host, port);
}

// The address comes from connection_address, but the places are looked up by the saved host and
// port, so tunnelled and direct calls to one server share a limit.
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

asio::awaitable<Result<std::shared_ptr<client::Session>>> probe_logon(
    OracleTarget target, std::shared_ptr<net::Socks5Tunnel> tunnel) {
  auto found = co_await with_address(std::move(target));
  if (!found) co_return Err{std::move(found).error()};
  // Refers to the limit behind the pointer, not to `found`, so it stays valid once the target is
  // moved into the call below.
  const runtime::ClientLimit& places = *found->places;
  // A logon cannot be interrupted; what it waits on can: the tunnel's forwarded connection.
  StopOnAbandon stop([tunnel = std::move(tunnel)] {
    if (tunnel) tunnel->abort();
  });
  auto call = [t = std::move(*found)] {
    return probe_oracle_connection(t.username, t.password, t.connect_string());
  };
  auto session = co_await connect::run_blocking_frame(places, kProbeTaskFailed, std::move(call));
  // Must follow the logon's return: while armed, leaving this scope would abort the tunnel that
  // the caller's record goes on using.
  stop.disarm();
  co_return session;
}

asio::awaitable<Result<void>> connect_oracle_via_proxy(OracleConnector& record) {
  if (record.proxy_address) {
    auto opened = co_await net::create_socks5_tunnel(*record.proxy_address, record.host, record.port);
    if (!opened) co_return Err{std::move(opened).error()};
    record.tunnel = std::shared_ptr<net::Socks5Tunnel>(std::move(*opened));
  }
  // Taken only after the tunnel is stored, because the target's address is derived from the
  // record's state at this moment.
  OracleTarget target = record.target();
  auto probed = co_await net::within(record.probe_deadline, probe_logon(std::move(target), record.tunnel));
  // Two layers of result: an empty outer one means the deadline passed, the inner one carries the
  // logon's own error.
  if (!probed) co_return Err{std::string(kProbeTimedOut)};
  auto session = std::move(*probed);
  if (!session) co_return Err{std::move(session).error()};
  record.kept_session = std::move(*session);
  co_return Result<void>{};
}

asio::awaitable<Result<OracleConnector>> load_oracle_datasource(registry::Context ctx, std::string id) {
  co_return co_await load_probed_source<OracleConnector>(
      std::move(ctx), records::DataSourceKind::oracle, std::move(id), record_from, connect_oracle_via_proxy,
      kLogTarget, "Oracle connection failed, retrying with proxy fallback");
}

asio::awaitable<Result<std::vector<std::string>>> list_oracle_schemas(const OracleConnector& record) {
  OracleTarget target = record.target();
  co_return co_await run_oracle_blocking(kSchemaTaskFailed, std::move(target), query_oracle_schemas);
}

asio::awaitable<Result<std::vector<std::string>>> list_oracle_tables(const OracleConnector& record,
                                                                     std::string schema) {
  // The schema is owned by the operation, since an abandoned call may still run on its thread
  // after this coroutine is gone. The target does not own the tunnel, so the caller keeps the
  // record alive meanwhile.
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
