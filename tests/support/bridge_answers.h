#pragma once

// Reading one answer line of the headless bridge inside a GoogleTest test.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace vn::testing {

// The reply of a call that must have succeeded.
inline nlohmann::json ok(const nlohmann::json& answer) {
  EXPECT_TRUE(answer.contains("ok")) << answer.dump();
  return answer.value("ok", nlohmann::json());
}

// The error text of a call that must have failed.
inline std::string err(const nlohmann::json& answer) {
  EXPECT_TRUE(answer.contains("err")) << answer.dump();
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
}

}  // namespace vn::testing
