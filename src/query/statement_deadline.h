#pragma once

// The bounds on the statements that no user can stop: a browse command's statements, the
// listings of a metadata sync, the column comments looked up after a query, and a connector's
// probe (its connection test and version read). Each runs under net::within with its bound;
// when the bound passes, the command answers at once and the kind stops the abandoned call
// (its socket shut, the server told to stop the statement). A user's own statement has no such
// bound: it keeps its cancel.

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace vn::query {

// A browse or listing statement and its whole reply.
inline constexpr std::chrono::milliseconds kCatalogueDeadline{30'000};
// A connector's probe statement ("SELECT 1", the version): as long as its connect may take.
inline constexpr std::chrono::milliseconds kProbeDeadline{10'000};

// "no answer from the server within 30 s" (whole seconds), or "... within 250 ms".
inline std::string no_answer_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("no answer from the server within {} s", bound.count() / 1000);
  return fmt::format("no answer from the server within {} ms", bound.count());
}

}  // namespace vn::query
