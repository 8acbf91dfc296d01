#pragma once

// The remoting frames that name servers and brokers speak, as bytes: a request built in one
// buffer, a response decoded from the bytes after its length word, the bare-key quoting that
// their JSON bodies need, and the host:port splitters. Nothing here touches a socket.
//
// A frame is: a 4-byte big-endian length L (the bytes after it), a 4-byte word whose low 24 bits
// are the header length H (top byte: serialization type, 0 = JSON), H bytes of JSON header, and
// L - 4 - H bytes of body.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vn::wire::rocketmq {

// The largest length word a response may carry (the bytes after the word itself).
inline constexpr std::uint32_t kMaxResponseLength = 16u * 1024 * 1024;

using ExtFields = std::map<std::string, std::string, std::less<>>;

struct RocketMQRemotingResponse {
  std::int32_t code = -1;
  std::int32_t opaque = -1;
  std::optional<std::string> remark;
  ExtFields extFields;
  std::optional<std::string> body;  // absent when the frame ends with its header
};

// The whole request frame. Header members, and the members of `extFields`, in ascending byte
// order, written compactly.
std::string encode_rocketmq_request(std::int32_t code, std::int32_t opaque, const ExtFields& ext_fields,
                                    std::optional<std::string_view> body = std::nullopt);

// The L bytes after a response's length word. "Invalid response: header extends beyond data",
// "Failed to parse response header: {}".
Result<RocketMQRemotingResponse> decode_rocketmq_frame(std::string_view frame);
// The same, the body taking over the frame's buffer.
Result<RocketMQRemotingResponse> decode_rocketmq_frame(std::string&& frame);

// The body as UTF-8 (invalid sequences as U+FFFD) with every bare object key put in double
// quotes, so that `{0:"a",1:"b"}` reads as `{"0":"a","1":"b"}`. Strings and array elements are
// copied unchanged.
std::string quote_json_keys(std::string_view body);

// host:port split at the last colon; a port that is not 0..65535 in decimal (one leading '+'
// allowed) gives the default. Never fails.
std::pair<std::string, std::uint16_t> parse_namesrv_addr(std::string_view address);  // default 9876
std::pair<std::string, std::uint16_t> parse_broker_addr(std::string_view address);   // default 10911

// A decimal signed 64-bit number: an optional '+' or '-', then digits only, no overflow.
std::optional<std::int64_t> parse_offset_text(std::string_view text);

}  // namespace vn::wire::rocketmq
