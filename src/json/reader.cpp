/*
 * Turns JSON text into values in one forward pass, with a single cursor shared by all the Reader
 * methods. Typed reads look at the next byte after whitespace, consume a value of the wanted type
 * or name the mismatch. Containers are driven from outside: open, then next_element or next_key
 * with object_colon before each member's value, then end_seq or end_map. read_any builds a whole
 * json tree and skip_value passes over one, both with their own stack instead of recursion.
 * Failures come back as Err with a line and column computed from the cursor, so how far a method
 * advances before failing decides the reported position.
 */
#include "json/reader.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "json/unexpected.h"
#include "json/utf8.h"

namespace vn::json {

namespace {

// Which end-of-input text applies depends on what was still due: `[1` lacks its bracket and gives
// kEofList, while `[1,` lacks an element and gives kEofValue.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kExpectedValue = "expected value";

// Takes an int so that the negative result of a peek at the end of input simply counts as no
// digit, which is what ends the digit loops below.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 bytes of one code point: 0xE9 becomes 0xC3 0xA9. Surrogates are not refused
// here; parse_escape rejects or combines them first, and the largest pair it can combine gives
// 0x10FFFF, which fits the four-byte branch.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Keeps the integer and floating kinds apart in the json value, so 1 and 1.0 are stored as
// different number types.
void assign_number(nlohmann::json& slot, const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      slot = n.u;
      break;
    case Number::Kind::signed_integer:
      slot = n.i;
      break;
    case Number::Kind::floating:
      slot = n.d;
      break;
  }
}

Number floating(double d) {
  Number n;
  n.kind = Number::Kind::floating;
  n.d = d;
  return n;
}

}  // namespace

// Describes the number for a type error. The floating case leaves the switch so that one return
// after it covers every remaining path.
std::string Number::unexpected() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return unexpected_unsigned(u);
    case Kind::signed_integer:
      return unexpected_signed(i);
    case Kind::floating:
      break;
  }
  return unexpected_float(d);
}

// ---- positions and errors

Err Reader::error_at(std::size_t index, std::string_view message) const {
  std::size_t line = 1;
  std::size_t start_of_line = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  return errf("{} at line {} column {}", message, line, index - start_of_line);
}

// Blames the last consumed byte. Callers that reject a byte therefore advance past it first.
Err Reader::error_here(std::string_view message) const {
  return error_at(i_, message);
}

// Blames the next unread byte, without consuming it. At the end of input there is none, so the
// position stays on the last byte.
Err Reader::peek_error(std::string_view message) const {
  return error_at(i_ < s_.size() ? i_ + 1 : s_.size(), message);
}

// For errors about a container as a whole: takes the closing bracket if it comes next, so that the
// position falls on it. Whitespace before it is consumed either way.
Err Reader::error_after_close(std::string_view message, char close) {
  if (peek_nonws() == static_cast<unsigned char>(close)) ++i_;
  return error_here(message);
}

// Consumes whitespace but leaves the cursor on the byte it returns. The cast to unsigned char
// keeps bytes from 0x80 up positive, so -1 can stand for the end of input alone.
int Reader::peek_nonws() noexcept {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Scans ahead without moving the cursor, which must already be on the `[`; anything else gives 0.
// Commas count only at depth 1, so `[1,[2,3],"a,b"]` has two and yields 3. `any` separates an
// empty array from one with a single element, as neither has a comma. The text is not validated,
// so the result is a sizing hint: an unclosed array is counted up to the end of the text.
std::size_t Reader::guess_array_length() const noexcept {
  if (peek() != '[') return 0;
  std::size_t commas = 0;
  bool any = false;
  int depth = 0;
  for (std::size_t k = i_; k < s_.size(); ++k) {
    const char c = s_[k];
    if (c == '"') {
      // A string may hold brackets and commas: on to the quote that ends it.
      for (++k; k < s_.size() && s_[k] != '"'; ++k) {
        if (s_[k] == '\\') ++k;
      }
      any = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 1) any = true;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      ++commas;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      any = true;
    }
  }
  return any ? commas + 1 : 0;
}

