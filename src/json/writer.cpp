/*
 * Builds JSON text by appending to one growing buffer, with no tree in between. Each value first
 * passes before_value(), which uses open_ and after_key_ to decide on a comma and a line break;
 * keys place their own separators and set after_key_ so that the value after them adds none.
 * Strings are scanned for bytes that need escaping, and the stretches between those are copied
 * whole. Calls must nest properly: keys and closing calls read the top of open_, so a container
 * has to be open.
 */
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/growing_text.h"
#include "json/number_format.h"
#include "json/utf8.h"

namespace vn::json {

namespace {

constexpr std::size_t kInitialCapacity = 128;

// A text at least this long is taken out of its buffer, which is then dropped (see take()).
constexpr std::size_t kLargeText = std::size_t{1} << 20;

// 0: written as is; 'u': \u00xx; 'x': first byte of a multi-byte sequence (checked as UTF-8);
// otherwise the letter after the backslash.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[c] = 'x';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// The high bit of every byte of w that is below 0x20, '"', '\\' or 0x80 and above. Borrows can
// also mark bytes above a marked one, never below it, so the lowest mark is exact.
constexpr std::uint64_t special_bytes(std::uint64_t w) noexcept {
  // The XOR turns a matching byte into 0, and (x - 1) & ~x then sets the high bit of a zero byte.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
         kHighs;
}

// The first byte in [p, end) that is not written as is: eight bytes at a time, then the rest.
const char* skip_plain(const char* p, const char* end) noexcept {
  // Counting marks from the low end finds the first byte in memory on a little-endian machine;
  // elsewhere the byte loop below does all the work.
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (const std::uint64_t marks = special_bytes(w); marks != 0) {
        // The mark of byte k is bit 8k + 7, so a lowest mark at bit 23 gives 23 >> 3 = 2, the
        // third byte.
        return p + (std::countr_zero(marks) >> 3);
      }
      p += 8;
    }
  }
  while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace

Writer::Writer(Style style) : pretty_(style == Style::pretty) {
  grow(kInitialCapacity);
}

Writer::~Writer() {
  std::free(data_);
}

// The source keeps a null buffer and zero capacity, so its destructor frees nothing and both
// writers never own the same memory.
Writer::Writer(Writer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      open_(std::move(other.open_)),
      pretty_(other.pretty_),
      after_key_(std::exchange(other.after_key_, false)) {}

Writer& Writer::operator=(Writer&& other) noexcept {
  // Without this test a self-move would free the buffer and then go on using it.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    open_ = std::move(other.open_);
    pretty_ = other.pretty_;
    after_key_ = std::exchange(other.after_key_, false);
  }
  return *this;
}

std::string Writer::take() {
  // A small text is copied out and the buffer stays for the next one. open_ and after_key_ are not
  // touched here; after a complete text they are already empty and false.
  if (size_ < kLargeText) {
    std::string text(data_, size_);
    size_ = 0;
    return text;
  }
  // The pages of a large text are handed back as it is copied out, and the buffer goes with them.
  std::string text = text_from_block(std::exchange(data_, nullptr), size_);
  size_ = 0;
  capacity_ = 0;
  // grow() computes from size_ and capacity_, so both are zeroed first; the new buffer is then 128
  // bytes instead of twice the old room.
  grow(kInitialCapacity);
  return text;
}

void Writer::grow(std::size_t n) {
  // Doubling keeps the number of reallocations low, and the second term covers one large write:
  // with capacity 128, size 120 and n = 200 the result is max(256, 320) = 320.
  const std::size_t capacity = std::max(capacity_ * 2, size_ + n);
  void* p = std::realloc(data_, capacity);
  if (p == nullptr) std::abort();  // out of memory ends the process
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

void Writer::newline_indent(std::size_t depth) {
  // Two blanks per level: depth 2 takes 1 + 4 = 5 bytes.
  char* p = room(1 + depth * 2);
  *p = '\n';
  std::memset(p + 1, ' ', depth * 2);
  size_ += 1 + depth * 2;
}

void Writer::before_value() {
  // key() has already written the comma, the line break and the colon, so the value follows
  // directly and the flag is used up.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing is written between values; keeping to one value is up to the caller.
  if (open_.empty()) return;
  char& has = open_.back();
  if (has) put(',');
  has = 1;
  if (pretty_) newline_indent(open_.size());
}

void Writer::begin_object() {
  before_value();
  put('{');
  open_.push_back(0);
}

void Writer::begin_array() {
  before_value();
  put('[');
  open_.push_back(0);
}

void Writer::end_object() {
  // The flag must be read before the pop. The pop comes before the indentation so that the brace
  // lines up with the parent level, and an empty object closes on the same line as {}.
  const bool had = open_.back() != 0;
  open_.pop_back();
  if (pretty_ && had) newline_indent(open_.size());
  put('}');
}

void Writer::end_array() {
  const bool had = open_.back() != 0;
  open_.pop_back();
  if (pretty_ && had) newline_indent(open_.size());
  put(']');
}

void Writer::key(std::string_view name) {
  char& has = open_.back();
  if (has) put(',');
  // The key marks the object as non-empty itself, because before_value() returns early for the
  // value that follows a key.
  has = 1;
  if (pretty_) newline_indent(open_.size());
  escaped(name);
  if (pretty_) {
    put(": ", 2);
  } else {
    put(':');
  }
  after_key_ = true;
}

void Writer::key_text(std::string_view quoted_name) {
  char& has = open_.back();
  if (has) put(',');
  has = 1;
  if (pretty_) newline_indent(open_.size());
  put(quoted_name.data(), quoted_name.size());
  if (pretty_) {
    put(": ", 2);
  } else {
    put(':');
  }
  after_key_ = true;
}

void Writer::key_text_colon(std::string_view quoted_name_colon) {
  // Pretty style wants a blank after the colon, so the given colon is cut off and key_text()
  // writes its own. The argument must therefore end in a colon.
  if (pretty_) {
    quoted_name_colon.remove_suffix(1);
    return key_text(quoted_name_colon);
  }
  char& has = open_.back();
  // One reservation covers the text and a possible comma, so p stays valid for both stores.
  char* p = room(quoted_name_colon.size() + 1);
  if (has) *p++ = ',', ++size_;
  has = 1;
  std::memcpy(p, quoted_name_colon.data(), quoted_name_colon.size());
  size_ += quoted_name_colon.size();
  after_key_ = true;
}

void Writer::write_null() {
  before_value();
  put("null", 4);
}

void Writer::write_bool(bool value) {
  before_value();
  if (value) {
    put("true", 4);
  } else {
    put("false", 5);
  }
}

void Writer::write_int(std::int64_t value) {
  before_value();
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of its 24.
  char* p = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void Writer::write_uint(std::uint64_t value) {
  before_value();
  char* p = room(24);
  size_ += static_cast<std::size_t>(std::to_chars(p, p + 24, value).ptr - p);
}

void Writer::write_double(double value) {
  before_value();
  if (!std::isfinite(value)) {
    put("null", 4);
    return;
  }
  char* p = room(kDoubleTextCapacity);
  size_ += static_cast<std::size_t>(format_double(value, p) - p);
}

// The text goes in unchanged and unchecked; in pretty style its inner lines are not indented to
// the current depth.
void Writer::write_raw(std::string_view json_text) {
  before_value();
  put(json_text.data(), json_text.size());
}

void Writer::write_string(std::string_view text) {
  before_value();
  escaped(text);
}

bool Writer::write_utf8_string(std::string_view text) {
  // What before_value changes, to be put back when the text is not written.
  const std::size_t size = size_;
  const bool after_key = after_key_;
  const char has = open_.empty() ? 0 : open_.back();
  before_value();
  if (escape(text, false)) return true;
  // Going back to this size also drops the comma and line break of before_value(); escape() by
  // itself goes back no further than its opening quote.
  size_ = size;
  after_key_ = after_key;
  if (!open_.empty()) open_.back() = has;
  return false;
}

void Writer::write_plain_string(std::string_view text) {
  before_value();
  char* p = room(text.size() + 2);
  *p = '"';
  std::memcpy(p + 1, text.data(), text.size());
  p[text.size() + 1] = '"';
  size_ += text.size() + 2;
}

void Writer::escaped(std::string_view text) { escape(text, true); }

// Bytes from run up to p are accepted but not yet copied. They are flushed when something has to
// be replaced or escaped, and once more at the end, so a text with nothing to escape is a single
// copy.
bool Writer::escape(std::string_view text, bool lossy) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const std::size_t start = size_;
  // Room for the text with nothing to escape and both quotes; escapes take more as they come.
  *room(text.size() + 2) = '"';
  ++size_;
  const char* run = begin;  // start of the bytes not yet copied
  const char* p = begin;
  while ((p = skip_plain(p, end)) != end) {
    const auto c = static_cast<unsigned char>(*p);
    const char e = kEscape[c];
    if (e == 'x') {
      std::size_t bad = 0;
      const auto i = static_cast<std::size_t>(p - begin);
      if (const std::size_t len = utf8_sequence_length(text, i, bad); len != 0) {
        // A valid sequence joins the pending run: p moves on and run stays.
        p += len;
        continue;
      }
      if (!lossy) {
        size_ = start;
        return false;
      }
      put(run, static_cast<std::size_t>(p - run));
      put("\xEF\xBF\xBD", 3);
      p += bad;
      run = p;
      continue;
    }
    put(run, static_cast<std::size_t>(p - run));
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      put(u, 6);
    } else {
      const char b[2] = {'\\', e};
      put(b, 2);
    }
    run = ++p;
  }
  if (run != end) put(run, static_cast<std::size_t>(end - run));
  put('"');
  return true;
}

// Calls itself for each nested value, so stack use grows with the depth of the value. Object
// members come out in key order because the library's default object type is a sorted map.
void Writer::write_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      write_null();
      return;
    case T::boolean:
      write_bool(value.get_ref<const nlohmann::json::boolean_t&>());
      return;
    case T::number_integer:
      write_int(value.get_ref<const nlohmann::json::number_integer_t&>());
      return;
    case T::number_unsigned:
      write_uint(value.get_ref<const nlohmann::json::number_unsigned_t&>());
      return;
    case T::number_float:
      write_double(value.get_ref<const nlohmann::json::number_float_t&>());
      return;
    case T::string:
      write_string(value.get_ref<const nlohmann::json::string_t&>());
      return;
    case T::array:
      begin_array();
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) write_value(element);
      end_array();
      return;
    case T::object:
      begin_object();
      for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) {
        key(k);
        write_value(v);
      }
      end_object();
      return;
    case T::binary:
      // Not produced by the reader; written as the array of its bytes.
      begin_array();
      for (const auto byte : value.get_ref<const nlohmann::json::binary_t&>()) write_uint(byte);
      end_array();
      return;
  }
}

// Scans first, so that a text needing no change gets one allocation of its exact size plus quotes.
// Valid multi-byte sequences count as unchanged; at the first byte that needs an escape or a
// replacement the work starts over in a Writer.
std::string string_json(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool plain = true;
  while ((p = skip_plain(p, end)) != end) {
    std::size_t bad = 0;
    // Quotes, backslashes and control characters get length 0 just like ill-formed UTF-8, and
    // either one ends the scan.
    const std::size_t len = kEscape[static_cast<unsigned char>(*p)] == 'x'
                                ? utf8_sequence_length(text, static_cast<std::size_t>(p - text.data()), bad)
                                : 0;
    if (len == 0) {
      plain = false;
      break;
    }
    p += len;
  }
  if (!plain) {
    Writer writer;
    writer.write_string(text);
    return writer.take();
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace vn::json
