// Feeds arbitrary bytes to the list-file readers (CSV and JSON): each answers a list or an
// error text, never throws or crashes, and a CSV list has no more entries than the text has lines.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/list_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto csv = vn::registry::parse_data_source_csv(text);
  if (csv) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (csv->size() >= lines) std::abort();  // the header line is never an entry
  } else if (csv.error().empty()) {
    std::abort();
  }
  auto json = vn::registry::parse_data_source_json(text);
  if (!json && json.error().empty()) std::abort();
  return 0;
}