// Takes one nesting level and steps over the opening bracket; leave() is the counterpart. The
// counter is lowered before the test, so a start value of 3 admits two open containers and the
// third fails. The cursor has not moved at that point, which puts the error on the bracket that
// went too deep.
Result<void> Reader::enter() {
  if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
  ++i_;
  return ok();
}

// Matches the rest of a literal whose first letter the caller has already consumed. A wrong byte
// is consumed before the comparison fails, so the error points at it.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (i_ >= s_.size()) return error_here(kEofValue);
    if (s_[i_++] != expected) return error_here("expected ident");
  }
  return ok();
}

// The value at the cursor has the wrong type: read it (its own syntax errors win) and name it.
Err Reader::invalid_type_here(std::string_view expected) {
  const int c = peek();
  std::string what;
  switch (c) {
    case 'n':
      ++i_;
      if (auto r = parse_ident("ull"); !r) return Err{std::move(r).error()};
      what = "null";
      break;
    case 't':
      ++i_;
      if (auto r = parse_ident("rue"); !r) return Err{std::move(r).error()};
      what = unexpected_bool(true);
      break;
    case 'f':
      ++i_;
      if (auto r = parse_ident("alse"); !r) return Err{std::move(r).error()};
      what = unexpected_bool(false);
      break;
    case '"':
      ++i_;
      if (auto r = parse_str(scratch_); !r) return Err{std::move(r).error()};
      what = unexpected_string(scratch_);
      break;
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error(kExpectedValue);
      // Remembered before the sign is skipped, because a conversion to double rereads the text
      // from here and needs the minus.
      const std::size_t start = i_;
      if (c == '-') ++i_;
      auto n = parse_integer(c != '-', start);
      if (!n) return Err{std::move(n).error()};
      what = n->unexpected();
    }
  }
  return error_here(invalid_type(what, expected));
}

// ---- numbers

Result<Number> Reader::parse_integer(bool positive, std::size_t start) {
  if (i_ >= s_.size()) return error_here(kEofValue);
  const int first = static_cast<unsigned char>(s_[i_++]);
  std::uint64_t sig = 0;
  int digits = 0;
  // A leading zero must stand alone, so `01` is refused. `digits` stays 0 here, which tells
  // parse_float that the integer part adds nothing to the magnitude.
  if (first == '0') {
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    sig = static_cast<std::uint64_t>(first - '0');
    digits = 1;
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so `sig` cannot wrap. 18446744073709551615 passes, since its
      // last digit equals kMax % 10, and 18446744073709551616 goes to parse_float. The digit that
      // did not fit is still unread and is counted there.
      if (sig >= kMax / 10 && (sig > kMax / 10 || d > kMax % 10)) {
        // Beyond 64 bits: the number is read as a double.
        return parse_float(positive, start, true, digits);
      }
      ++i_;
      ++digits;
      sig = sig * 10 + d;
    }
  } else {
    return error_here(kInvalidNumber);
  }
  const int next = peek();
  if (next == '.' || next == 'e' || next == 'E') return parse_float(positive, start, sig != 0, digits);
  Number n;
  if (positive) {
    n.kind = Number::Kind::unsigned_integer;
    n.u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    // -0 and integers below i64's range are doubles.
    return floating(-static_cast<double>(sig));
  } else {
    n.kind = Number::Kind::signed_integer;
    // The subtraction in unsigned arithmetic negates without overflow even at the lower limit: for
    // -9223372036854775808, `sig` is 2^63 and the cast gives the smallest int64.
    n.i = static_cast<std::int64_t>(0 - sig);
  }
  return n;
}

