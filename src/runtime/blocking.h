#pragma once

// run_blocking: hands a blocking call (a client library, SQLite, a file) to the blocking
// pool and resumes the coroutine on its own executor when the call returns; an exception
// thrown by the call is rethrown in the coroutine.
//
// The wait can be abandoned (race, with_deadline): the coroutine then answers at once with
// operation_aborted while the call keeps running on its thread; its result is dropped.
// So `fn` must own what it uses (capture by value or shared_ptr, never the caller's locals
// by reference).
//
// g++ 12 destroys a lambda or brace-initialised temporary twice when it is created in a
// statement that contains co_await. Name the callable first when it captures anything
// with a destructor:
//   auto call = [pool = pool_] { return pool->query(); };
//   auto rows = co_await run_blocking(std::move(call));

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/detail/runtime_link.h"
#include "runtime/detail/wait_node.h"

namespace vn::runtime {

namespace detail {

struct BlockingCallBase {
  std::mutex mutex;
  WaitNode* waiter = nullptr;  // set while the coroutine waits
  bool done = false;
  std::exception_ptr error;

  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    if (waiter != nullptr) waiter->wake();
  }
};

template <class V>
struct BlockingCall : BlockingCallBase {
  std::optional<V> value;
};

template <class F, class V>
struct BlockingJob {
  std::shared_ptr<BlockingCall<V>> call;
  F fn;

  BlockingJob(std::shared_ptr<BlockingCall<V>> c, F f) : call(std::move(c)), fn(std::move(f)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;

  void operator()() {
    auto c = std::move(call);
    try {
      if constexpr (std::is_same_v<V, std::monostate>) {
        fn();
      } else {
        c->value.emplace(fn());
      }
    } catch (...) {
      c->error = std::current_exception();
    }
    c->finish();
  }

  // A job dropped unrun (the pool was stopped) still answers its coroutine.
  ~BlockingJob() {
    if (call) {
      call->error = std::make_exception_ptr(std::runtime_error("blocking pool stopped"));
      call->finish();
    }
  }
};

// Clears the call's pointer to the waiter on every way out of the coroutine, before the
// waiter's timer is destroyed.
template <class V>
struct BlockingLeave {
  BlockingCall<V>& call;
  ~BlockingLeave() {
    std::lock_guard lock(call.mutex);
    call.waiter = nullptr;
  }
};

}  // namespace detail

template <class F>
requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<detail::BlockingCall<V>>();
  detail::WaitNode waiter(executor);
  {
    std::lock_guard lock(call->mutex);
    call->waiter = &waiter;
  }
  detail::BlockingLeave<V> leave{*call};
  asio::post(detail::blocking_executor_for(executor), detail::BlockingJob<F, V>(call, std::move(fn)));
  co_await waiter.wait(call->mutex);
  {
    std::lock_guard lock(call->mutex);
    if (!call->done) detail::throw_aborted();
  }
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace vn::runtime
