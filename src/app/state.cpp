#include "app/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "text/utf8.h"

namespace vn::app {

LaunchContext decide_launch_context(const MarkerRead& marker, std::string_view current_version) {
  if (!marker.exists) return LaunchContext{true, false, std::nullopt};
  std::string_view content = marker.content ? text::trim(*marker.content) : std::string_view();
  if (content.empty()) return LaunchContext{false, true, std::nullopt};
  if (content == current_version) return LaunchContext{false, false, std::nullopt};
  return LaunchContext{false, true, std::string(content)};
}

namespace {

MarkerRead read_marker(const std::filesystem::path& file) {
  MarkerRead read;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return read;
  read.exists = true;
  std::ifstream in(file, std::ios::binary);
  if (!in) return read;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return read;
  std::string content = text.str();
  if (!text::is_valid_utf8(content)) return read;
  read.content = std::move(content);
  return read;
}

}  // namespace

LaunchContext build_launch_context(const std::filesystem::path& user_dir, std::string_view current_version) {
  const auto marker = user_dir / kLaunchMarkerName;
  const MarkerRead read = read_marker(marker);
  LaunchContext context = decide_launch_context(read, current_version);
  // A marker that cannot be written only means the next start sees this one's state again. A
  // marker that holds exactly the current version already is what the write would leave, so it
  // is not written again (the write syncs the file and its folder to disk).
  if (!(read.content && *read.content == current_version)) {
    (void)platform::write_file_atomically(marker, current_version, 0600);
  }
  return context;
}

}  // namespace vn::app
