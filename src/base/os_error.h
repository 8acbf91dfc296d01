#pragma once

// The one wording of a failed system call: the system's own description, then "(os error N)"
// ("Connection timed out (os error 110)", "No such file or directory (os error 2)"). The proxy
// fallback tells a network failure by these texts, so every layer words them here.

#include <string.h>

#include <string>

#include <fmt/format.h>

namespace vn {

inline std::string os_error_text(int errno_value) {
  char buf[256];
  // The GNU form returns the text (in buf or a static string).
  const char* text = ::strerror_r(errno_value, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errno_value);
}

}  // namespace vn
