#pragma once

// A registry call on the local database: the database state's with_connection (or the same call
// on a pool handle), with the call site's own failure text (`fail`) also for a failure that came
// before its statements ran (the pool's wait), as when the call site acquired the connection
// itself.

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "database/database.h"

namespace vn::registry {

namespace detail {

// fn through `reach` (a with_connection), a failure before fn ran reading as `fail`.
template <class Reach, class F, class Fail>
auto on_reached_connection(Reach reach, F fn, Fail fail)
    -> asio::awaitable<std::invoke_result_t<F&, database::Connection&>> {
  using R = std::invoke_result_t<F&, database::Connection&>;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto call = [fn = std::move(fn), ran](database::Connection& c) mutable -> R {
    ran->store(true);
    return fn(c);
  };
  R r = co_await reach(std::move(call));
  if (!r && !ran->load()) co_return R(fail(r.error()));
  co_return r;
}

}  // namespace detail

template <class F, class Fail>
auto on_connection(const database::DatabaseState* db, F fn, Fail fail)
    -> asio::awaitable<std::invoke_result_t<F&, database::Connection&>> {
  auto reach = [db](auto call) { return db->with_connection(std::move(call)); };
  return detail::on_reached_connection(reach, std::move(fn), std::move(fail));
}

// The same on a pool handle the caller holds.
template <class F, class Fail>
auto on_connection(database::Pool pool, F fn, Fail fail)
    -> asio::awaitable<std::invoke_result_t<F&, database::Connection&>> {
  auto reach = [pool = std::move(pool)](auto call) { return database::with_pool_connection(pool, std::move(call)); };
  return detail::on_reached_connection(std::move(reach), std::move(fn), std::move(fail));
}

}  // namespace vn::registry
