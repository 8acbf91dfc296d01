#pragma once

// Ties a runtime's io_context to its blocking pool, so that run_blocking finds the pool of
// the runtime its coroutine runs on (several runtimes may live at once, in tests).

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include <functional>

namespace vn::runtime::detail {

class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Set once by the runtime before any thread runs the context. `start` starts a lane's
  // threads if they are not running yet; it is called each time a lane is asked for.
  void set_lanes(asio::any_io_executor general, asio::any_io_executor database, asio::any_io_executor client,
                 std::function<void(int)> start) {
    lanes_[0] = std::move(general);
    lanes_[1] = std::move(database);
    lanes_[2] = std::move(client);
    start_ = std::move(start);
  }
  const asio::any_io_executor& lane(int index) const {
    if (start_) start_(index);
    return lanes_[index];
  }

 private:
  void shutdown() override {}
  asio::any_io_executor lanes_[3];
  std::function<void(int)> start_;
};

// The blocking lane `lane` (0 general, 1 database, 2 client) for a coroutine running on
// `executor`: its runtime's, else the current runtime's.
asio::any_io_executor lane_executor_for(const asio::any_io_executor& executor, int lane);
inline asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor) {
  return lane_executor_for(executor, 0);
}

}  // namespace vn::runtime::detail
