#pragma once

// The one JSON writer of the system: compact or pretty text, byte for byte as replies, events and
// files are written. Containers are opened and closed explicitly; the writer places commas,
// colons, line breaks and indentation.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace vn::json {

class Reader;

enum class Style { compact, pretty };

class Writer {
 public:
  explicit Writer(Style style = Style::compact);
  ~Writer();
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);
  // The same with the key already written as a JSON string (quoted and escaped), for keys that
  // repeat in every element of a long list.
  void key_text(std::string_view quoted_name);
  // The same with the colon already after the quoted name (`"name":`), for the members of long
  // lists of rows: one copy per member.
  void key_text_colon(std::string_view quoted_name_colon);

  void write_null();
  void write_bool(bool value);
  void write_int(std::int64_t value);
  void write_uint(std::uint64_t value);
  // Shortest round-trip form; NaN and infinities are written `null`.
  void write_double(double value);
  // Bytes that are not valid UTF-8 are written lossily (U+FFFD per invalid sequence).
  void write_string(std::string_view text);
  // The same for a text that is valid UTF-8, in one pass over it; a text that is not is not
  // written at all (the writer stands as before) and the answer is false.
  bool write_utf8_string(std::string_view text);
  // A text the caller formatted itself from ASCII letters, digits, blanks and punctuation other
  // than '"' and '\\' (a date, a time): quoted and copied, not looked at.
  void write_plain_string(std::string_view text);
  // A generic value; object members in ascending byte order of their keys.
  void write_value(const nlohmann::json& value);
  // A value that is already JSON text written by this writer (a reply inside an envelope).
  void write_raw(std::string_view json_text);
  // One value read at the reader's cursor, written as write_value writes the generic value that
  // Reader::read_any gives for it (members in ascending byte order of their keys, a repeated key
  // keeping its last value) without building that value: a large answer is copied in about its
  // own size. The reader's errors are those of read_any.
  // With `Numbers::as_written` each number is copied as the bytes it was written with (checked
  // against the number syntax only), so a document keeps digits and magnitudes a double
  // cannot hold.
  enum class Numbers { converted, as_written };
  Result<void> write_read_value(Reader& reader, Numbers numbers = Numbers::converted);

  // The text written so far.
  std::string_view text() const noexcept { return {data_, size_}; }
  // Whether the text is one whole value: something written, every container closed.
  bool complete() const noexcept { return size_ > 0 && open_.empty() && !after_key_; }
  // The text written so far; the writer is then empty again. A large text's room is handed back
  // while it is copied out, so taking it costs no second text's worth of memory.
  std::string take();
  // Drops the text written so far, keeping the room it took.
  void clear() noexcept {
    size_ = 0;
    open_.clear();
    after_key_ = false;
  }

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void escaped(std::string_view text);
  // The quoted, escaped text. An invalid UTF-8 sequence is replaced (lossy), or fails the text:
  // false, with the size as it was.
  bool escape(std::string_view text, bool lossy);
  // Room for n more bytes at the end of the text; the caller advances size_.
  char* room(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  void grow(std::size_t n);
  struct Member;
  // Puts the members of the open object, written from `members[0]` on, in key order.
  void order_members(std::vector<Member>& members);
  void put(char c) { *room(1) = c, ++size_; }
  void put(const char* data, std::size_t n) {
    std::memcpy(room(n), data, n);
    size_ += n;
  }

  // A plain growable buffer: small writes are stores, and growing a large one is a realloc
  // (remapped, not copied) rather than a copy into zero-filled memory.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::string open_;  // one byte per open container: 0 while empty, 1 once it has an element
  bool pretty_;
  bool after_key_ = false;
};

// The text write_string writes for `text` alone, in a string of that size: a long text with
// nothing to escape costs one copy.
std::string string_json(std::string_view text);

// A JSON document a peer wrote, as write_read_value writes it with its numbers as written
// (members in ascending byte order of their keys, a repeated key keeping its last value), in
// compact form; nothing when the text is not one JSON value. Nesting is bounded by the text's
// size only: the copy does not recurse.
std::optional<std::string> document_json(std::string_view text);

}  // namespace vn::json
