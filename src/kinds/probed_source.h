#pragma once

// What the kinds whose saved source is loaded and probed for each call on their own blocking
// client share (Oracle, Dameng): the record's connection fields, the failure texts of the
// blocking frame, and the load itself: the saved row, a probe in the stored proxy mode and,
// after a network failure, one more in the other mode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "log/log.h"
#include "net/socks5_tunnel.h"
#include "records/kinds.h"
#include "registry/context.h"

namespace vn::kinds {

struct ProbedSource {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
  std::string database;
  std::optional<std::string> proxy_address;
  std::optional<std::string> params;
  std::shared_ptr<net::Socks5Tunnel> tunnel;
  // The probe of the load: past it the probe is stopped and answers the kind's timed-out text.
  std::chrono::milliseconds probe_deadline{};

  // The tunnel's local end when the record holds one, else host and port.
  std::pair<std::string, std::uint16_t> connection_address() const {
    if (tunnel) return {tunnel->host(), tunnel->port()};
    return {host, port};
  }

  // A source's settings: an absent user name or password is empty, no database `no_database`,
  // the proxy of `socks5_proxy`; no tunnel yet.
  void take_settings(registry::ConnectionConfig config, std::string_view no_database) {
    host = std::move(config.host);
    port = config.port;
    username = std::move(config.username).value_or("");
    password = std::move(config.password).value_or("");
    database = std::move(config.database).value_or(std::string(no_database));
    proxy_address = std::move(config.socks5_proxy);
    params = std::move(config.params);
  }
};

// The blocking frame's failure texts.
inline constexpr std::string_view kProbeTaskFailed = "Connection task failed: {}";
inline constexpr std::string_view kSchemaTaskFailed = "Schema query task failed: {}";
inline constexpr std::string_view kTableTaskFailed = "Table query task failed: {}";
inline constexpr std::string_view kViewTaskFailed = "View query task failed: {}";

// Loads the saved source of `kind` (its not-found text, "Failed to get datasource: {}"), makes
// its record with `record_from` and proves it with `probe` in the stored proxy mode; after a
// network failure `switch_line` is logged and the other mode is tried once.
template <class Record>
asio::awaitable<Result<Record>> load_probed_source(registry::Context ctx, records::DataSourceKind kind,
                                                   std::string id,
                                                   Record (*record_from)(registry::ConnectionConfig),
                                                   asio::awaitable<Result<void>> (*probe)(Record&),
                                                   std::string_view log_target,
                                                   std::string_view switch_line) {
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto saved = co_await connect::load_saved_source(ctx, kind, id);
  if (!saved) co_return Err{std::move(saved).error()};
  const Record base = record_from(std::move(*saved));
  std::function<asio::awaitable<Result<Record>>(std::optional<std::string>)> attempt =
      [base, probe](std::optional<std::string> proxy) -> asio::awaitable<Result<Record>> {
    Record record = base;
    record.proxy_address = std::move(proxy);
    auto probed = co_await probe(record);
    if (!probed) co_return Err{std::move(probed).error()};
    co_return std::move(record);
  };
  auto on_switch = [log_target, switch_line](const connect::FallbackSwitch&) {
    log::warn(log_target, "{}", switch_line);
  };
  co_return co_await connect::proxy_fallback<Record>(*pool, std::move(id), std::move(attempt), on_switch);
}

}  // namespace vn::kinds
