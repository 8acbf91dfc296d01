#pragma once

// The Redis wire form: commands as arrays of bulk strings (raw bytes, never command text) and
// the reader of replies (the RESP2 types and the RESP3 types a server sends without HELLO).
//
// A reply keeps its strings in one byte buffer and its shape as a flat list of nodes in
// pre-order, so a reply of a million elements costs one node each, not one heap object each.
// The reader resumes where a reply was cut off when more bytes arrive, and trusts no length
// or count it is told: it allocates only for bytes that came.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vn::redis {

// One command: its name and arguments, each sent as its own bulk string.
using Command = std::vector<std::string>;

// Appends the command to `out` in the wire form.
void encode_command(const Command& command, std::string& out);

enum class ReplyType : std::uint8_t {
  status,       // +OK
  error,        // -ERR ... (and the length-prefixed error)
  integer,      // :42
  bulk,         // $3 abc (and the verbatim string, its format prefix taken off)
  nil,          // $-1, *-1, _
  array,        // *N
  map,          // %N: 2N children, key then value
  set,          // ~N
  push,         // >N
  boolean,      // #t
  double_text,  // ,1.5 (the text as sent)
  big_number,   // (123... (the digits as sent)
};

// Bytes of replies as they come: grown in place by realloc, so a long reply is neither zero
// filled nor copied as it grows (a large block is remapped), and handed to its reply whole.
class ReplyBytes {
 public:
  ReplyBytes() = default;
  ReplyBytes(const ReplyBytes& other) { assign(other.data(), other.size()); }
  ReplyBytes& operator=(const ReplyBytes& other);
  ReplyBytes(ReplyBytes&& other) noexcept;
  ReplyBytes& operator=(ReplyBytes&& other) noexcept;
  ~ReplyBytes();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  char operator[](std::size_t i) const { return data_[i]; }
  // Room for `n` more bytes after the end; grow() takes what was written there.
  char* room(std::size_t n);
  void grow(std::size_t n) { size_ += n; }
  void assign(const char* data, std::size_t n);
  void erase_front(std::size_t n);
  void clear() { size_ = 0; }
  void release();  // gives the memory back

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class Reply;

// A node of a reply, valid while the reply lives.
class ReplyView {
 public:
  ReplyView() = default;
  ReplyType type() const;
  bool is_nil() const { return type() == ReplyType::nil; }
  bool is_error() const { return type() == ReplyType::error; }
  // Status, error, bulk, double and big-number texts.
  bool has_bytes() const;
  std::string_view bytes() const;
  std::int64_t integer() const;  // integer; boolean as 1 or 0
  bool is_aggregate() const;
  // Children of an aggregate (a map counts key and value apart).
  std::size_t size() const;
  std::vector<ReplyView> elements() const;
  // Children one by one: first_child(), then next_sibling() of each.
  ReplyView first_child() const;
  ReplyView next_sibling() const;

 private:
  friend class Reply;
  ReplyView(const Reply* reply, std::size_t node) : reply_(reply), node_(node) {}
  const Reply* reply_ = nullptr;
  std::size_t node_ = 0;
};

class Reply {
 public:
  ReplyView root() const { return ReplyView(this, 0); }
  ReplyType type() const { return root().type(); }
  // The bytes taken from the wire (for measuring what a reply holds).
  std::size_t wire_size() const { return data_.size(); }

  struct Node {
    ReplyType type = ReplyType::nil;
    std::uint64_t a = 0;  // string: offset; integer: value; aggregate: children
    std::uint64_t b = 0;  // string: length; aggregate: nodes in its subtree, itself included
  };

 private:
  friend class ReplyView;
  friend class ReplyReader;
  ReplyBytes data_;
  std::vector<Node> nodes_;
};

// Bounds no real server reaches: a peer past them is not speaking the protocol with us.
struct ReaderLimits {
  std::uint64_t max_bulk = 512ull << 20;    // the server's own largest string
  std::uint64_t max_elements = 1ull << 32;  // per aggregate
  std::size_t max_depth = 64;               // nesting
  std::size_t max_line = 1u << 20;          // a header or status line
  // A whole reply as it is held while it comes: its bytes and its shape (one node per element).
  // As large as the server's largest string, so that any one value it can hold is read.
  std::uint64_t max_reply = 512ull << 20;
};

class ReplyReader {
 public:
  explicit ReplyReader(ReaderLimits limits = {}) : limits_(limits), bound_(limits.max_reply) {}

  // Room for `n` more bytes at the end of the buffer; commit() what was written there.
  char* prepare(std::size_t n);
  void commit(std::size_t n);
  void feed(std::string_view bytes);

  // The next whole reply; nullopt while it is still incomplete; an error text ("protocol
  // error: ...") when the bytes are no reply, or when an incomplete one holds more than its
  // bound ("protocol error: reply larger than 4 MiB"). After an error the reader is of no further use.
  Result<std::optional<Reply>> next();
  // The bound of the replies read from now on: what the request they answer can return, never
  // more than max_reply.
  void bound_replies(std::uint64_t max_reply) { bound_ = std::min(max_reply, limits_.max_reply); }

  // Bytes received and not yet handed out as a reply.
  std::size_t buffered() const { return buf_.size() - start_; }
  void reset();

 private:
  struct Open {
    std::size_t node;         // the aggregate's node
    std::uint64_t remaining;  // children still to come
  };
  // Parses one element at pos_: true when it was whole, false when bytes are missing.
  Result<bool> parse_one();
  void close_aggregates();
  Result<std::optional<std::string_view>> line();  // the header line at pos_, without CRLF

  ReaderLimits limits_;
  std::uint64_t bound_;
  ReplyBytes buf_;
  std::size_t start_ = 0;    // where the reply being read begins
  std::size_t pos_ = 0;      // where the next element begins
  std::size_t scanned_ = 0;  // CRLF search already done up to here for the line at pos_
  std::vector<Reply::Node> nodes_;
  std::vector<Open> open_;
  bool failed_ = false;
};

}  // namespace vn::redis
