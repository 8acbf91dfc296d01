#pragma once

// The one flow of the browse commands of the kinds that connect for every call (Oracle,
// Dameng): take the local pool, load and probe the source, run one operation, log the outcome
// and answer the reply envelope. Only an unavailable local database fails the command itself;
// every other failure is answered with `success` false and the text under `error`.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "log/log.h"
#include "records/query_result.h"
#include "registry/context.h"

namespace vn::kinds {

template <class Payload, class Record, class T>
asio::awaitable<Result<std::string>> browse(
    registry::Context ctx, std::string id, std::string_view payload_key, std::string_view log_target,
    std::function<asio::awaitable<Result<Record>>(registry::Context, std::string)> load,
    std::function<asio::awaitable<Result<T>>(const Record&)> operation, std::string_view failure_line,
    std::function<std::string(const T&)> success_line) {
  using Response = records::CommandResponse<Payload>;
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto record = co_await load(ctx, std::move(id));
  if (!record) {
    log::error(log_target, "Failed to connect: {}", record.error());
    co_return records::response_json(payload_key, Response::failure(std::move(record).error()));
  }
  auto value = co_await operation(*record);
  if (!value) {
    log::error(log_target, "{}{}", failure_line, value.error());
    co_return records::response_json(payload_key, Response::failure(std::move(value).error()));
  }
  log::info(log_target, "{}", success_line(*value));
  co_return records::response_json(payload_key, Response::ok(Payload(std::move(*value))));
}

}  // namespace vn::kinds
