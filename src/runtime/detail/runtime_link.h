#pragma once

// Ties a runtime's io_context to its blocking pool, so that run_blocking finds the pool of
// the runtime its coroutine runs on (several runtimes may live at once, in tests).

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace vn::runtime::detail {

// How many calls each blocking lane holds (queued or running). Shared, so a call dropped unrun
// after its runtime is gone still counts itself out safely.
struct LaneLoad {
  std::atomic<std::size_t> calls[3] = {0, 0, 0};
};

// One call counted on its lane from its post until it ends (runs or is dropped unrun).
class LaneTicket {
 public:
  LaneTicket() = default;
  LaneTicket(std::shared_ptr<LaneLoad> load, int lane) : load_(std::move(load)), lane_(lane) {}
  LaneTicket(LaneTicket&& other) noexcept : load_(std::move(other.load_)), lane_(other.lane_) {}
  LaneTicket& operator=(LaneTicket&&) = delete;
  LaneTicket(const LaneTicket&) = delete;
  ~LaneTicket() { release(); }
  void release() {
    if (load_) load_->calls[lane_].fetch_sub(1, std::memory_order_acq_rel);
    load_.reset();
  }

 private:
  std::shared_ptr<LaneLoad> load_;
  int lane_ = 0;
};

class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeLink(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Set once by the runtime before any thread runs the context. `enter` counts one more call
  // on a lane and starts a thread for it when every thread the lane has is taken (up to the
  // lane's size); it is called once for each call posted to the lane.
  void set_lanes(asio::any_io_executor general, asio::any_io_executor database, asio::any_io_executor client,
                 std::function<LaneTicket(int)> enter) {
    lanes_[0] = std::move(general);
    lanes_[1] = std::move(database);
    lanes_[2] = std::move(client);
    enter_ = std::move(enter);
  }
  const asio::any_io_executor& lane(int index) const { return lanes_[index]; }
  LaneTicket enter(int index) const { return enter_ ? enter_(index) : LaneTicket{}; }

 private:
  void shutdown() override {}
  asio::any_io_executor lanes_[3];
  std::function<LaneTicket(int)> enter_;
};

// Where one call of blocking lane `lane` (0 general, 1 database, 2 client) goes for a coroutine
// running on `executor`: its runtime's lane, else the current runtime's, with the call counted.
struct LaneCall {
  asio::any_io_executor executor;
  LaneTicket ticket;
};
LaneCall lane_call_for(const asio::any_io_executor& executor, int lane);

}  // namespace vn::runtime::detail
