#pragma once

// A registry call on the local database: the database state's with_connection, with the call
// site's own failure text (`fail`) also for a failure that came before its statements ran
// (the pool's wait), as when the call site acquired the connection itself.

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "database/database.h"

namespace vn::registry {

template <class F, class Fail>
auto on_connection(const database::DatabaseState* db, F fn, Fail fail)
    -> asio::awaitable<std::invoke_result_t<F&, database::Connection&>> {
  using R = std::invoke_result_t<F&, database::Connection&>;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto call = [fn = std::move(fn), ran](database::Connection& c) mutable -> R {
    ran->store(true);
    return fn(c);
  };
  R r = co_await db->with_connection(std::move(call));
  if (!r && !ran->load()) co_return R(fail(r.error()));
  co_return r;
}

}  // namespace vn::registry
