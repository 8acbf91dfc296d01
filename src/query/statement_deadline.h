#pragma once

// The bounds on the statements that no user can stop: a browse command's statements, the
// listings of a metadata sync, the column comments looked up after a query, and a connector's
// probe (its connection test and version read). Each runs under net::within with its bound;
// when the bound passes, the command answers at once and the kind stops the abandoned call
// (its socket shut, the server told to stop the statement). A user's own statement has no such
// bound: it keeps its cancel.

#include <chrono>
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "base/size_text.h"

namespace vn::query {

// A browse or listing statement and its whole reply.
inline constexpr std::chrono::milliseconds kCatalogueDeadline{30'000};
// A connector's probe statement ("SELECT 1", the version): as long as its connect may take.
inline constexpr std::chrono::milliseconds kProbeDeadline{10'000};

// What the reply of a browse or listing statement may hold in memory. Past it the read stops,
// the connection is closed (its reply unfinished) and the command fails with
// "reply larger than 256 MiB".
inline constexpr std::size_t kCatalogueReplyCap = std::size_t{256} << 20;

// The memory a catalogue reply holds so far, counted as its values arrive, against its cap.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t cap) : cap_(cap) {}
  // Counts `bytes` more held; false once the reply holds more than the cap.
  bool take(std::size_t bytes) {
    held_ += bytes;
    return held_ <= cap_;
  }
  // "reply larger than 256 MiB"
  std::string over_text() const { return "reply larger than " + size_text(cap_); }

 private:
  std::size_t cap_;
  std::size_t held_ = 0;
};

// "no answer from the server within 30 s" (whole seconds), or "... within 250 ms".
inline std::string no_answer_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("no answer from the server within {} s", bound.count() / 1000);
  return fmt::format("no answer from the server within {} ms", bound.count());
}

}  // namespace vn::query
