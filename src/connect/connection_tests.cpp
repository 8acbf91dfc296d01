#include "connect/connection_tests.h"

#include <chrono>
#include <optional>

#include "connect/connector.h"
#include "connect/error_kinds.h"
#include "connect/saved_source.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "net/socks5_client.h"
#include "query/version_rules.h"
#include "registry/store.h"
#include "runtime/blocking.h"
#include "text/time.h"

namespace vn::connect {
namespace {

using records::TestConnectionResult;
using records::VersionCompatibility;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

asio::awaitable<Result<ConnectorBox>> build(const registry::Context& ctx, std::string kind,
                                            ConnectionConfig settings) {
  if (!ctx.connectors) co_return err(unsupported_kind_text(kind));
  co_return co_await ctx.connectors->create_connector(std::move(kind), std::move(settings));
}

// The settings of a source that is not read from its row; its port and texts are checked first.
Result<ConnectionConfig> settings_of(const records::CreateDataSourceConfig& c) {
  VN_TRY(registry::validate_port(c.port));
  VN_TRY(registry::validate_connection_texts(c.name, c.host, c.username, c.database, c.password));
  return ConnectionConfig{c.host,     static_cast<std::uint16_t>(c.port), c.username, c.password,
                          c.database, std::nullopt,                       c.params};
}

// What the attempts of test_connection came to.
struct Attempts {
  ConnectorBox passed;  // the connector whose test passed
  bool via_proxy = false;
  bool tried_proxy = false;
  std::optional<std::string> remembered;  // an authentication failure, reported as it came
};

asio::awaitable<Attempts> run_attempts(const registry::Context& ctx, const std::string& kind,
                                       const ConnectionConfig& settings,
                                       const std::optional<std::string>& proxy) {
  Attempts out;
  std::optional<std::string> direct_test_error;
  {
    auto direct = co_await build(ctx, kind, settings);
    if (!direct) {
      // A construction failure that names a refused login is one, however it arose: the proxy
      // would carry the same login to the same server.
      if (is_login_refusal(kind, direct.error())) {
        out.remembered = std::move(direct).error();
        co_return out;
      }
      if (!proxy) co_return out;
      log::info(registry::kLogTarget, "Direct connector creation failed, trying SOCKS5 proxy: {}",
                net::proxy_address_for_log(*proxy));
    } else {
      auto tested = co_await (*direct)->test_connection();
      if (tested && *tested) {
        out.passed = std::move(*direct);
        co_return out;
      }
      if (tested) co_return out;  // the server answered that it is not usable: no proxy attempt
      if (is_login_refusal(kind, tested.error())) {
        out.remembered = std::move(tested).error();
        co_return out;
      }
      if (!proxy) co_return out;
      log::info(registry::kLogTarget, "Direct connection failed, trying SOCKS5 proxy: {}",
                net::proxy_address_for_log(*proxy));
      direct_test_error = std::move(tested).error();
    }
  }
  out.tried_proxy = true;
  ConnectionConfig via = settings;
  via.socks5_proxy = proxy;
  auto proxied = co_await build(ctx, kind, std::move(via));
  if (!proxied) {
    if (is_login_refusal(kind, proxied.error())) {
      out.remembered = std::move(proxied).error();
    } else {
      log::warn(registry::kLogTarget, "SOCKS5 proxy connection also failed: {}", proxied.error());
    }
    co_return out;
  }
  auto tested = co_await (*proxied)->test_connection();
  if (tested && *tested) {
    out.passed = std::move(*proxied);
    out.via_proxy = true;
    co_return out;
  }
  if (!tested) {
    if (direct_test_error)
      log::warn(registry::kLogTarget, "SOCKS5 proxy connection also failed: {}", tested.error());
    if (is_login_refusal(kind, tested.error())) out.remembered = std::move(tested).error();
  }
  co_return out;
}

asio::awaitable<std::optional<std::string>> read_version(const ConnectorBox& connector) {
  auto version = co_await connector->get_version();
  if (!version) co_return std::nullopt;
  co_return std::move(*version);
}

// The test of test_connection, and whether its statement changed the row.
struct TestOutcome {
  TestConnectionResult result;
  bool row_changed = false;
};

asio::awaitable<Result<TestOutcome>> run_test(registry::Context ctx, std::string id) {
  auto found = co_await load_saved_source_of_any_kind(
      ctx, "Failed to fetch data source: ", "Data source not found", id);
  if (!found) co_return Err{std::move(found).error()};
  const SavedSource& source = *found;
  log::info(registry::kLogTarget, "Testing connection for datasource: {}, host: {}, port: {}", source.id,
            source.host, source.port);
  const auto start = Clock::now();
  const std::optional<std::string> proxy = co_await net::read_socks5_proxy_addr();

  // The stored password as it is: absent means no authentication, as on every other path.
  Attempts attempts = co_await run_attempts(ctx, source.type, source, proxy);
  const bool passed = attempts.passed != nullptr;
  std::optional<std::string> version;
  if (passed) version = co_await read_version(attempts.passed);
  attempts.passed.reset();  // the connector is released before anything is stored

  TestOutcome out;
  TestConnectionResult& r = out.result;
  r.success = passed;
  r.version = version;
  const VersionCompatibility verdict = query::check_version_compatibility(source.type, version.value_or(""));
  r.version_compatibility = verdict;
  r.latency_ms = elapsed_ms(start);
  if (!passed) {
    if (attempts.remembered) {
      r.error = std::move(attempts.remembered);
    } else if (!proxy || !attempts.tried_proxy) {
      r.error = std::string(kVpnHintText);
    } else {
      r.error = std::string(kTriedBothText);
    }
  }

  auto pool = co_await registry::pool_of(ctx);
  if (!pool) {
    if (passed) co_return Err{std::move(pool).error()};
    co_return out;
  }
  // The status goes with the time it was learnt, as the health check stores its own: a pass whose
  // probe began before this test then keeps it.
  auto store = [p = *pool, id, passed, version = version.value_or(""), verdict,
                via_proxy = attempts.via_proxy]() mutable {
    const std::string now = text::rfc3339_utc_now();
    // A failed test marks the row "error", as the health check does, so that a stale
    // "connected" does not outlive it; version, verdict and proxy mode stay as they were.
    if (!passed)
      return p.execute("UPDATE datasources SET status = 'error', last_health_check_time = ? WHERE id = ?",
                       {now, id});
    return p.execute(
        "UPDATE datasources SET status = 'connected', version = ?, version_compatibility = ?, use_proxy = ?, "
        "last_health_check_time = ? WHERE id = ?",
        {version, records::compatibility_text(verdict), via_proxy, now, id});
  };
  Result<std::int64_t> changed = co_await runtime::run_blocking(std::move(store));
  out.row_changed = changed && *changed > 0;
  co_return out;
}

// What became of the first sync of a new source: a start that did not begin is told, not dropped.
void log_first_sync(const std::string& id, const Result<records::SyncMetadataResult>& started) {
  if (!started) {
    log::error(registry::kLogTarget, "First sync of {} not started: {}", id, started.error());
  } else if (!started->success) {
    log::info(registry::kLogTarget, "First sync of {} not started: {}", id, started->message);
  }
}

// The lookup of the manual sync command: the kind and name of the id, or nothing when the row
// is gone (or cannot be read); then the start of the sync.
asio::awaitable<void> start_sync_of(const registry::Context& ctx, std::string id) {
  if (!ctx.start_manual_sync) co_return;
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return;
  auto lookup = [p = *pool, id]() mutable -> Result<std::optional<database::Row>> {
    return p.with_connection([&](database::Connection& c) {
      return c.fetch_optional("SELECT type, name FROM datasources WHERE id = ?", {id});
    });
  };
  auto row = co_await runtime::run_blocking(std::move(lookup));
  if (!row || !*row) co_return;
  auto kind = (*row)->text("type");
  auto name = (*row)->text("name");
  if (!kind || !name) co_return;
  registry::ManualSyncRequest request{id, std::move(*kind), std::move(*name)};
  request.waits_for_permit = true;  // a source the bundle just added: its first sync
  log_first_sync(id, co_await ctx.start_manual_sync(std::move(request)));
}

}  // namespace

asio::awaitable<Result<records::TestConnectionResult>> test_connection(registry::Context ctx,
                                                                       std::string id) {
  auto outcome = co_await run_test(std::move(ctx), std::move(id));
  if (!outcome) co_return Err{std::move(outcome).error()};
  co_return std::move(outcome->result);
}

asio::awaitable<records::TestConnectionResult> test_connection_with_config(
    registry::Context ctx, records::CreateDataSourceConfig config) {
  const auto start = Clock::now();
  TestConnectionResult r;
  Result<ConnectorBox> connector = err("");
  if (auto settings = settings_of(config); !settings) {
    connector = Err{std::move(settings).error()};
  } else {
    connector = co_await build(ctx, config.type, std::move(*settings));
  }
  if (!connector) {
    r.error = std::move(connector).error();
    r.latency_ms = elapsed_ms(start);
    co_return r;
  }
  auto tested = co_await (*connector)->test_connection();
  std::optional<std::string> version;
  if (tested && *tested) version = co_await read_version(*connector);
  connector = err("");
  r.success = tested && *tested;
  r.version = version;
  r.version_compatibility = query::check_version_compatibility(config.type, version.value_or(""));
  r.latency_ms = elapsed_ms(start);
  co_return r;
}

asio::awaitable<void> initial_status_check(registry::Context ctx, registry::StatusCheckRequest request,
                                           EmitEvent emit) {
  std::string status = "disconnected";
  std::optional<std::string> version;
  VersionCompatibility verdict = VersionCompatibility::unknown;
  const records::CreateDataSourceConfig& config = request.config;
  if (auto settings = settings_of(config)) {
    auto connector = co_await build(ctx, config.type, std::move(*settings));
    if (connector) {
      auto tested = co_await (*connector)->test_connection();
      if (tested && *tested) {
        version = co_await read_version(*connector);
        status = "connected";
        if (version) verdict = query::check_version_compatibility(config.type, *version);
      }
    }
  }
  bool row_changed = false;
  auto pool = co_await registry::pool_of(ctx);
  if (pool) {
    auto store = [p = *pool, id = request.id, version, verdict, status]() mutable {
      return p.execute(
          "UPDATE datasources SET version = ?, version_compatibility = ?, status = ?, last_health_check_time = ? "
          "WHERE id = ?",
          {version, records::compatibility_text(verdict), status, text::rfc3339_utc_now(), id});
    };
    Result<std::int64_t> changed = co_await runtime::run_blocking(std::move(store));
    row_changed = changed && *changed > 0;
  }
  if (emit) emit("datasource-health", first_health_payload(text::rfc3339_utc_now(), request.id, status));
  // A source deleted while it was checked gets no sync: one would stay "in progress" for a
  // row that no longer exists.
  if (!row_changed || !ctx.start_manual_sync) co_return;
  registry::ManualSyncRequest sync{request.id, config.type, config.name, true, true};
  log_first_sync(request.id, co_await ctx.start_manual_sync(std::move(sync)));
}

asio::awaitable<void> bundle_auto_test_and_sync(registry::Context ctx, std::vector<std::string> ids) {
  for (auto& id : ids) {
    log::info(registry::kLogTarget, "[Bundle] Auto testing connection: {}", id);
    (void)co_await run_test(ctx, id);
    log::info(registry::kLogTarget, "[Bundle] Auto syncing metadata: {}", id);
    co_await start_sync_of(ctx, id);
  }
}

std::string first_health_payload(std::string_view checked_at, std::string_view id, std::string_view status) {
  json::Writer w;
  w.begin_array();
  w.begin_object();
  w.key("checked_at");
  w.write_string(checked_at);
  w.key("id");
  w.write_string(id);
  w.key("status");
  w.write_string(status);
  w.end_object();
  w.end_array();
  return w.take();
}

}  // namespace vn::connect
