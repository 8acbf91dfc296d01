#pragma once

// The Dameng peer turned hostile at a phase of a session, for the tables of phases: its scenario,
// and what the client says of what it sends.

#include <string>

#include "peer.h"
#include "peer_table.h"

namespace vn::wire::dameng::testing {

// The scenario of a peer that turns hostile at `phase` as `hostile` (dameng_peer.py's "hostile").
inline std::string hostile_scenario(vn::testing::Phase phase, vn::testing::Hostile hostile) {
  static const char* const at[] = {"startup", "login", "statement", "commit"};
  static const char* const what[] = {"silent", "stall", "flood", "unrelated"};
  return std::string("hostile=") + at[static_cast<int>(phase)] + ":" + what[static_cast<int>(hostile)];
}

// What the client says of such a peer's endless frames of an unknown type (77), and of its reply
// announced as 2 GiB.
inline std::string unrelated_frames_text(vn::testing::Phase phase) {
  switch (phase) {
    case vn::testing::Phase::greeting:
      return "expected STARTUP_RESPONSE or ACK got msg_type=77";
    case vn::testing::Phase::login:
      return "expected LOGIN_RESPONSE got msg_type=77";
    case vn::testing::Phase::statement:
      return "unexpected response msg_type=77";
    case vn::testing::Phase::commit:
      return "expected ACK/EXEC_RESPONSE for COMMIT got msg_type=77";
  }
  return "";
}
inline constexpr const char* kFloodRefusedText =
    "announces 2147483647 bytes, more than the 65536 it may carry";

}  // namespace vn::wire::dameng::testing
