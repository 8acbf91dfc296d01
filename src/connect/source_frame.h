#pragma once

// The frame every command of the message and search kinds (Kafka, Elasticsearch, RabbitMQ) runs
// around its one operation: the local pool, the saved row of the right kind (load_saved_source),
// the stored proxy mode, the operation, and the one switch of mode after a network-type failure
// (proxy_fallback: the switched mode is stored once the retry works).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "json/record.h"
#include "log/log.h"
#include "records/kinds.h"
#include "registry/context.h"

namespace vn::connect {

struct SourceKind {
  records::DataSourceKind kind;
  std::string_view log_target;  // "varnitude_lib::commands::rabbitmq"
};

// The operation of one attempt: the saved settings with the attempt's route in `socks5_proxy`
// (none: direct), for the kind's record_from.
template <class T>
using SourceOperation = std::function<asio::awaitable<Result<T>>(registry::ConnectionConfig)>;

template <class T>
asio::awaitable<Result<T>> run_source_command(registry::Context ctx, SourceKind kind, std::string id,
                                              SourceOperation<T> operation, FallbackRules rules = {}) {
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto row = co_await load_saved_source(ctx, kind.kind, id);
  if (!row) co_return Err{std::move(row).error()};
  auto attempt = [settings = registry::ConnectionConfig(std::move(*row)), operation = std::move(operation)](
                     std::optional<std::string> proxy) -> asio::awaitable<Result<T>> {
    registry::ConnectionConfig route = settings;
    route.socks5_proxy = std::move(proxy);
    return operation(std::move(route));
  };
  auto warn = [kind](const FallbackSwitch&) {
    log::warn(kind.log_target, "{} connection failed, retrying with proxy fallback",
              saved_kind(kind.kind).label);
  };
  co_return co_await proxy_fallback<T>(*pool, std::move(id), std::move(attempt), std::move(warn),
                                       std::move(rules));
}

// The frame's answer: the operation's value as JSON text, or its error text.
template <class T>
asio::awaitable<Result<std::string>> run_source_command_json(registry::Context ctx, SourceKind kind,
                                                             std::string id, SourceOperation<T> operation,
                                                             FallbackRules rules = {}) {
  auto value = co_await run_source_command<T>(std::move(ctx), kind, std::move(id), std::move(operation),
                                              std::move(rules));
  if (!value) co_return Err{std::move(value).error()};
  co_return json::to_text(*value);
}

}  // namespace vn::connect
