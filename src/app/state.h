#pragma once

// The shared values that the shell owns: AppState (the running sync scheduler, written once
// by the background-sync start) and LaunchContext (what this start is: first run, update).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"
#include "runtime/rw_lock.h"

namespace vn::sync {
class SyncScheduler;
}

namespace vn::app {

struct AppState {
  // Empty until the background sync starts; keeps the scheduler for the whole run.
  runtime::RwLocked<std::shared_ptr<sync::SyncScheduler>> scheduler;
};

struct LaunchContext {
  bool is_first_run = false;
  bool is_update = false;
  std::optional<std::string> previous_version;

  bool operator==(const LaunchContext&) const = default;
};

inline constexpr const char* kLaunchMarkerName = ".initialized";

// What the marker says about this start. `marker` is none when the marker does not exist,
// else its content (none-content when it could not be read as UTF-8 text).
struct MarkerRead {
  bool exists = false;
  std::optional<std::string> content;  // none: unreadable or not UTF-8
};
LaunchContext decide_launch_context(const MarkerRead& marker, std::string_view current_version);

// Reads `.initialized` in `user_dir`, decides, and rewrites the marker with the current
// version (a failure to write is ignored).
LaunchContext build_launch_context(const std::filesystem::path& user_dir, std::string_view current_version);

}  // namespace vn::app

template <>
struct vn::json::Record<vn::app::LaunchContext> {
  static constexpr std::string_view name = "LaunchContext";
  static constexpr auto fields =
      std::tuple{field("is_first_run", &vn::app::LaunchContext::is_first_run),
                 field("is_update", &vn::app::LaunchContext::is_update),
                 field("previous_version", &vn::app::LaunchContext::previous_version)};
};
