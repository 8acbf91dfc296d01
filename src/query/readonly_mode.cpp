/*
 * Decides whether the program runs read-only by looking for a readonly key in a configuration file
 * next to the executable. The calls form a chain: is_readonly_mode finds the directory,
 * is_readonly_mode_in loads the file and readonly_from_switch_text judges its text. Nothing is
 * cached between calls.
 */
#include "query/readonly_mode.h"

#include <fstream>
#include <iterator>
#include <string>

#include "platform/executable.h"
#include "text/utf8.h"

namespace vn::query {

bool readonly_from_switch_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) return true;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline this was the last line, and emptying the text ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(line.substr(0, eq)) != "readonly") continue;
    // The first readonly line decides and later ones are not read. The value must be exactly
    // "false" after trimming: "readonly = false" allows writes, "False" or "0" does not.
    return text::trim(line.substr(eq + 1)) != "false";
  }
  return true;
}

bool is_readonly_mode_in(const std::filesystem::path& exe_dir) {
  std::ifstream in(exe_dir / "conf" / "app.conf", std::ios::binary);
  if (!in) return true;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return true;
  return readonly_from_switch_text(content);
}

bool is_readonly_mode() {
  auto dir = platform::executable_dir();
  if (!dir) return true;
  return is_readonly_mode_in(*dir);
}

}  // namespace vn::query
