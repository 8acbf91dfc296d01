#pragma once

// The one flow of the browse commands of the relational kinds: take the local pool, get the
// kind's source of the call, run one operation on it, log the outcome and answer the reply
// envelope. What differs between kinds is the source: a record loaded and probed for the call
// (Oracle, Dameng, SQL Server), a pool of connections opened for it (MySQL, PostgreSQL), or a
// settings row that the operation connects from itself (OceanBase, under its proxy switch).
//
// Only an unavailable local database (and what a kind's loader says fails the command) fails the
// command itself; every other failure is answered with `success` false and the text under `error`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "database/pool.h"
#include "log/log.h"
#include "records/query_result.h"
#include "registry/context.h"

namespace vn::kinds {

// A kind's source for one call: Err fails the command itself; a source that could not be had
// (its inner Err) is logged and answered in place of the payload.
template <class Record>
using Sourced = Result<Result<Record>>;

template <class Record>
using SourceLoader =
    std::function<asio::awaitable<Sourced<Record>>(registry::Context, database::Pool, std::string)>;

// A loader that needs no local pool of its own and never fails the command: its failure is answered.
template <class Record, class Load>
SourceLoader<Record> answered_loader(Load load) {
  return [load](registry::Context ctx, database::Pool, std::string id) -> asio::awaitable<Sourced<Record>> {
    Result<Record> record = co_await load(std::move(ctx), std::move(id));
    co_return record;
  };
}

struct BrowseTexts {
  std::string_view payload_key;
  std::string_view log_target;
  std::string_view failure_line;                                 // logged before the operation's failure text
  std::string_view source_failure_line = "Failed to connect: ";  // before the source's failure text
};

// `success_line`, when set, is logged at info level after a success. The source is let go (its
// tunnel closed) before the reply is made.
template <class Payload, class Record, class T>
asio::awaitable<Result<std::string>> browse(
    registry::Context ctx, std::string id, BrowseTexts texts, SourceLoader<Record> load,
    std::function<asio::awaitable<Result<T>>(const Record&)> operation,
    std::function<std::string(const T&)> success_line) {
  using Response = records::CommandResponse<Payload>;
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto sourced = co_await load(ctx, std::move(*pool), std::move(id));
  if (!sourced) co_return Err{std::move(sourced).error()};
  if (!*sourced) {
    log::error(texts.log_target, "{}{}", texts.source_failure_line, sourced->error());
    co_return records::response_json(texts.payload_key, Response::failure(std::move(*sourced).error()));
  }
  std::optional<Record> record(std::move(**sourced));
  auto value = co_await operation(*record);
  record.reset();
  if (!value) {
    log::error(texts.log_target, "{}{}", texts.failure_line, value.error());
    co_return records::response_json(texts.payload_key, Response::failure(std::move(value).error()));
  }
  if (success_line) log::info(texts.log_target, "{}", success_line(*value));
  co_return records::response_json(texts.payload_key, Response::ok(Payload(std::move(*value))));
}

}  // namespace vn::kinds
