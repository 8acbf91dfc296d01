#pragma once

// UTF-8 helpers for texts that arrive as bytes from peers and files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vn::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// Byte views of binary buffers, so every helper here takes one std::string_view.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string_view as_chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Well-formed UTF-8 as Unicode defines it: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Length of the longest valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Decodes the character at `pos` and advances `pos` past it. An ill-formed sequence yields
// U+FFFD and advances past its maximal subpart (at least one byte), so that decoding a text
// char by char gives exactly what to_utf8_lossy writes. Requires pos < bytes.size().
char32_t next_char(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Valid input unchanged; otherwise each maximal subpart of an ill-formed sequence becomes one
// U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string to_utf8_lossy(std::string_view bytes);

// Number of characters (code points). Ill-formed sequences count as their U+FFFD substitutes.
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text` (all of it when shorter); never splits a character.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// Unicode White_Space (the set that trimming removes).
bool is_whitespace(char32_t c);

// Removes Unicode White_Space at both ends / at the start / at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when `text` is empty or only White_Space.
inline bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

}  // namespace vn::text
