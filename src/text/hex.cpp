/*
 * Converts bytes to hexadecimal and back, and renders byte strings that may not be text. The
 * encoders and the tagged form share append_hex, which adds to what the string already holds, so a
 * prefix can go in first.
 */
#include "text/hex.h"

#include <cstdint>

#include "text/utf8.h"

namespace vn::text {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::string_view bytes, const char* digits) {
  for (const char ch : bytes) {
    // Made unsigned first: where char is signed, 0xFF would be -1 and index outside the digits.
    const auto b = static_cast<std::uint8_t>(ch);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
}

// Returns -1 for a character that is no hexadecimal digit.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes, kLowerDigits);
  return out;
}

std::string hex_encode_upper(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, bytes, kUpperDigits);
  return out;
}

// Empty input gives an empty string, not nullopt. One bad digit rejects the whole text.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 and 10, so 0x40 | 0x0A = 0x4A.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string hex_tagged_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out = "(HEX) ";
  out.reserve(out.size() + bytes.size() * 2);
  append_hex(out, bytes, kLowerDigits);
  return out;
}

// One ill-formed sequence switches the whole text to bytes, so valid multi-byte characters are
// escaped too: C3 A9 FF becomes \xc3\xa9\xff.
std::string escaped_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b >= 0x20 && b <= 0x7E) {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kLowerDigits[b >> 4]);
      out.push_back(kLowerDigits[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace vn::text
