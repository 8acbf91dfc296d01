#pragma once

// The token stream of a server reply, parsed from bytes that arrive in pieces.
//
// TokenParser::next reads one token from the unread bytes of a message. When the bytes end
// inside a token it answers need_more and consumes nothing, so the caller appends what the
// next packet brings and calls again; a malformed token gives an error text and the reply
// cannot be read on. Row values are decoded only when the caller keeps the row.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "wire/tds/types.h"

namespace vn::tds {

// A server message (ERROR or INFO token).
struct ServerMessage {
  std::int32_t number = 0;
  std::uint8_t state = 0;
  std::uint8_t severity = 0;  // the class: 11 and above are errors
  std::string text;
  std::string server;
  std::string procedure;
  std::int32_t line = 0;
  bool error = false;
};

inline constexpr std::uint16_t kDoneMore = 0x0001;
inline constexpr std::uint16_t kDoneError = 0x0002;
inline constexpr std::uint16_t kDoneCount = 0x0010;
inline constexpr std::uint16_t kDoneAttention = 0x0020;
inline constexpr std::uint16_t kDoneServerError = 0x0100;

struct Done {
  enum class Kind : std::uint8_t { done, done_proc, done_in_proc };
  Kind kind = Kind::done;
  std::uint16_t status = 0;
  std::uint16_t command = 0;
  std::uint64_t row_count = 0;
  bool more() const { return status & kDoneMore; }
  bool has_count() const { return status & kDoneCount; }
  bool attention() const { return status & kDoneAttention; }
};

struct ColumnsToken {
  std::shared_ptr<const Columns> columns;
};
struct RowToken {
  Row values;  // empty when the row was skipped
};
struct EnvChange {
  std::uint8_t type = 0;
  std::string new_value;  // text types in UTF-8; byte types raw
  std::string old_value;
};
struct LoginAck {
  std::uint8_t interface = 0;
  std::uint32_t tds_version = 0;
  std::string program;
  std::uint32_t program_version = 0;
};
struct ReturnStatus {
  std::int32_t value = 0;
};
struct Ignored {
  std::uint8_t token = 0;
};

using Token =
    std::variant<ColumnsToken, RowToken, Done, ServerMessage, EnvChange, LoginAck, ReturnStatus, Ignored>;

class TokenParser {
 public:
  enum class Status { token, need_more, error };

  // One token from bytes[pos...]. On `token` it is in `out` and pos moves past it; on
  // need_more pos stays; on `error` the text is in error().
  Status next(std::string_view bytes, std::size_t& pos, Token& out, bool keep_row = true);

  const std::string& error() const { return error_; }
  const std::shared_ptr<const Columns>& columns() const { return columns_; }

 private:
  std::shared_ptr<const Columns> columns_;
  std::string error_;
};

// Decodes one value of `type` from its raw form: the bytes of a fixed type, the bytes that a
// length prefix announced, or the reassembled chunks of a long value. Used by the row reader
// and for the inner value of sql_variant. Error text on an impossible value.
std::optional<std::string> decode_value(const TypeInfo& type, std::string_view raw, Value& out);

}  // namespace vn::tds
