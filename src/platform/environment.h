#pragma once

// The process environment at start-up: the Oracle client folder in front of PATH.

#include <optional>
#include <string>

namespace vn::platform {

inline constexpr const char* kOracleClientDirVariable = "VARNITUDE_ORACLE_CLIENT_DIR";

// The Oracle client folder: the environment override when set, else the build setting.
std::string oracle_client_dir();

// When `folder` exists and PATH is set and valid UTF-8, PATH becomes folder + ":" + the old
// value and the new folder is answered; otherwise nothing changes and none is answered.
std::optional<std::string> prepend_to_path(const std::string& folder);

}  // namespace vn::platform
