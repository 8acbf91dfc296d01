#pragma once

// UTF-8 checks for the JSON layer: texts cross the boundary as UTF-8, and bytes that are not
// valid UTF-8 are replaced rather than rejected when written.

#include <cstddef>
#include <string>
#include <string_view>

namespace vn::json {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD (the bytes EF BF BD), one per
// maximal invalid subpart: the longest start of a well-formed sequence that breaks off, or a
// single byte that can start none. Valid input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when it is ill-formed; `invalid_len`
// receives the length of the maximal invalid subpart to replace. bytes[i] must be >= 0x80.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, std::size_t& invalid_len) noexcept;

}  // namespace vn::json
