#pragma once

// Case mapping of texts. The Unicode forms use the full, locale-independent (root) mappings, so
// one character may become several (ß -> SS) and a final capital sigma lowers to ς.

#include <string>
#include <string_view>

namespace vn::text {

// Full Unicode lower / upper case. Ill-formed UTF-8 in the input is replaced by U+FFFD first.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII letters only; every other byte is kept as it is.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace vn::text
