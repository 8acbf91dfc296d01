#pragma once

// Splitting texts into pieces. Every piece is a view into the text it came from.

#include <string_view>
#include <vector>

namespace vn::query {

// The pieces between the "." characters, empty ones kept: "8." gives "8" and "", "" gives "".
std::vector<std::string_view> split_version_parts(std::string_view text);

// Split once, at the last ":": the part after it first, then the part before it.
// A text without ":" gives itself as the only piece ("a:b:9092" gives "9092", "a:b").
std::vector<std::string_view> split_host_port(std::string_view text);

// The words between runs of Unicode White_Space, empty words left out. Bytes that are not
// UTF-8 belong to the word they stand in.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace vn::query