// Reads the rest of a number that is a double (further integer digits, fraction, exponent) and
// converts the whole text with correct rounding.
Result<Number> Reader::parse_float(bool positive, std::size_t start, bool nonzero, int int_digits) {
  while (is_digit(peek())) {
    ++i_;
    ++int_digits;
  }
  std::int64_t frac_leading_zeros = 0;
  if (peek() == '.') {
    ++i_;
    std::size_t frac_digits = 0;
    while (is_digit(peek())) {
      // Zeros directly after the point matter while nothing significant has come before them:
      // 0.001 has two, which puts its first digit two places further down.
      if (!nonzero) {
        if (peek() == '0') {
          ++frac_leading_zeros;
        } else {
          nonzero = true;
        }
      }
      ++i_;
      ++frac_digits;
    }
    // A point needs at least one digit after it. `1.` at the end of input is reported as
    // unfinished, `1.x` as invalid.
    if (frac_digits == 0) return peek_error(i_ < s_.size() ? kInvalidNumber : kEofValue);
  }
  std::int64_t exp = 0;
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    bool positive_exp = true;
    if (peek() == '+') {
      ++i_;
    } else if (peek() == '-') {
      ++i_;
      positive_exp = false;
    }
    if (i_ >= s_.size()) return error_here(kEofValue);
    const int first = static_cast<unsigned char>(s_[i_++]);
    if (!is_digit(first)) return error_here(kInvalidNumber);
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    exp = first - '0';
    while (is_digit(peek())) {
      ++i_;
      const int d = s_[i_ - 1] - '0';
      // The exponent no longer fits 32 bits. A non-zero number with a positive exponent is out of
      // range; a zero mantissa or a negative exponent gives zero with the sign kept, once the
      // remaining exponent digits are consumed so that the cursor ends after the number.
      if (exp >= kMax / 10 && (exp > kMax / 10 || d > kMax % 10)) {
        if (nonzero && positive_exp) return error_here(kOutOfRange);
        while (is_digit(peek())) ++i_;
        return floating(positive ? 0.0 : -0.0);
      }
      exp = exp * 10 + d;
    }
    if (!positive_exp) exp = -exp;
  }
  double d = 0;
  const char* begin = s_.data() + start;
  const char* end = s_.data() + i_;
  const auto res = std::from_chars(begin, end, d);
  // from_chars reports overflow and underflow with the same code and leaves `d` unset, so the
  // decimal magnitude decides. 1e400 has 1 + 400 = 401 and is an error; 1e-400 has 1 - 400 = -399
  // and becomes zero with its sign.
  if (res.ec == std::errc::result_out_of_range) {
    const std::int64_t magnitude = (int_digits > 0 ? int_digits : -frac_leading_zeros) + exp;
    if (nonzero && magnitude > 0) return error_here(kOutOfRange);
    d = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc() || res.ptr != end) {
    return error_here(kInvalidNumber);
  }
  return floating(d);
}

// Returns the number exactly as spelled, so 1.50 keeps its final zero. The result is a view into
// the input text and must not outlive it.
Result<std::string_view> Reader::read_number_text() {
  const int c = peek_nonws();
  if (c != '-' && !is_digit(c)) return peek_error(kExpectedValue);
  const std::size_t start = i_;
  if (c == '-') ++i_;
  VN_TRY(skip_number());
  return s_.substr(start, i_ - start);
}

// Checks the grammar of a number without converting it, so 1e999 passes here although parse_float
// refuses it. The cursor must be past any minus. A number cut short by the end of input is
// reported as invalid, not as an EOF.
Result<void> Reader::skip_number() {
  const int first = peek();
  if (first >= 0) ++i_;
  if (first == '0') {
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++i_;
  } else {
    return error_here(kInvalidNumber);
  }
  if (peek() == '.') {
    ++i_;
    bool any = false;
    while (is_digit(peek())) {
      ++i_;
      any = true;
    }
    if (!any) return peek_error(kInvalidNumber);
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    const int d = peek();
    if (d >= 0) ++i_;
    if (!is_digit(d)) return error_here(kInvalidNumber);
    while (is_digit(peek())) ++i_;
  }
  return ok();
}

// ---- strings

