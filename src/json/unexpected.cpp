/*
 * Builds the wording of decoding errors in two layers. One layer describes what was found, and
 * unexpected_value picks the right description from a generic value's type. The other puts such a
 * description, or a key or length, into a whole message. Found strings pass through debug_quoted,
 * which decodes each non-ASCII character and looks it up in a range table. Nothing here keeps
 * state or adds a position.
 */
#include "json/unexpected.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/number_format.h"
#include "json/utf8.h"

namespace vn::json {

namespace {

// Both ends are inclusive. The table built from it must stay sorted and free of overlaps, because
// shown_escaped stops at the first range that begins beyond the character.
struct Range {
  char32_t first;
  char32_t last;
};

// Characters written as \u{..} inside a quoted text: grapheme extenders and the non-printable
// classes (format, separators other than the space, private use, noncharacters). The common
// ranges only.
constexpr Range kEscapedRanges[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},    {0x0483, 0x0489},   {0x0591, 0x05BD},
    {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},    {0x064B, 0x065F},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x206F},   {0x20D0, 0x20F0},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xDFFFF}, {0xE0000, 0xE01EF}, {0xF0000, 0x10FFFF},
};

bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  // The mask drops the plane and the lowest bit, so U+FFFE, U+FFFF and U+1FFFF all match.
  if ((c & 0xFFFE) == 0xFFFE) return true;  // noncharacters at the end of every plane
  for (const auto& r : kEscapedRanges) {
    // For U+00E9 the scan passes A0 and AD, then stops at 0300 and answers false.
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

// Checks nothing: the caller must pass a well-formed sequence of two to four bytes lying wholly
// inside s. For C3 A9 it gives (3 << 6) | 0x29, which is U+00E9.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string debug_quoted(std::string_view raw) {
  // An empty `valid` means raw is used without a copy. Otherwise the view below points into
  // `valid`, which has to outlive the loop.
  const std::string valid = is_valid_utf8(raw) ? std::string() : to_valid_utf8(raw);
  const std::string_view text = valid.empty() ? raw : std::string_view(valid);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The text is well-formed by now, so `bad` only satisfies the call and is not looked at.
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(text, i, bad);
    const char32_t cp = decode(text, i, len);
    if (shown_escaped(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      // U+FFFD is in no escaped range, so replaced bytes show up as that character itself.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string float_text(double value) {
  // NaN and the infinities have no decimal digits, so they get fixed words before the plain
  // formatter is reached.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_double_plain(value);
}

std::string unexpected_unsigned(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string unexpected_signed(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string unexpected_float(double value) {
  return fmt::format("floating point `{}`", float_text(value));
}
std::string unexpected_string(std::string_view text) {
  return "string " + debug_quoted(text);
}
std::string unexpected_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string unexpected_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean:
      return unexpected_bool(value.get<bool>());
    case T::number_integer: {
      const auto v = value.get<std::int64_t>();
      // The same split by sign as in number_of; 5 reads as integer `5` whichever way it is stored.
      return v >= 0 ? unexpected_unsigned(static_cast<std::uint64_t>(v)) : unexpected_signed(v);
    }
    case T::number_unsigned:
      return unexpected_unsigned(value.get<std::uint64_t>());
    case T::number_float:
      return unexpected_float(value.get<double>());
    case T::string:
      return unexpected_string(value.get_ref<const std::string&>());
    case T::array:
    case T::binary:
      return "sequence";
    case T::object:
      return "map";
    case T::null:
    case T::discarded:
      break;
  }
  return "null";
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

// Used when the type fits but the value does not: 300 read into a u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// For a short array, length is the index of the first required element not found, which equals the
// number of elements present.
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// The text goes in as it is, without the escaping that unexpected_string applies.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants) {
  std::string out = fmt::format("unknown variant `{}`, ", text);
  switch (variants.size()) {
    case 0:
      // Assigns instead of appending, since this sentence already contains the prefix.
      out = fmt::format("unknown variant `{}`, there are no variants", text);
      break;
    case 1:
      out += fmt::format("expected `{}`", variants[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", variants[i]);
      }
  }
  return out;
}

}  // namespace vn::json
