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

// CI=true: every server of the harness must be there, so a missing one fails the test.
inline bool in_ci() { return env("CI").value_or("") == "true"; }

}  // namespace vn::testing

// VN_REQUIRE_ENV(out, name): declares `std::string out` holding the named variable; when it is
// unset the test fails in CI and is skipped elsewhere (it needs tests/servers/with-servers.sh).
#define VN_REQUIRE_ENV(out, name)                                                                  \
  std::string out;                                                                                 \
  do {                                                                                             \
    auto value_ = ::vn::testing::env(name);                                                        \
    if (!value_) {                                                                                 \
      const std::string why_ = std::string(name) + " is not set: run through tests/servers/with-servers.sh"; \
      if (::vn::testing::in_ci()) FAIL() << why_;                                                  \
      GTEST_SKIP() << why_;                                                                        \
    }                                                                                              \
    out = *value_;                                                                                 \
  } while (0)