Result<std::uint16_t> Reader::hex_escape() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return error_here(kEofString);
  }
  int n = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
    valid = valid && v >= 0;
    n = (n << 4) | (v & 0xF);
  }
  i_ += 4;
  if (!valid) return error_here("invalid escape");
  return static_cast<std::uint16_t>(n);
}

// Decodes one escape, with the cursor just past the backslash, and appends its UTF-8 form to
// `out`.
Result<void> Reader::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return error_here(kEofString);
  const char c = s_[i_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return ok();
    case '\\':
      out.push_back('\\');
      return ok();
    case '/':
      out.push_back('/');
      return ok();
    case 'b':
      out.push_back('\b');
      return ok();
    case 'f':
      out.push_back('\f');
      return ok();
    case 'n':
      out.push_back('\n');
      return ok();
    case 'r':
      out.push_back('\r');
      return ok();
    case 't':
      out.push_back('\t');
      return ok();
    case 'u':
      break;
    default:
      return error_here("invalid escape");
  }
  const std::uint16_t n = VN_TRY(hex_escape());
  // Code points above 0xFFFF arrive as two escapes, a unit from D800..DBFF and then one from
  // DC00..DFFF. A second half in first place has nothing to pair with and is refused; any unit
  // outside both ranges is a code point by itself.
  if (n >= 0xDC00 && n <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return ok();
  }
  for (const char expected : {'\\', 'u'}) {
    if (i_ >= s_.size()) return error_here(kEofString);
    if (s_[i_++] != expected) return error_here("unexpected end of hex escape");
  }
  const std::uint16_t n2 = VN_TRY(hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
  push_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u);
  return ok();
}

