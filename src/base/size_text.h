#pragma once

// How a byte cap reads in a failure's text: "256 MiB", "4 KiB", or "1000 bytes", in the largest
// unit that holds it whole.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace vn {

inline std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace vn
