#pragma once

// The texts of reading errors: what was found ("integer `5`", "string \"abc\"", "map" ...) and
// the messages built from it. Shared by the text reader and the generic-value decoder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vn::json {

// The text between double quotes; a double quote and a backslash get a backslash before them,
// tab, carriage return and line feed are written \t, \r and \n, other control characters
// and the invisible ones \u{hex}, e.g. "a\"b\n". Ill-formed UTF-8 is first replaced
// by U+FFFD.
std::string debug_quoted(std::string_view text);

// A double as reading errors quote it: the shortest round-trip digits in plain decimal, never
// an exponent, integral values with ".0": "3306.0", "10000000000000000.0", "0.00000015".
std::string float_text(double value);

std::string unexpected_unsigned(std::uint64_t value);  // integer `5`
std::string unexpected_signed(std::int64_t value);     // integer `-5`
std::string unexpected_float(double value);            // floating point `3.5`
std::string unexpected_string(std::string_view text);  // string "abc"
std::string unexpected_bool(bool value);               // boolean `true`
// What a generic value is, in the same words (null, sequence, map ...).
std::string unexpected_value(const nlohmann::json& value);

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`").
std::string unknown_variant(std::string_view text, std::span<const std::string_view> variants);

}  // namespace vn::json