// Reads up to and including the closing quote, with the cursor just past the opening one. Earlier
// content of `out` is dropped, and after a failure it may hold part of the string.
Result<void> Reader::parse_str(std::string& out) {
  out.clear();
  const std::size_t begin = i_;
  std::size_t run = i_;
  bool high = false;
  const std::size_t n = s_.size();
  for (;;) {
    while (i_ < n) {
      // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
      // pass for control characters. `high` notes such bytes, so plain ASCII strings need no UTF-8
      // check.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i_;
    }
    if (i_ == n) return error_here(kEofString);
    const char c = s_[i_];
    if (c == '"') {
      out.append(s_.data() + run, i_ - run);
      ++i_;
      // Escapes produce only valid UTF-8, so checking the raw text checks the result.
      if (high && !is_valid_utf8(s_.substr(begin, i_ - 1 - begin)))
        return error_here("invalid unicode code point");
      return ok();
    }
    if (c == '\\') {
      // Unescaped bytes are appended a run at a time. The run ends before the backslash, and the
      // next one starts after the whole escape.
      out.append(s_.data() + run, i_ - run);
      ++i_;
      VN_TRY(parse_escape(out));
      run = i_;
      continue;
    }
    ++i_;
    return error_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

Result<void> Reader::skip_str() {
  if (check_skipped_) return parse_str(scratch_);
  const std::size_t begin = i_;
  bool high = false;
  const std::size_t n = s_.size();
  for (;;) {
    while (i_ < n) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i_;
    }
    if (i_ == n) return error_here(kEofString);
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      if (high && !is_valid_utf8(s_.substr(begin, i_ - 1 - begin)))
        return error_here("invalid unicode code point");
      return ok();
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= n) return error_here(kEofString);
      switch (s_[i_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          VN_TRY(hex_escape());
          break;
        default:
          return error_here("invalid escape");
      }
      continue;
    }
    ++i_;
    return error_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// ---- scalar reads

Result<void> Reader::read_bool(bool& out) {
  const int c = peek_nonws();
  if (c < 0) return peek_error(kEofValue);
  if (c == 't') {
    ++i_;
    VN_TRY(parse_ident("rue"));
    out = true;
    return ok();
  }
  if (c == 'f') {
    ++i_;
    VN_TRY(parse_ident("alse"));
    out = false;
    return ok();
  }
  return invalid_type_here("a boolean");
}

Result<Number> Reader::read_number(std::string_view expected) {
  const int c = peek_nonws();
  if (c < 0) return peek_error(kEofValue);
  if (c == '-') {
    // The post-increment gives `start` the index of the minus while the cursor moves on to the
    // first digit, as parse_integer expects.
    const std::size_t start = i_++;
    return parse_integer(false, start);
  }
  if (is_digit(c)) return parse_integer(true, i_);
  return invalid_type_here(expected);
}

Result<void> Reader::read_string(std::string& out, std::string_view expected) {
  const int c = peek_nonws();
  if (c < 0) return peek_error(kEofValue);
  if (c != '"') return invalid_type_here(expected);
  ++i_;
  return parse_str(out);
}

// For optional values: false means that no null starts here and only whitespace was consumed, so
// the caller can go on to read the value itself. The end of input also gives false and is left for
// that next read to report.
Result<bool> Reader::read_null() {
  if (peek_nonws() != 'n') return false;
  ++i_;
  VN_TRY(parse_ident("ull"));
  return true;
}

// Accepts a variant as a plain string, `"name"`, or as an object with a single null member,
// `{"name": null}`, and returns its index in `variants`. An unknown name is reported as soon as it
// is read, before the colon and null are looked at.
Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> variants) {
  const auto find = [&]() -> Result<std::size_t> {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      if (variants[k] == scratch_) return k;
    }
    return error_here(unknown_variant(scratch_, variants));
  };
  const int c = peek_nonws();
  if (c == '"') {
    ++i_;
    VN_TRY(parse_str(scratch_));
    return find();
  }
  if (c != '{') return peek_error(c < 0 ? kEofValue : kExpectedValue);
  VN_TRY(enter());
  const int k = peek_nonws();
  if (k < 0) return peek_error(kEofValue);
  if (k != '"') return invalid_type_here("variant identifier");
  ++i_;
  VN_TRY(parse_str(scratch_));
  // Looked up at once and kept as an index, because later reads may reuse scratch_.
  const std::size_t index = VN_TRY(find());
  VN_TRY(object_colon());
  const int u = peek_nonws();
  if (u < 0) return peek_error(kEofValue);
  if (u != 'n') return invalid_type_here("unit");
  ++i_;
  VN_TRY(parse_ident("ull"));
  leave();
  const int close = peek_nonws();
  if (close == '}') {
    ++i_;
    return index;
  }
  return error_here(close < 0 ? kEofObject : kExpectedValue);
}

// ---- containers

Result<char> Reader::open(bool allow_array, bool allow_object, std::string_view expected) {
  const int c = peek_nonws();
  if (c < 0) return peek_error(kEofValue);
  if ((c == '[' && allow_array) || (c == '{' && allow_object)) {
    VN_TRY(enter());
    return static_cast<char>(c);
  }
  return invalid_type_here(expected);
}

// Moves to the next element and returns true with the cursor on its first byte, or false with the
// `]` still unread for end_seq. `first` must start as true and is cleared by the first element;
// from then on a comma is required. In `[,1]` the leading comma is left in place for the read of
// the element to refuse.
Result<bool> Reader::next_element(bool& first) {
  int c = peek_nonws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++i_;
    c = peek_nonws();
  } else if (c >= 0) {
    if (!first) return peek_error("expected `,` or `]`");
    first = false;
  } else {
    return peek_error(kEofList);
  }
  if (c == ']') return peek_error("trailing comma");
  if (c < 0) return peek_error(kEofValue);
  return true;
}

// The object counterpart of next_element. On true the key is in `key` and the cursor is just past
// its closing quote, so object_colon comes next; on false the `}` is left for end_map.
Result<bool> Reader::next_key(bool& first, std::string& key) {
  int c = peek_nonws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++i_;
    c = peek_nonws();
  } else if (c >= 0) {
    if (!first) return peek_error("expected `,` or `}`");
    first = false;
  } else {
    return peek_error(kEofObject);
  }
  if (c == '"') {
    ++i_;
    VN_TRY(parse_str(key));
    return true;
  }
  if (c == '}') return peek_error("trailing comma");
  if (c < 0) return peek_error(kEofValue);
  return peek_error("key must be a string");
}

