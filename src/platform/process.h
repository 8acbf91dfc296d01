#pragma once

// Starting other programs: directly, with an argument list, never through a command
// interpreter, without waiting for them. The started program is detached (it becomes a
// child of the session's reaper), so no zombie is left behind.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace vn::platform {

// Starts `program` (a path, or a name looked up in PATH) with `args`. Answers once the
// program has been executed; fails with the system's text ("No such file or directory
// (os error 2)") when it cannot be found or executed.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Opens a link or a file with the user's default program (`xdg-open`), the target passed
// as its one argument.
Result<void> open_with_default_program(const std::string& target);

}  // namespace vn::platform
