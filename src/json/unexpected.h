#pragma once

// The texts of reading errors: what was found ("integer `5`", "string \"abc\"", "map" ...) and
// the messages built from it. Shared by the text reader and the generic-value decoder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vn::json {

// A text quoted and escaped the way a Rust `{:?}` shows a string ("a\"b\n").
std::string debug_quoted(std::string_view text);

// A double as reading errors quote it: shortest round-trip, "3306.0", "1e16", "1.5e-7".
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
