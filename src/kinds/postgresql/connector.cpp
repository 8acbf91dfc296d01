/*
 * Turns the saved settings of a PostgreSQL source into an open pool, directly or through a SOCKS5
 * tunnel, and answers probes, version queries and catalogue syncs on it. Both ways of connecting
 * build their login with login_for, which admits the extra parameters through an allow list.
 * Commands go through connect_with_fallback, where PostgresConnector opens its own tunnel and
 * pool; the connector table's constructor is handed a ready target and gives the finished tunnel
 * and pool to adopt. The pool dials through the tunnel, so it is dropped first whenever both are
 * replaced. The probes and the sync need that pool and report "not connected" without it.
 */
#include "kinds/postgresql/connector.h"

#include <algorithm>

#include <fmt/format.h>

#include "connect/connect_frame.h"
#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "kinds/postgresql/catalogue.h"
#include "kinds/postgresql/values.h"
#include "log/log.h"
#include "net/tcp_connect.h"
#include "query/version_rules.h"
#include "runtime/blocking.h"
#include "sync/walk.h"

namespace vn::postgresql {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, so a caller can
// test for a bad digit with a sign check.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX into single bytes and copies the rest as it is; "+" stays a plus sign and does not
// become a space. "%2F" gives 2 * 16 + 15 = 47, which is "/".
Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2, so both values
    // stay -1 and the decode fails without reading past the end.
    const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return errf("invalid percent-encoding in connection parameters: {}", s);
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step then passes the "%".
    i += 2;
  }
  return out;
}

// The libpq keywords a source's `params` may set: none of them can change where the connection
// goes or as whom it logs in (host, port, user, password, database, a service or password file
// are the saved settings' alone, and libpq keeps the last value of a keyword). Each with the
// setting it belongs to, so that an alias and its keyword count as one.
struct AllowedParam {
  std::string_view key;
  std::string_view setting;
};
// An alias must carry the setting of the keyword it stands for, as requiressl does with sslmode,
// or the duplicate check in parse_params would let both through.
constexpr AllowedParam kAllowedParams[] = {
    {"sslmode", "sslmode"},
    {"requiressl", "sslmode"},
    {"sslcert", "sslcert"},
    {"sslkey", "sslkey"},
    {"sslpassword", "sslpassword"},
    {"sslcertmode", "sslcertmode"},
    {"sslrootcert", "sslrootcert"},
    {"sslcrl", "sslcrl"},
    {"sslcrldir", "sslcrldir"},
    {"sslsni", "sslsni"},
    {"sslcompression", "sslcompression"},
    {"ssl_min_protocol_version", "ssl_min_protocol_version"},
    {"ssl_max_protocol_version", "ssl_max_protocol_version"},
    {"channel_binding", "channel_binding"},
    {"gssencmode", "gssencmode"},
    {"require_auth", "require_auth"},
    {"connect_timeout", "connect_timeout"},
    {"application_name", "application_name"},
    {"fallback_application_name", "fallback_application_name"},
    {"options", "options"},
    {"keepalives", "keepalives"},
    {"keepalives_idle", "keepalives_idle"},
    {"keepalives_interval", "keepalives_interval"},
    {"keepalives_count", "keepalives_count"},
    {"tcp_user_timeout", "tcp_user_timeout"},
};

// Matches the exact, case-sensitive spelling, so "SSLMODE" is not found. The pointer leads into
// the constant table and stays valid for the whole run; null means the keyword is not allowed.
const AllowedParam* allowed_param(std::string_view key) {
  for (const auto& p : kAllowedParams) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

}  // namespace

