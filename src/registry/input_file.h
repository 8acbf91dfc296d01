#pragma once

// Reading a file the user names (a list file or a team bundle): only a regular file, at most
// kMaxInputFileBytes, read whole. Every failure is "READ_FILE_FAILED: " and the system's text.

#include <cstddef>
#include <string>

#include "base/result.h"

namespace vn::registry {

inline constexpr std::size_t kMaxInputFileBytes = std::size_t{256} << 20;  // 256 MiB

// The file's bytes as they are (no check of their encoding). A folder, a device, a pipe or a
// socket is refused before anything is read, and so is a file larger than the cap.
Result<std::string> read_input_file(const std::string& file_path);

}  // namespace vn::registry
