#pragma once

#include <filesystem>
#include <string_view>

namespace vn::query {

// True unless `<exe dir>/conf/app.conf` says `readonly=false`. Read anew on every call
// (an edit takes effect without a restart); every problem reads as read-only.
bool is_readonly_mode();

// The same rule for the switch file inside `exe_dir`.
bool is_readonly_mode_in(const std::filesystem::path& exe_dir);

// The rule applied to the text of a switch file; nullopt-free: invalid UTF-8 means read-only.
bool readonly_from_switch_text(std::string_view text);

}  // namespace vn::query