// Fails on the first bad piece and then returns no pairs at all. The pairs keep the order of the
// text: "sslmode=require&connect_timeout=5" gives sslmode first, then connect_timeout.
Result<std::vector<std::pair<std::string, std::string>>> parse_params(std::string_view params) {
  std::vector<std::pair<std::string, std::string>> out;
  // The settings seen so far. The views point into the constant table, not into the decoded keys,
  // so they stay valid when a key is moved into the result.
  std::vector<std::string_view> settings;
  while (!params.empty()) {
    const auto amp = params.find('&');
    const std::string_view piece = params.substr(0, amp);
    // After the last piece there is no "&", so the rest becomes empty and the loop ends.
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // "=v" fails for its empty key, while "k=" passes this test with an empty value.
    if (eq == std::string_view::npos || eq == 0) return errf("invalid connection parameter: {}", piece);
    // Decoding comes after the splitting, so an encoded "%26" or "%3D" ends up inside a key or
    // value and is not taken for a separator.
    auto key = VN_TRY(percent_decode(piece.substr(0, eq)));
    auto value = VN_TRY(percent_decode(piece.substr(eq + 1)));
    // The lookup uses the decoded key, so a keyword written with percent escapes meets the same
    // list as a plain one.
    const AllowedParam* allowed = allowed_param(key);
    if (allowed == nullptr) return errf("connection parameter not allowed: {}", key);
    // Compares settings, not keys: in "sslmode=require&requiressl=1" the second piece fails, since
    // both belong to sslmode.
    if (std::find(settings.begin(), settings.end(), allowed->setting) != settings.end())
      return errf("connection parameter given twice: {}", key);
    settings.push_back(allowed->setting);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Takes the config by value: a caller that still needs it passes a copy, one that is done with it
// moves it in.
PostgresSettings record_from(registry::ConnectionConfig config) {
  PostgresSettings s;
  s.host = std::move(config.host);
  s.port = config.port;
  s.username = std::move(config.username).value_or("");
  s.password = std::move(config.password).value_or("");
  s.database = std::move(config.database);
  s.params = std::move(config.params);
  return s;
}

Result<PgLogin> login_for(const PostgresSettings& settings, std::string host, std::uint16_t port) {
  PgLogin login;
  login.host = std::move(host);
  login.port = port;
  // Taken from the saved host, not from the `host` argument, which may be the tunnel's local end
  // and would not match the server's certificate.
  login.server_name = net::certificate_name(settings.host);
  login.user = settings.username;
  login.password = settings.password;
  // Only an absent name falls back to "postgres"; an empty one is passed on as it stands.
  login.dbname = settings.database.value_or("postgres");
  if (settings.params && !settings.params->empty()) login.options = VN_TRY(parse_params(*settings.params));
  return login;
}

// Returns nullopt on success. A failed tunnel leaves an earlier tunnel and pool in place; a
// failure after the new tunnel is up leaves the connector with that tunnel and no pool.
asio::awaitable<std::optional<PostgresConnector::ConnectFailure>> PostgresConnector::connect(
    PgPoolOptions options) {
  std::string host = settings_.host;
  std::uint16_t port = settings_.port;
  if (proxy_) {
    auto tunnel = co_await net::create_socks5_tunnel(*proxy_, settings_.host, settings_.port);
    if (!tunnel) co_return ConnectFailure{std::move(tunnel).error(), false};
    // The old pool may still hold connections through the old tunnel, so it closes before the next
    // line releases that tunnel.
    pool_.reset();
    tunnel_ = std::shared_ptr<net::Socks5Tunnel>(std::move(*tunnel));
    host = tunnel_->host();
    port = tunnel_->port();
  }
  auto login = login_for(settings_, std::move(host), port);
  // Bad parameters would fail the same way on either route, so they are marked like a server
  // refusal and connect_with_fallback does not try the other proxy mode for them.
  if (!login) co_return ConnectFailure{std::string(kConnectPrefix) + login.error(), true};
  auto opened = co_await PgPool::open(std::move(*login), options);
  if (!opened.pool) {
    co_return ConnectFailure{std::string(kConnectPrefix) + opened.error->text, opened.error->server_refusal};
  }
  pool_ = std::move(opened.pool);
  co_return std::nullopt;
}

asio::awaitable<Result<PostgresSettings>> load_postgres_settings(registry::Context ctx, database::Pool pool,
                                                                 std::string id) {
  (void)pool;
  auto saved =
      co_await connect::load_saved_source(std::move(ctx), records::DataSourceKind::postgresql, std::move(id));
  if (!saved) co_return Err{std::move(saved).error()};
  co_return record_from(std::move(*saved));
}

asio::awaitable<CommandConnection> connect_postgresql_with_fallback(registry::Context ctx,
                                                                    database::Pool pool, std::string id,
                                                                    std::optional<std::string> database,
                                                                    PgPoolOptions options) {
  // Passes copies, because the pool and the id are needed again for the connection attempt.
  auto settings = co_await load_postgres_settings(ctx, pool, id);
  // A source that cannot be loaded ends here: no connection is tried, and after_switch is false.
  if (!settings) co_return CommandConnection{nullptr, std::move(settings).error(), false};
  if (database) settings->database = std::move(database);
  co_return co_await connect_with_fallback(std::move(pool), std::move(id), std::move(*settings), options);
}

asio::awaitable<CommandConnection> connect_with_fallback(database::Pool pool, std::string id,
                                                         PostgresSettings settings, PgPoolOptions options) {
  // A refusal the server sent is an answer, not a failure of the route: it comes back as a
  // value, so the fallback never switches the mode for it.
  struct Attempt {
    // Exactly one of the two fields is set: the record after a successful connect, the refusal
    // text otherwise. A route failure is neither and travels as an Err.
    std::unique_ptr<PostgresConnector> record;
    std::optional<std::string> refusal;
  };
  // Each attempt builds its connector from its own copy of these settings, so a failed first
  // attempt leaves nothing behind for the second.
  const PostgresSettings base = std::move(settings);
  std::function<asio::awaitable<Result<Attempt>>(std::optional<std::string>)> attempt =
      [base, options](std::optional<std::string> proxy) -> asio::awaitable<Result<Attempt>> {
    auto record = std::make_unique<PostgresConnector>(base, std::move(proxy));
    auto failure = co_await record->connect(options);
    if (!failure) co_return Attempt{std::move(record), std::nullopt};
    if (failure->server_refusal) co_return Attempt{nullptr, std::move(failure->text)};
    // Only this branch gives the fallback an error to act on.
    co_return Err{std::move(failure->text)};
  };
  bool switched = false;
  // Writes to a local by reference, which holds because this coroutine's frame stays alive while
  // it awaits the fallback below.
  std::function<void(const connect::FallbackSwitch&)> on_switch =
      [&switched](const connect::FallbackSwitch&) {
        switched = true;
        log::warn(kCommandsLogTarget, "PostgreSQL connection failed, retrying with proxy fallback");
      };
  auto outcome =
      co_await connect::proxy_fallback<Attempt>(pool, id, std::move(attempt), std::move(on_switch));
  if (!outcome) co_return CommandConnection{nullptr, std::move(outcome).error(), switched};
  // Has to be tested before the record is handed out, since a refused attempt carries a null
  // record.
  if (outcome->refusal) co_return CommandConnection{nullptr, std::move(outcome->refusal), switched};
  co_return CommandConnection{std::move(outcome->record), std::nullopt, switched};
}

asio::awaitable<Result<connect::ConnectorBox>> new_postgres_connector(connect::ConnectionConfig config) {
  co_return co_await new_postgres_connector_with(std::move(config), std::chrono::seconds(10), PgPoolOptions{});
}

asio::awaitable<Result<connect::ConnectorBox>> new_postgres_connector_with(connect::ConnectionConfig config,
                                                                           std::chrono::milliseconds deadline,
                                                                           PgPoolOptions options) {
  // Copies the config, which connect_under_deadline still needs below.
  const PostgresSettings settings = record_from(config);
  connect::ConnectRules rules{deadline, "PostgreSQL connection timed out", std::string(kConnectPrefix)};
  auto proxy = config.socks5_proxy;
  // Opens no tunnel itself: it dials the host and port of the target it is given. The settings,
  // proxy and options are captured by value, so the step does not depend on this function's
  // locals.
  connect::ConnectStep step = [settings, proxy,
                               options](connect::ConnectTarget target) -> asio::awaitable<Result<connect::ConnectorBox>> {
    auto login = login_for(settings, target.host, target.port);
    // The errors of this step go out without kConnectPrefix, which is passed along in the rules;
    // PostgresConnector::connect adds it itself.
    if (!login) co_return Err{std::move(login).error()};
    auto opened = co_await PgPool::open(std::move(*login), options);
    if (!opened.pool) co_return Err{std::move(opened.error->text)};
    auto connector = std::make_unique<PostgresConnector>(settings, proxy);
    // The tunnel is moved only once the pool is open, so the target keeps it alive while the pool
    // connects through it.
    connector->adopt(std::move(target.tunnel), std::move(opened.pool));
    co_return connect::ConnectorBox(std::move(connector));
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

// The result is true or an error, never false. The query is one round trip to the server, bounded
// by the pool's probe deadline.
asio::awaitable<Result<bool>> PostgresConnector::test_connection() const {
  if (!pool_) co_return err(std::string(kNotConnectedText));
  auto rows = co_await pool_->fetch_within(pool_->options().probe_deadline, "SELECT 1");
  if (!rows) co_return errf("Connection test failed: {}", rows.error());
  co_return true;
}

// Cuts the number out of the server's version sentence: "PostgreSQL 16.2 on x86_64" gives "16.2".
// A text without that product name, or with no digit or dot right after it, is returned whole.
asio::awaitable<Result<std::string>> PostgresConnector::get_version() const {
  if (!pool_) co_return err(std::string(kNotConnectedText));
  auto rows = co_await pool_->fetch_within(pool_->options().probe_deadline, "SELECT version()");
  if (!rows) co_return errf("Failed to get version: {}", rows.error());
  if (rows->empty()) co_return err("Failed to get version: no row returned");
  auto text = read_text(rows->front(), 0);
  if (!text) co_return err("Failed to parse version: the value is not text");
  const auto at = text->find("PostgreSQL ");
  if (at != std::string::npos) {
    // 11 is the length of "PostgreSQL " with its space, so the rest starts at the number. The scan
    // stops at the first character that is no digit or dot: "17beta1" gives "17".
    const std::string_view rest = std::string_view(*text).substr(at + 11);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    if (n > 0) co_return std::string(rest.substr(0, n));
  }
  co_return std::move(*text);
}

// Judges the given text alone and needs no open pool.
records::VersionCompatibility PostgresConnector::check_version_compatibility(std::string_view version) const {
  return query::check_postgresql_version(version);
}

// Supplies the PostgreSQL parts of the shared catalogue walk as callbacks: the readiness test, the
// listings and the log texts.
asio::awaitable<Result<connect::SyncSummary>> PostgresConnector::sync_metadata(
    const connect::SyncRun& run) const {
  sync::CatalogueWalk walk;
  walk.log_target = std::string(kDatasourceLogTarget);
  // The server, not the local end of a tunnel.
  walk.start_log = fmt::format("PostgreSQL sync_metadata: datasource_id={}, host={}:{}", run.datasource_id,
                               settings_.host, settings_.port);
  // The listings below use the pool or its login without a check of their own, so this answer has
  // to come before either of them runs.
  walk.not_ready = [this]() -> std::optional<std::string> {
    if (!pool_) return std::string(kNotConnectedText);
    return std::nullopt;
  };
  walk.list_databases = [this] { return list_postgresql_databases(*pool_); };
  // Leaves out the server's two stock templates; template0 normally accepts no connections. The
  // test is on the exact name.
  walk.keep_database = [](const std::string& name) { return name != "template0" && name != "template1"; };
  // Each database is reached the way the home pool is (its tunnel, its parameters).
  std::optional<PgLogin> route;
  // Stays at its defaults, with an empty route, when there is no pool. Both are copied into the
  // listing callback.
  PgPoolOptions options;
  if (pool_) {
    route = pool_->login();
    options = pool_->options();
  }
  walk.list_objects = [route, options](
                          std::string database) -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
    auto listed = co_await list_postgresql_database_objects(*route, database, options);
    if (!listed) co_return Err{std::move(listed).error()};
    std::vector<sync::CatalogueObject> out;
    out.reserve(listed->tables.size() + listed->views.size() + listed->materialized_views.size());
    // The third field joins database, schema and name, as in "shop.public.orders", and so tells
    // apart tables of the same name in two schemas.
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
    // Anything that is neither "table" nor "view" counts as a materialized view, which fits the
    // three type names list_objects gives out. A fourth type would need its own branch here.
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
  // The names passed to of_type must stay equal to the type strings set in list_objects, since the
  // counts are looked up by them.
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
  // Some callbacks hold `this`, so the connector must stay alive until the walk has finished.
  co_return co_await sync::walk_catalogue(run, std::move(walk));
}

}  // namespace vn::postgresql
