/*
 * Turns saved Dameng settings into a record, proves it with one login and lists schemas, tables
 * and views through it. Each operation takes a new DamengTarget from the record, has its host
 * resolved, then runs a blocking call on the client lane. In proxy mode the tunnel must be in the
 * record before the target is taken, since the target copies the address to dial.
 */
#include "kinds/dameng/connection.h"

#include <cstring>

#include "connect/client_limits.h"
#include "kinds/dameng/values.h"
#include "log/log.h"
#include "net/resolver.h"
#include "net/tcp_connect.h"
#include "query/statement_deadline.h"
#include "runtime/race.h"

namespace vn::kinds::dameng {

ReadBound& dameng_probe_bound() {
  // Created on first use and never freed, so no destructor runs at exit while another thread may
  // still read the bound.
  static auto* bound = new ReadBound(std::chrono::seconds(15));
  return *bound;
}

ReadBound& dameng_read_bound() {
  static auto* bound = new ReadBound(std::chrono::seconds(30));
  return *bound;
}

ReplyCap& dameng_reply_cap() {
  static auto* cap = new ReplyCap(query::kCatalogueReplyCap);
  return *cap;
}

asio::awaitable<Result<DamengTarget>> with_addresses(DamengTarget target) {
  auto found = co_await net::resolve(target.host, target.port);
  if (!found) {
    namespace dm = wire::dameng;
    // A failed lookup is dressed as an Io error so that it goes through the same translation as
    // the client's own errors.
    co_return Err{
        query::translate_dameng_error(dm::DmError::of(dm::DmErrorKind::Io, std::move(found).error()))};
  }
  // Without this, a target that already carried addresses would keep the old ones ahead of the
  // new.
  target.addresses.clear();
  for (const auto& endpoint : *found) {
    wire::dameng::DmAddress a;
    // Copies just the bytes this endpoint has and keeps their number as the length, because an
    // IPv4 socket address is shorter than an IPv6 one.
    std::memcpy(&a.address, endpoint.data(), endpoint.size());
    a.length = static_cast<socklen_t>(endpoint.size());
    target.addresses.push_back(a);
  }
  co_return std::move(target);
}

DamengConnector record_from(registry::ConnectionConfig config) {
  DamengConnector record;
  record.take_settings(std::move(config), "");
  return record;
}

const runtime::ClientLimit& DamengConnector::places() const {
  // Keyed by the saved host and port, not the tunnel's local end, so direct and proxied calls to
  // one server count against the same limit.
  return connect::client_limit(records::DataSourceKind::dameng, host, port);
}

DamengTarget DamengConnector::target() const {
  auto [h, p] = connection_address();
  DamengTarget t;
  t.host = std::move(h);
  t.port = p;
  // Taken from the saved host rather than from `h`, which in proxy mode is the tunnel's local end
  // and not what the certificate names.
  t.server_name = net::certificate_name(host);
  t.username = username;
  t.password = password;
  // run_dameng_call dereferences this pointer unchecked, so a target built elsewhere must set it
  // too.
  t.places = &places();
  t.use_tls = params_want_tls(params);
  return t;
}

asio::awaitable<Result<void>> connect_dameng_via_proxy(DamengConnector& record) {
  if (record.proxy_address) {
    auto opened = co_await net::create_socks5_tunnel(*record.proxy_address, record.host, record.port);
    if (!opened) co_return Err{std::move(opened).error()};
    record.tunnel = std::shared_ptr<net::Socks5Tunnel>(std::move(*opened));
  }
  DamengTarget target = record.target();
  auto probed = co_await net::within(
      record.probe_deadline, run_dameng_call(kProbeTaskFailed, std::move(target), dameng_connect_probe));
  // Two layers of result: an empty outer one means the deadline passed, while the inner one holds
  // the probe's own success or error.
  if (!probed) co_return Err{std::string(kProbeTimedOut)};
  co_return std::move(*probed);
}

asio::awaitable<Result<DamengConnector>> load_dameng_datasource(registry::Context ctx, std::string id) {
  co_return co_await load_probed_source<DamengConnector>(
      std::move(ctx), records::DataSourceKind::dameng, std::move(id), record_from, connect_dameng_via_proxy,
      kLogTarget, "Dameng connection failed, retrying with proxy fallback");
}

asio::awaitable<Result<std::vector<std::string>>> list_dameng_schemas(const DamengConnector& record) {
  // The record is read here, before the first suspension, and not after it; the caller must keep
  // it alive until the coroutine has started.
  DamengTarget target = record.target();
  co_return co_await run_dameng_blocking(kSchemaTaskFailed, std::move(target), query_dameng_schemas);
}

asio::awaitable<Result<std::vector<std::string>>> list_dameng_tables(const DamengConnector& record,
                                                                     std::string schema) {
  // The lambda owns the schema name, since it runs later on the client lane.
  auto op = [schema = std::move(schema)](const DamengTarget& t) { return query_dameng_tables(t, schema); };
  DamengTarget target = record.target();
  co_return co_await run_dameng_blocking(kTableTaskFailed, std::move(target), std::move(op));
}

asio::awaitable<Result<std::vector<std::string>>> list_dameng_views(const DamengConnector& record,
                                                                    std::string schema) {
  auto op = [schema = std::move(schema)](const DamengTarget& t) { return query_dameng_views(t, schema); };
  DamengTarget target = record.target();
  co_return co_await run_dameng_blocking(kViewTaskFailed, std::move(target), std::move(op));
}

}  // namespace vn::kinds::dameng
