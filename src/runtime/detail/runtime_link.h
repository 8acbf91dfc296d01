#pragma once

// Ties a runtime's io_context to its blocking pool, so that run_blocking finds the pool of
// the runtime its coroutine runs on (several runtimes may live at once, in tests).

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

namespace vn::runtime::detail {

class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Set once by the runtime before any thread runs the context.
  void set_blocking(asio::any_io_executor blocking) { blocking_ = std::move(blocking); }
  const asio::any_io_executor& blocking() const { return blocking_; }

 private:
  void shutdown() override {}
  asio::any_io_executor blocking_;
};

// The blocking pool for a coroutine running on `executor`: its runtime's pool, else the
// current runtime's.
asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor);

}  // namespace vn::runtime::detail
