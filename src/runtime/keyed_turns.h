#pragma once

// Turns by key: the holders of one key's turn run one at a time, served in the order they asked,
// and keys are independent of each other. A wait abandoned by cancellation takes no turn; a turn
// ends when its value is destroyed, from any thread. A key that nobody holds or waits for takes
// no room, and turns may outlive the KeyedTurns object.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

namespace vn::runtime {

class KeyedTurns {
 public:
  class Turn {
   public:
    struct Hold;
    Turn() = default;
    explicit Turn(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}

   private:
    std::shared_ptr<Hold> hold_;
  };

  KeyedTurns();

  // Throws asio::system_error (operation_aborted) when the wait is cancelled.
  asio::awaitable<Turn> wait_for(std::string key) const;

  // The turns of `key` held or waited for now.
  std::size_t users(std::string_view key) const;

  struct Lines;

 private:
  std::shared_ptr<Lines> lines_;
};

}  // namespace vn::runtime
