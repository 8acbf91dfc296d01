/*
 * Finds the running program by reading the /proc/self/exe link and takes its folder from that
 * path; a failed read comes back as an error Result.
 */
#include "platform/executable.h"

#include <system_error>

namespace vn::platform {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return errf("cannot find the running executable: {}", ec.message());
  return path;
}

Result<std::filesystem::path> executable_dir() {
  auto path = VN_TRY(executable_path());
  if (!path.has_parent_path()) return err("the running executable has no parent folder");
  return path.parent_path();
}

}  // namespace vn::platform
