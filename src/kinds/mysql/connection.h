#pragma once

// The data source of one MySQL or OceanBase command call: its saved settings, the connection
// (directly or through a local SOCKS5 tunnel) and the rule for switching the proxy mode after a
// network failure. OceanBase is reached with the same client; only its texts and its switch
// rule differ.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/saved_source.h"
#include "database/pool.h"
#include "kinds/mysql/client.h"
#include "net/socks5_tunnel.h"
#include "query/statement_deadline.h"
#include "records/kinds.h"
#include "registry/context.h"

namespace vn::kinds::mysql {

enum class Kind { mysql, oceanbase };

constexpr records::DataSourceKind data_source_kind(Kind kind) {
  return kind == Kind::mysql ? records::DataSourceKind::mysql : records::DataSourceKind::oceanbase;
}

struct KindTexts {
  std::string_view type;             // the `type` of the saved row
  std::string_view connect_failure;  // "Failed to connect to MySQL: "
  std::string_view commands_target;
  std::string_view datasource_target;
  std::string_view label;  // "MySQL", "OceanBase"
};
const KindTexts& texts_of(Kind kind);

// The saved settings row, the password opened.
using SourceRow = connect::SavedSource;

// The kind's row through connect::load_saved_source (its texts).
asio::awaitable<Result<SourceRow>> load_source_row(registry::Context ctx, database::Pool pool, Kind kind,
                                                   std::string id);

struct MySqlDataSource {
  std::string host;
  std::string username;
  std::string password;
  std::optional<std::string> database;  // none or empty: the connection opens on no database
  std::optional<std::string> proxy;
  std::optional<std::string> params;
  std::uint16_t port = 0;
  std::shared_ptr<net::Socks5Tunnel> tunnel;
  std::shared_ptr<Pool> pool;
  // The bound on each catalogue statement run on this data source (browse, listing).
  std::chrono::milliseconds statement_deadline = query::kCatalogueDeadline;
  // What the reply of one of those statements may hold in memory.
  std::size_t reply_cap = query::kCatalogueReplyCap;
  // Why the last call on this data source failed (shared by its copies).
  std::shared_ptr<ClientFailure> last_failure = std::make_shared<ClientFailure>();
  // Whether its connections send their set-up with their first read statement (an ad-hoc call).
  bool setup_with_first_read = false;
};

// The data source of a source's settings, opening `database` (none or empty: no default) through
// `proxy` (none: direct); an absent user name or password is empty.
MySqlDataSource record_from(const registry::ConnectionConfig& config, std::optional<std::string> database,
                            std::optional<std::string> proxy);

// The settings of a connection for the source's user, password and database, dialled at `host`
// and `port` (the server, or the local tunnel in front of it).
ConnectSettings settings_from(const MySqlDataSource& source, std::string host, std::uint16_t port,
                              ConnectOptions options, std::chrono::milliseconds connect_timeout);

// The tunnel when a proxy is set, then the pool and its first connection (within the pool's
// 30 s). Failure: the tunnel's text, or the kind's "Failed to connect to ...: {}".
asio::awaitable<Result<void>> connect_data_source(MySqlDataSource& source, Kind kind,
                                                  std::chrono::milliseconds timeout = kAcquireTimeout);

// Load, connect, and after a network failure one attempt in the other mode (the mode is stored
// when that attempt succeeds). A failure the server answered is never retried.
struct ConnectedSource {
  SourceRow row;
  MySqlDataSource source;
};
asio::awaitable<Result<ConnectedSource>> connect_mysql_with_fallback(registry::Context ctx,
                                                                     database::Pool pool, std::string id,
                                                                     std::optional<std::string> database);
// The same for a row already loaded; `database` is the one to open (none: no default).
// `setup_with_first_read`: see MySqlDataSource.
asio::awaitable<Result<MySqlDataSource>> connect_mysql_row(database::Pool pool, std::string id,
                                                           const SourceRow& row,
                                                           std::optional<std::string> database,
                                                           bool setup_with_first_read = false);

// The OceanBase switch: `attempt` runs on a fresh data source; after a network-type failure
// that the server did not answer, it runs once more in the other mode (direct after a proxied
// attempt, else through the proxy address of the moment, or direct again when none is set),
// and the new mode is stored when that attempt succeeds. `warning` is the log template with
// the mode used and the first failure.
template <class T>
asio::awaitable<Result<T>> run_with_oceanbase_switch(
    database::Pool pool, std::string id, SourceRow row, std::optional<std::string> database,
    std::function<asio::awaitable<Result<T>>(MySqlDataSource)> attempt, std::string_view warning);

// Shared by both attempts of run_with_oceanbase_switch.
asio::awaitable<std::optional<std::string>> oceanbase_first_proxy(database::Pool pool, std::string id);
asio::awaitable<std::optional<std::string>> oceanbase_other_proxy(bool used_proxy);
asio::awaitable<void> store_proxy_mode(database::Pool pool, std::string id, bool on);
bool is_network_failure(const std::string& text, const ClientFailure& failure);
void log_switch(std::string_view warning, bool used_proxy, const std::string& first_error);

template <class T>
asio::awaitable<Result<T>> run_with_oceanbase_switch(
    database::Pool pool, std::string id, SourceRow row, std::optional<std::string> database,
    std::function<asio::awaitable<Result<T>>(MySqlDataSource)> attempt, std::string_view warning) {
  std::optional<std::string> proxy = co_await oceanbase_first_proxy(pool, id);
  const bool used = proxy.has_value();
  MySqlDataSource first = record_from(row, database, std::move(proxy));
  auto note = first.last_failure;
  Result<T> r = co_await attempt(std::move(first));
  if (r || !is_network_failure(r.error(), *note)) co_return r;
  log_switch(warning, used, r.error());
  std::optional<std::string> other = co_await oceanbase_other_proxy(used);
  Result<T> second = co_await attempt(record_from(row, database, std::move(other)));
  if (second) co_await store_proxy_mode(pool, id, !used);
  co_return second;
}

}  // namespace vn::kinds::mysql
