#pragma once

// A setting of the test run from the environment (the test-server harness exports the servers'
// addresses and logins): absent when unset or empty.

#include <stdlib.h>

#include <optional>
#include <string>

namespace vn::testing {

inline std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace vn::testing
