#pragma once

// One call of these commands on the local database: the pool's own text ("Database not
// initialized", "Database pool not available") when there is none, else fn on a pooled
// connection on the database lane, a failure before fn ran (the pool's wait) reading as `fail`.

#include <asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "database/database.h"
#include "registry/local_call.h"

namespace vn::search {

template <class F, class Fail>
auto on_local_database(const database::DatabaseState* db, F fn, Fail fail)
    -> asio::awaitable<std::invoke_result_t<F&, database::Connection&>> {
  using R = std::invoke_result_t<F&, database::Connection&>;
  if (db == nullptr) co_return R(err(database::kDatabaseNotInitialized));
  auto pool = co_await database::get_db_pool(*db);
  if (!pool) co_return R(Err{std::move(pool).error()});
  co_return co_await registry::on_connection(db, std::move(fn), std::move(fail));
}

}  // namespace vn::search
