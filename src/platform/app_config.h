#pragma once

// AppConfig: the settings file `config.json`. It holds one setting, the folder of the
// local database; everything else a hand-edited file may carry is ignored on reading
// and dropped on the next write.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vn::platform {

struct AppConfig {
  // The folder that holds `data.db`; none means the data folder.
  std::optional<std::string> cache_directory;

  bool operator==(const AppConfig&) const = default;
};

// Reads the text of `config.json`. One JSON object (white space around it allowed) whose
// key `cache_directory` is absent, null or a string; other keys are skipped whatever they
// hold. A one-element array is read as the value of `cache_directory`. A repeated key, a
// value of another type, invalid JSON or trailing text make the whole text invalid.
Result<AppConfig> parse_app_config(std::string_view text);

// The written form: three lines, two-space indent, no final line break. Fails only when
// the folder text is not valid UTF-8.
Result<std::string> render_app_config(const AppConfig& config);

}  // namespace vn::platform
