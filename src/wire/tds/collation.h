#pragma once

// Character columns that are not Unicode carry a collation; its sort order (for the older
// server collations) or its locale names the code page of the bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/tds/types.h"

namespace vn::tds {

// 65001 for a UTF-8 collation; 1252 when neither the sort order nor the locale is known.
std::uint16_t code_page_of(const Collation& collation);

// The bytes of a character value in UTF-8. Bytes that the code page cannot map become U+FFFD.
std::string decode_code_page(std::string_view bytes, std::uint16_t code_page);

// UTF-16LE (nchar, nvarchar, ntext, names) to UTF-8; an unpaired surrogate or a dangling
// odd byte becomes U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

// UTF-8 to UTF-16LE for what the client sends (statement text, names, passwords); ill-formed
// input is sent with U+FFFD in its place.
std::string utf8_to_utf16le(std::string_view text);

}  // namespace vn::tds
