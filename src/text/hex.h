#pragma once

// Hexadecimal forms of bytes and the two text renderings of byte strings that are not UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace vn::text {

// Two digits per byte, high nibble first, no separators.
std::string hex_encode(std::string_view bytes);        // lower case: "ff00"
std::string hex_encode_upper(std::string_view bytes);  // upper case: "FF00"

// The bytes of a hexadecimal text (either case, even length), or nullopt.
std::optional<std::string> hex_decode(std::string_view hex);

// Valid UTF-8 unchanged; anything else as "(HEX) " followed by hex_encode of all the bytes.
std::string hex_tagged_text(std::string_view bytes);

// Valid UTF-8 unchanged; anything else byte by byte: 0x20 to 0x7E as that character, every other
// byte as "\x" and two lower-case hexadecimal digits (0x66 0x80 0x6F gives f\x80o).
std::string escaped_text(std::string_view bytes);

}  // namespace vn::text
