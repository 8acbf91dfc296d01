/*
 * Turns a saved settings row into a connected MySqlDataSource and decides which failures deserve a
 * try in the other proxy mode. record_from makes an unconnected source, and connect_data_source
 * then parses its parameters, opens the tunnel if a proxy is set, and opens the pool. The cause of
 * a failure stays in the source's last_failure, which the retry rules read after the attempt.
 * connect_mysql_row applies those rules through the common proxy fallback, while the functions at
 * the end serve the OceanBase switch template.
 */
#include "kinds/mysql/connection.h"

#include <fmt/format.h>

#include "connect/client_limits.h"
#include "connect/error_kinds.h"
#include "connect/proxy_mode.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "net/step_deadline.h"
#include "net/tcp_connect.h"
#include "query/readonly_mode.h"
#include "runtime/blocking.h"

namespace vn::kinds::mysql {
namespace {

// Beyond the connect time-out: the look at the greeting may leave the login at least a second.
constexpr std::chrono::seconds kNameLookupGrace{2};

// Filled by position in the field order of KindTexts. All fields are string views, so two swapped
// entries would still compile. The connect_failure text ends in a colon and a space because the
// cause is appended directly.
constexpr KindTexts kMySqlTexts{"mysql", "Failed to connect to MySQL: ", "varnitude_lib::commands::mysql",
                                "varnitude_lib::datasource::mysql", "MySQL"};
constexpr KindTexts kOceanBaseTexts{"oceanbase",
                                    "Failed to connect to OceanBase: ", "varnitude_lib::commands::oceanbase",
                                    "varnitude_lib::datasource::oceanbase", "OceanBase"};

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it, and views taken
// from it, across a co_await.
const KindTexts& texts_of(Kind kind) {
  return kind == Kind::mysql ? kMySqlTexts : kOceanBaseTexts;
}

asio::awaitable<Result<SourceRow>> load_source_row(registry::Context ctx, database::Pool pool, Kind kind,
                                                   std::string id) {
  (void)pool;
  co_return co_await connect::load_saved_source(std::move(ctx), data_source_kind(kind), std::move(id));
}

// A database stored with the settings is not consulted: the caller settles the choice first, and
// passing none opens none. Each call also creates a new last_failure record, so attempts do not
// share one.
MySqlDataSource record_from(const registry::ConnectionConfig& config, std::optional<std::string> database,
                            std::optional<std::string> proxy) {
  MySqlDataSource s;
  s.host = config.host;
  s.username = config.username.value_or("");
  s.password = config.password.value_or("");
  s.database = std::move(database);
  s.proxy = std::move(proxy);
  s.params = config.params;
  s.port = config.port;
  return s;
}

ConnectSettings settings_from(const MySqlDataSource& source, std::string host, std::uint16_t port,
                              ConnectOptions options, std::chrono::milliseconds connect_timeout) {
  // The read-only and set-up flags are not filled in here; connect_data_source adds them
  // afterwards.
  ConnectSettings settings;
  // The client library looks up any host text that is not its own form of an address as a name
  // ("[::1]" included).
  settings.host = net::dial_text(host);
  settings.port = port;
  settings.username = source.username;
  settings.password = source.password;
  settings.database = source.database;
  settings.options = std::move(options);
  settings.connect_timeout = connect_timeout;
  return settings;
}

// Failures are both returned as text and recorded in last_failure, because the text alone does not
// say whether the server answered or the network failed. The record is cleared first so that no
// earlier cause lingers.
asio::awaitable<Result<void>> connect_data_source(MySqlDataSource& source, Kind kind,
                                                  std::chrono::milliseconds timeout) {
  const KindTexts& t = texts_of(kind);
  *source.last_failure = {};
  // Parsed before any network work, so bad parameters open neither a tunnel nor a connection. They
  // are recorded as if the server had answered, which rules out a retry: the other route would
  // meet the same parameters.
  auto options = parse_connect_params(source.params);
  if (!options) {
    *source.last_failure = {fmt::format("{}{}", t.connect_failure, options.error()), true};
    co_return Err{source.last_failure->text};
  }
  std::string host = source.host;
  std::uint16_t port = source.port;
  if (source.proxy) {
    // The tunnel leads to the real server, and the client then dials the tunnel's local end in its
    // place.
    auto tunnel = co_await net::create_socks5_tunnel(*source.proxy, source.host, source.port);
    if (!tunnel) {
      *source.last_failure = {tunnel.error(), false};
      // The tunnel's error keeps its own wording, without the kind's prefix. It is not recorded as
      // an answer of the server, which leaves a retry possible.
      co_return Err{tunnel.error()};
    }
    // Shared ownership lets each copy of the source keep the tunnel up for as long as it may use
    // the pool behind it.
    source.tunnel = std::shared_ptr<net::Socks5Tunnel>(std::move(*tunnel));
    host = source.tunnel->host();
    port = source.tunnel->port();
  }
  ConnectSettings settings = settings_from(source, std::move(host), port, std::move(*options), timeout);
  // In read-only mode every statement of the call runs in a read-only session: the set-up makes
  // it so before the statement (in the statement's own flight where the set-up waits for it).
  settings.read_only_session = query::is_readonly_mode();
  settings.setup_with_first_read = source.setup_with_first_read;
  // Looked up by the source's own host and port, not the tunnel's, so direct and proxied attempts
  // on one server ask for the same limit.
  const runtime::ClientLimit& limit = connect::client_limit(data_source_kind(kind), source.host, source.port);
  auto pool = std::make_shared<Pool>(std::move(settings), limit);
  // The closure owns a share of the pool. If the wait below gives up while the open is still
  // running on its thread, the pool stays alive for it.
  auto open = [pool] {
    ClientFailure f;
    bool opened = pool->open(f);
    return std::make_pair(opened, f);
  };
  // The client's own time-out covers the dial and the handshake, not the name lookup it makes
  // first: the wait for it is bounded here too (a lookup that hangs keeps its thread until the
  // name service answers; nothing else of the attempt is left).
  auto opening = runtime::run_blocking_client(pool->limit(), std::move(open));
  // With the default time-out of 30 s the wait ends after 32 s.
  auto done = co_await net::within(timeout + kNameLookupGrace, std::move(opening));
  // No result means the wait ran out. It is recorded as a network failure without a server answer,
  // so the other proxy mode may be tried.
  if (!done) done.emplace(false, ClientFailure{"connection timed out", false, true});
  auto [opened, failure] = std::move(*done);
  if (!opened) {
    // The prefix is added before the failure is recorded, so last_failure and the returned error
    // carry the same text.
    failure.text = fmt::format("{}{}", t.connect_failure, failure.text);
    *source.last_failure = failure;
    co_return Err{failure.text};
  }
  // Attached only once its first connection has opened, so a failed attempt does not leave its
  // pool on the source.
  source.pool = std::move(pool);
  co_return ok();
}

asio::awaitable<Result<ConnectedSource>> connect_mysql_with_fallback(registry::Context ctx,
                                                                     database::Pool pool, std::string id,
                                                                     std::optional<std::string> database) {
  auto row = co_await load_source_row(ctx, pool, Kind::mysql, id);
  if (!row) co_return Err{std::move(row).error()};
  // Only an absent database is replaced by the stored one; an empty string counts as given.
  if (!database) database = row->database;
  auto source = co_await connect_mysql_row(pool, id, *row, std::move(database));
  if (!source) co_return Err{std::move(source).error()};
  // The row is moved only now because connect_mysql_row borrowed it by reference until it
  // finished.
  co_return ConnectedSource{std::move(*row), std::move(*source)};
}

asio::awaitable<Result<MySqlDataSource>> connect_mysql_row(database::Pool pool, std::string id,
                                                           const SourceRow& row,
                                                           std::optional<std::string> database,
                                                           bool setup_with_first_read) {
  // A refusal the server answered is carried as a value, so the fallback never retries it.
  struct Attempt {
    // Set on success; otherwise `refusal` holds the server's answer.
    std::optional<MySqlDataSource> connected;
    std::string refusal;
  };
  const SourceRow& r = row;
  auto last = std::make_shared<ClientFailure>();  // why the latest attempt failed
  std::function<asio::awaitable<Result<Attempt>>(std::optional<std::string>)> attempt =
      [&r, database, last,
       setup_with_first_read](std::optional<std::string> proxy) -> asio::awaitable<Result<Attempt>> {
    // The database is copied, not moved, since the closure may be called again for the other mode.
    MySqlDataSource source = record_from(r, database, std::move(proxy));
    source.setup_with_first_read = setup_with_first_read;
    auto connected = co_await connect_data_source(source, Kind::mysql);
    if (connected) co_return Attempt{std::move(source), {}};
    *last = *source.last_failure;
    if (source.last_failure->server_answered) co_return Attempt{std::nullopt, connected.error()};
    // Only failures without a server answer reach the fallback as errors, and for those it can ask
    // rules.network about the cause.
    co_return Err{connected.error()};
  };
  bool switched = false;
  std::function<void(const connect::FallbackSwitch&)> on_switch =
      [&switched](const connect::FallbackSwitch&) {
        switched = true;
        log::warn(kMySqlTexts.commands_target, "MySQL connection failed, retrying with proxy fallback");
      };
  connect::FallbackRules rules;
  // Answers from the flag of the latest attempt, not from the wording of its error.
  rules.network = [last] { return last->network; };
  // The stored mode came with the row, read in the same visit to the local database.
  auto result = co_await connect::proxy_fallback_from<Attempt>(co_await connect::first_route(row.use_proxy),
                                                               pool, id, attempt, on_switch, rules);
  if (!result) {
    // Logged only after a switch; without one there was no second attempt that could "also" have
    // failed.
    if (switched)
      log::error(kMySqlTexts.commands_target, "MySQL proxy fallback also failed: {}", result.error());
    co_return Err{std::move(result).error()};
  }
  // With the fallback finished, the refusal carried as a value becomes an ordinary error again.
  if (!result->connected) co_return Err{std::move(result->refusal)};
  co_return std::move(*result->connected);
}

// The result doubles as the mode: the switch takes a present address to mean that the first
// attempt was proxied.
asio::awaitable<std::optional<std::string>> oceanbase_first_proxy(database::Pool pool, std::string id) {
  co_return co_await connect::get_use_proxy(std::move(pool), std::move(id));
}

asio::awaitable<std::optional<std::string>> oceanbase_other_proxy(bool used_proxy) {
  if (used_proxy) co_return std::nullopt;
  co_return co_await net::read_socks5_proxy_addr();
}

asio::awaitable<void> store_proxy_mode(database::Pool pool, std::string id, bool on) {
  co_await connect::set_use_proxy(std::move(pool), std::move(id), on);
}

// The order matters. An answer from the server rules out a retry whatever else is set, then the
// client's network flag decides, and only then the text. A text that matches both an
// authentication and a connection error counts as no network failure.
bool is_network_failure(const std::string& text, const ClientFailure& failure) {
  if (failure.server_answered) return false;
  if (failure.network) return true;
  return !connect::is_auth_error(text) && connect::is_connection_error(text);
}

// The template is known only at run time, so its placeholders are not checked when compiling: it
// must take a bool and then a string. The finished line is logged through "{}" so that braces in
// the error text are not read as placeholders.
void log_switch(std::string_view warning, bool used_proxy, const std::string& first_error) {
  log::warn(kOceanBaseTexts.commands_target, "{}",
            fmt::format(fmt::runtime(warning), used_proxy, first_error));
}

}  // namespace vn::kinds::mysql
