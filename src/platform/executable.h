#pragma once

#include <filesystem>

#include "base/result.h"

namespace vn::platform {

// Absolute path of the running executable (/proc/self/exe, links resolved).
Result<std::filesystem::path> executable_path();

// The folder that holds the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace vn::platform