Result<void> Reader::object_colon() {
  const int c = peek_nonws();
  if (c == ':') {
    ++i_;
    return ok();
  }
  return peek_error(c < 0 ? kEofObject : "expected `:`");
}

// Closes an array whose elements the caller has finished reading. A further element is an error;
// the comma is consumed to see whether `]` follows, which separates a trailing comma from surplus
// elements.
Result<void> Reader::end_seq() {
  int c = peek_nonws();
  if (c == ']') {
    ++i_;
    return ok();
  }
  if (c == ',') {
    ++i_;
    c = peek_nonws();
    return peek_error(c == ']' ? "trailing comma" : "trailing characters");
  }
  return peek_error(c < 0 ? kEofList : "trailing characters");
}

Result<void> Reader::end_map() {
  const int c = peek_nonws();
  if (c == '}') {
    ++i_;
    return ok();
  }
  if (c == ',') return peek_error("trailing comma");
  return peek_error(c < 0 ? kEofObject : "trailing characters");
}

// Only whitespace may follow the value; the first other byte is the one blamed.
Result<void> Reader::end() {
  if (peek_nonws() >= 0) return peek_error("trailing characters");
  return ok();
}

// ---- generic values and skipping, both iterative

Result<void> Reader::read_any(nlohmann::json& out) {
  struct Frame {
    nlohmann::json* container;
    bool object;
  };
  // The container pointers stay valid because only the innermost open container grows. An array
  // may move its elements when it grows, but any child container in it has by then been closed and
  // its frame popped.
  std::vector<Frame> stack;
  nlohmann::json* slot = &out;
  std::string key;
  for (;;) {
    const int c = peek_nonws();
    switch (c) {
      case -1:
        return peek_error(kEofValue);
      case 'n':
        ++i_;
        VN_TRY(parse_ident("ull"));
        *slot = nullptr;
        break;
      case 't':
        ++i_;
        VN_TRY(parse_ident("rue"));
        *slot = true;
        break;
      case 'f':
        ++i_;
        VN_TRY(parse_ident("alse"));
        *slot = false;
        break;
      case '"': {
        ++i_;
        std::string s;
        VN_TRY(parse_str(s));
        *slot = std::move(s);
        break;
      }
      case '[': {
        VN_TRY(enter());
        *slot = nlohmann::json::array();
        const int d = peek_nonws();
        // An empty container is complete at once: the break leaves the switch and runs the closing
        // loop, as for a scalar. A non-empty one pushes its frame and continues with its first
        // value.
        if (d == ']') {
          ++i_;
          leave();
          break;
        }
        if (d < 0) return peek_error(kEofList);
        stack.push_back({slot, false});
        // Appends a null element and aims `slot` at it; the next turn of the loop overwrites it
        // with the parsed value.
        slot = &slot->get_ref<nlohmann::json::array_t&>().emplace_back();
        continue;
      }
      case '{': {
        VN_TRY(enter());
        *slot = nlohmann::json::object();
        const int d = peek_nonws();
        if (d == '}') {
          ++i_;
          leave();
          break;
        }
        if (d < 0) return peek_error(kEofObject);
        if (d != '"') return peek_error("key must be a string");
        ++i_;
        VN_TRY(parse_str(key));
        VN_TRY(object_colon());
        stack.push_back({slot, true});
        slot = &slot->get_ref<nlohmann::json::object_t&>()[key];
        continue;
      }
      default: {
        if (c != '-' && !is_digit(c)) return peek_error(kExpectedValue);
        const std::size_t start = i_;
        if (c == '-') ++i_;
        const Number n = VN_TRY(parse_integer(c != '-', start));
        assign_number(*slot, n);
      }
    }
    // A value is complete: close finished containers, then move to the next element or member.
    for (;;) {
      if (stack.empty()) return ok();
      Frame& top = stack.back();
      const int d = peek_nonws();
      // A closed container is itself a complete value of its parent, so the loop repeats: in
      // `[[1]]` the two brackets are taken in two turns, and the empty stack then ends the read.
      if (d == (top.object ? '}' : ']')) {
        ++i_;
        leave();
        stack.pop_back();
        continue;
      }
      if (d < 0) return peek_error(top.object ? kEofObject : kEofList);
      if (d != ',') return peek_error(top.object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++i_;
      const int e = peek_nonws();
      if (e == (top.object ? '}' : ']')) return peek_error("trailing comma");
      if (e < 0) return peek_error(kEofValue);
      if (!top.object) {
        slot = &top.container->get_ref<nlohmann::json::array_t&>().emplace_back();
        break;
      }
      if (e != '"') return peek_error("key must be a string");
      ++i_;
      VN_TRY(parse_str(key));
      VN_TRY(object_colon());
      // A repeated key keeps the last value: the slot is simply written again.
      slot = &top.container->get_ref<nlohmann::json::object_t&>()[key];
      break;
    }
  }
}

// Checks and passes over one value of any type without building it. It shares the nesting limit
// with read_any but words some errors differently: `[1,]` fails here with "expected value", since
// after a comma the loop goes straight to the next value.
Result<void> Reader::skip_value() {
  std::string frames;  // the open '[' and '{', innermost last
  for (;;) {
    const int c = peek_nonws();
    bool opened = false;
    switch (c) {
      case -1:
        return peek_error(kEofValue);
      case 'n':
        ++i_;
        VN_TRY(parse_ident("ull"));
        break;
      case 't':
        ++i_;
        VN_TRY(parse_ident("rue"));
        break;
      case 'f':
        ++i_;
        VN_TRY(parse_ident("alse"));
        break;
      case '"':
        ++i_;
        VN_TRY(skip_str());
        break;
      case '[':
      case '{':
        VN_TRY(enter());
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return peek_error(kExpectedValue);
        const std::size_t start = i_;
        if (c == '-') ++i_;
        // With check_skipped_ set a skipped number must also be in range; otherwise its grammar
        // alone is checked.
        if (check_skipped_) {
          VN_TRY(parse_integer(c != '-', start));
        } else {
          VN_TRY(skip_number());
        }
      }
    }
    if (frames.empty()) return ok();
    // Directly after an opening bracket the container may close but not continue with a comma.
    // After a complete value either is possible, and anything else is an error.
    bool accept_comma = !opened;
    for (;;) {
      const int d = peek_nonws();
      const char top = frames.back();
      if (d == ',' && accept_comma) {
        ++i_;
        break;
      }
      if ((d == ']' && top == '[') || (d == '}' && top == '{')) {
        ++i_;
        leave();
        frames.pop_back();
        if (frames.empty()) return ok();
        accept_comma = true;
        continue;
      }
      if (d < 0) return peek_error(top == '[' ? kEofList : kEofObject);
      if (accept_comma) return peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object, a key and its colon come before the value that the next turn reads. This spot
    // is reached both after the opening brace and after a comma.
    if (frames.back() == '{') {
      int d = peek_nonws();
      if (d != '"') return peek_error(d < 0 ? kEofObject : "key must be a string");
      ++i_;
      VN_TRY(skip_str());
      d = peek_nonws();
      if (d != ':') return peek_error(d < 0 ? kEofObject : "expected `:`");
      ++i_;
    }
  }
}

// The text must hold exactly one value: `1 2` parses the 1 and then fails in end().
Result<nlohmann::json> parse(std::string_view text) {
  Reader reader(text);
  nlohmann::json value;
  VN_TRY(reader.read_any(value));
  VN_TRY(reader.end());
  return value;
}

}  // namespace vn::json
