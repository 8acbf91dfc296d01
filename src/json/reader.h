#pragma once

// The JSON text reader: a cursor over UTF-8 bytes with the value reads that records are decoded
// by. Its errors are the system's reading errors, each ending in " at line L column C" (column:
// byte offset within the line). Nothing here recurses on the input's nesting.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vn::json {

// Arrays and objects may nest this many levels minus one; opening one more fails.
inline constexpr int kRecursionLimit = 128;

// A number as read: an integer without fraction or exponent that fits u64 (non-negative) or
// i64 (negative) stays an integer, everything else (and -0) is a double.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  std::string unexpected() const;  // integer `5`, floating point `2.5`
};

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept : s_(text) {}
  // The same with room for `depth_limit` - 1 levels of nesting.
  Reader(std::string_view text, int depth_limit) noexcept : s_(text), remaining_depth_(depth_limit) {}

  // Skips white space; the next byte, or -1 at the end of the text.
  int peek_nonws() noexcept;
  std::size_t index() const noexcept { return i_; }
  // At '[': how many elements the array holds, guessed from its commas at the first level
  // without checking anything (the reads decide what they are). For reserving room only.
  std::size_t guess_array_length() const noexcept;

  // Scalars; `expected` names what the caller wanted in a type error ("a string", "u32" ...).
  Result<void> read_bool(bool& out);
  Result<Number> read_number(std::string_view expected);
  // At a number: its bytes as written, checked against the number syntax and not converted.
  Result<std::string_view> read_number_text();
  Result<void> read_string(std::string& out, std::string_view expected);
  // Consumes `null` and answers true, or answers false and leaves the value for the caller.
  Result<bool> read_null();
  // Any value, as a generic value.
  Result<void> read_any(nlohmann::json& out);
  // Skips one value whole, checking its syntax.
  Result<void> skip_value();
  // From now on skip_value also refuses what read_any refuses beyond the syntax (a number out
  // of range, an escape that is no code point), so a text this reader gets through reads as a
  // generic value too.
  void check_skipped_values() noexcept { check_skipped_ = true; }
  // An enumeration's text: a JSON string or a one-key object {"text": null}; the index into
  // `variants`.
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> variants);

  // Containers. open() takes '[' (when allow_array) or '{' (when allow_object) and enters one
  // nesting level; anything else fails with an invalid type naming `expected`. leave() must
  // follow every successful open().
  Result<char> open(bool allow_array, bool allow_object, std::string_view expected);
  void leave() noexcept { ++remaining_depth_; }
  // True when an element follows (the separator is consumed), false at ']' (left in place).
  Result<bool> next_element(bool& first);
  // True with the key read when a member follows, false at '}' (left in place).
  Result<bool> next_key(bool& first, std::string& key);
  Result<void> object_colon();
  Result<void> end_seq();
  Result<void> end_map();
  // Only white space may follow the top-level value.
  Result<void> end();

  // Errors positioned at the current index, or at the next byte.
  Err error_here(std::string_view message) const;
  Err peek_error(std::string_view message) const;
  // An error of a record's own rules (duplicate, missing field, short array): positioned where
  // the reader stands after closing the current object or array with `close`.
  Err error_after_close(std::string_view message, char close);

 private:
  Err error_at(std::size_t index, std::string_view message) const;
  int peek() const noexcept { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  Err invalid_type_here(std::string_view expected);
  Result<void> parse_ident(std::string_view rest);
  Result<void> parse_str(std::string& out);
  Result<void> skip_str();
  Result<void> parse_escape(std::string& out);
  Result<std::uint16_t> hex_escape();
  Result<Number> parse_integer(bool positive, std::size_t start);
  Result<Number> parse_float(bool positive, std::size_t start, bool nonzero, int int_digits);
  Result<void> skip_number();
  Result<void> enter();

  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = kRecursionLimit;
  bool check_skipped_ = false;
  std::string scratch_;
};

// A whole text as a generic value: a repeated key keeps the last value; only white space may
// follow the value.
Result<nlohmann::json> parse(std::string_view text);

// The members of the object the reader stands at, in order: `member(key)` is called with the
// reader at the member's value, which it reads or skips whole. For a read of a few members of an
// answer where they lie, the others skipped.
template <class Member>
Result<void> read_members(Reader& reader, Member member) {
  VN_TRY(reader.open(false, true, "an object"));
  bool first = true;
  std::string key;
  while (VN_TRY(reader.next_key(first, key))) {
    VN_TRY(reader.object_colon());
    VN_TRY(member(std::string_view(key)));
  }
  VN_TRY(reader.end_map());
  reader.leave();
  return ok();
}

}  // namespace vn::json
