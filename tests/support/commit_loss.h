#pragma once

// A write whose COMMIT reaches the harness's server while a relay in front of it loses the answer:
// the cases that each kind's commit test runs, and the relay of one case.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fake_server.h"

namespace vn::testing {

// The answer lost with its connection (the relay closes the client's side `cut_after` after the
// server's answer came), or never coming (the connection held open, silent). `n` is the row the
// case's write inserts, one of its own each.
struct CommitLossCase {
  std::string name;
  std::optional<std::chrono::milliseconds> cut_after;
  int n;
};

inline const CommitLossCase kCommitLossCases[] = {
    {"the answer lost with its connection", std::chrono::milliseconds(200), 1},
    {"the answer never coming", std::nullopt, 2},
};

// The relay of one case in front of the server on `server_port`; `mark` notes when the client's
// COMMIT went through it.
struct CommitLosingRelay {
  CommitLosingRelay(std::uint16_t server_port, const CommitLossCase& c)
      : relay(commit_losing_relay(server_port, c.cut_after, mark)) {}
  std::uint16_t port() const { return relay.port(); }

  std::shared_ptr<DelayedRelayMark> mark = std::make_shared<DelayedRelayMark>();
  FakeServer relay;
};

}  // namespace vn::testing
