/*
 * Builds the connection record of a data source, opens TDS connections from it and finds out which
 * proxy mode reaches the server. load_sqlserver_config makes a record, lets
 * test_sqlserver_connection open a tunnel and probe it, and on a network failure does so once more
 * in the other mode. Both the probe and the later connections go through
 * connect_sqlserver_classified, whose `network` flag is what the fallback decides on. The probe
 * writes the tunnel and its end into the record, so later connections have to use the probed
 * record, not a new one.
 */
#include "kinds/sqlserver/connection.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connect/error_kinds.h"
#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "kinds/sqlserver/values.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "net/tcp_connect.h"
#include "runtime/blocking.h"
#include "runtime/race.h"

namespace vn::kinds::sqlserver {
namespace {

constexpr std::string_view kProbeDatabase = "master";

}  // namespace

// Host and port are stored twice: the target pair stays as saved, while the dialled pair is
// replaced once a tunnel is open.
SqlServerConfig record_from(const registry::ConnectionConfig& config) {
  SqlServerConfig c;
  c.target_host = config.host;
  c.target_port = config.port;
  c.host = config.host;
  c.port = config.port;
  c.username = config.username.value_or("");
  c.password = config.password.value_or("");
  c.database = config.database;
  c.proxy = config.socks5_proxy;
  c.trust_server_certificate = trust_server_certificate_from_params(config.params);
  return c;
}

// Created on first use and never destroyed, so it can still be read while other statics are torn
// down at exit. The reference is mutable, and a connect reads the value when it starts.
ReadBound& sqlserver_connect_bound() {
  static auto* bound = new ReadBound(std::chrono::seconds(15));
  return *bound;
}

ReadBound& sqlserver_read_bound() {
  static auto* bound = new ReadBound(std::chrono::seconds(30));
  return *bound;
}

// The start value is taken from the client's own default, so the number is kept in one place.
ReplyCap& sqlserver_token_cap() {
  static auto* cap = new ReplyCap(tds::ConnectOptions{}.max_token);
  return *cap;
}

// Certificate checking is switched on only by an explicit false, as a boolean or as the exact
// string "false". "False", 0 and null all fall through to true.
bool trust_server_certificate_from_params(const std::optional<std::string>& params) {
  if (!params) return true;
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object and so takes the next return.
  auto parsed = nlohmann::json::parse(*params, nullptr, false);
  if (!parsed.is_object()) return true;
  auto it = parsed.find("trustServerCertificate");
  if (it == parsed.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get<std::string>() != "false";
  return true;
}

asio::awaitable<std::variant<TdsConnection, ConnectFailure>> connect_sqlserver_classified(
    const SqlServerConfig& config, std::string database, std::optional<runtime::CancellationToken> cancel) {
  // Only a starting value: both branches below replace it or return.
  Result<net::Tcp::socket> socket = err("cancelled");
  const auto bound = sqlserver_connect_bound().get();
  if (cancel) {
    // The dial does not watch the token itself: a cancel gives it up where it stands.
    auto dialled = co_await runtime::race(net::tcp_connect(config.host, config.port, bound), *cancel);
    // An empty race means the token fired first. It is not marked as network, or a cancelled call
    // would be tried again through the other proxy mode.
    if (!dialled) co_return ConnectFailure{"cancelled", false};
    socket = std::move(*dialled);
  } else {
    socket = co_await net::tcp_connect(config.host, config.port, bound);
  }
  // The flag is judged on the bare cause, before the host name and our own wording are added to
  // it.
  if (!socket) {
    const std::string& cause = socket.error();
    co_return ConnectFailure{
        fmt::format("Failed to connect to SQL Server {}:{}: {}", config.host, config.port, cause),
        connect::is_connection_error(cause)};
  }
  asio::error_code ec;
  // Turns off Nagle's algorithm, so small request packets are not held back waiting for an
  // acknowledgement.
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return ConnectFailure{fmt::format("Failed to set nodelay: {}", ec.message()), false};

  tds::ConnectOptions options;
  options.user = config.username;
  options.password = config.password;
  options.database = std::move(database);
  // Taken from the saved host, because behind a tunnel the dialled host is the local end, which no
  // server certificate names.
  options.server_name = net::certificate_name(config.target_host);
  options.trust_server_certificate = config.trust_server_certificate;
  options.cancel = std::move(cancel);
  options.resumption = config.tls_session;
  // The login gets the full bound anew: with 15 seconds, dial and login together may take up to
  // 30.
  options.open_deadline = bound;
  options.max_token = sqlserver_token_cap().get();
  // Filled in by open; only a broken transport counts as network, so a refused login does not.
  tds::OpenFailure why = tds::OpenFailure::none;
  auto opened = co_await tds::Connection::open(std::move(*socket), std::move(options), &why);
  if (!opened) {
    co_return ConnectFailure{translate_sqlserver_error(opened.error()), why == tds::OpenFailure::transport};
  }
  co_return std::move(*opened);
}

// For callers that need the text alone; the network flag is dropped.
asio::awaitable<Result<TdsConnection>> connect_sqlserver(const SqlServerConfig& config, std::string database,
                                                         std::optional<runtime::CancellationToken> cancel) {
  auto outcome = co_await connect_sqlserver_classified(config, std::move(database), std::move(cancel));
  if (auto* failure = std::get_if<ConnectFailure>(&outcome)) co_return Err{std::move(failure->text)};
  co_return std::move(std::get<TdsConnection>(outcome));
}

asio::awaitable<std::optional<ConnectFailure>> test_sqlserver_connection(SqlServerConfig& config) {
  if (config.proxy) {
    auto tunnel = co_await net::create_socks5_tunnel(*config.proxy, config.target_host, config.target_port);
    if (!tunnel) {
      std::string text = std::move(tunnel).error();
      // Judged before the text is moved into the failure.
      const bool network = connect::is_connection_error(text);
      co_return ConnectFailure{std::move(text), network};
    }
    // Shared, so copies of the record keep the tunnel open for as long as one of them lives.
    config.tunnel = std::shared_ptr<net::Socks5Tunnel>(std::move(*tunnel));
    config.host = config.tunnel->host();
    config.port = config.tunnel->port();
  }
  auto outcome = co_await connect_sqlserver_classified(config, std::string(kProbeDatabase));
  if (auto* failure = std::get_if<ConnectFailure>(&outcome)) co_return std::move(*failure);
  auto& conn = std::get<TdsConnection>(outcome);
  tds::ReplyOptions first_only;
  first_only.keep = tds::ReplyOptions::Keep::first_set;
  first_only.keep_rows = 1;
  const auto bound = sqlserver_read_bound().get();
  const std::vector<tds::Parameter> none;
  auto answered = co_await net::within(bound, conn->execute("SELECT 1", none, first_only));
  // No value means the bound passed. The connection is closed with its statement unanswered, and
  // the failure counts as network.
  if (!answered) {
    conn->close();
    co_return ConnectFailure{
        fmt::format("SQL Server connection test failed: no reply within {}", bound_text(bound)), true};
  }
  tds::Reply reply = std::move(*answered);
  if (reply.failure) {
    const auto& f = *reply.failure;
    // An error from the server proves that the road works, so only a broken stream that nobody
    // cancelled is network.
    const bool network = !f.server_error && !f.cancelled && conn->transport_failed();
    co_return ConnectFailure{fmt::format("SQL Server connection test failed: {}", f.text), network};
  }
  co_return std::nullopt;
}

asio::awaitable<Result<SqlServerConfig>> load_sqlserver_config(registry::Context ctx, database::Pool pool,
                                                               std::string id) {
  auto saved = co_await connect::load_saved_source(ctx, records::DataSourceKind::sqlserver, id);
  if (!saved) co_return Err{std::move(saved).error()};

  std::optional<std::string> first_proxy = co_await connect::get_use_proxy(pool, id);
  const bool first_via_proxy = first_proxy.has_value();
  SqlServerConfig first = record_from(*saved);
  // The stored mode replaces the proxy that record_from copied from the saved row.
  first.proxy = std::move(first_proxy);
  auto first_failure = co_await test_sqlserver_connection(first);
  if (!first_failure) co_return first;
  // Only a failure of the road is worth the other mode; a server's answer would be the same.
  if (!first_failure->network || connect::is_auth_error(first_failure->text))
    co_return Err{std::move(first_failure->text)};
  // Stays empty when the first attempt used a proxy, which makes the second one direct. After a
  // direct attempt a proxy address is needed; without one the first failure is the answer.
  std::optional<std::string> second_proxy;
  if (!first_via_proxy) {
    second_proxy = co_await net::read_socks5_proxy_addr();
    if (!second_proxy) co_return Err{std::move(first_failure->text)};
  }
  log::warn(kCommandsLogTarget, "SQL Server connection failed, retrying with proxy fallback");
  first = SqlServerConfig{};  // its tunnel closes here
  SqlServerConfig second = record_from(*saved);
  second.proxy = std::move(second_proxy);
  auto second_failure = co_await test_sqlserver_connection(second);
  if (second_failure) co_return Err{std::move(second_failure->text)};
  // Stored only after the second probe has succeeded, so the next load starts with the mode that
  // worked.
  co_await connect::set_use_proxy(pool, id, second.proxy.has_value());
  co_return second;
}

}  // namespace vn::kinds::sqlserver
