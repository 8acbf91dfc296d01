#pragma once

#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vn::runtime {

using Strand = asio::strand<asio::any_io_executor>;

// The strand an executor is, or null when it is any other kind of executor. The type is compared
// first: any_io_executor's own target<T>() casts to T without looking at what it holds, so it
// answers non-null for every executor.
inline const Strand* strand_of(const asio::any_io_executor& executor) noexcept {
  if (!executor || executor.target_type() != typeid(Strand)) return nullptr;
  return executor.target<Strand>();
}

// Runs `op` on the caller's strand, or on a new strand of the caller's executor when it is on
// none (co_spawn enters an idle strand and comes back without a hand-off to another thread).
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> op) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (strand_of(executor) != nullptr) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(asio::make_strand(executor), std::move(op), asio::use_awaitable);
}

}  // namespace vn::runtime
