/*
 * Builds request frames and takes response frames apart, next to the small text parsers that
 * addresses, offsets and bare-key JSON need. Encoding finishes the JSON header first, since both
 * length words depend on its size, and then joins words, header and body in one buffer. The two
 * decode overloads share one header parser that also reports where the body starts; they differ
 * only in whether the body is copied or takes over the frame's buffer. No state is kept between
 * calls.
 */
#include "wire/rocketmq/frame.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace vn::wire::rocketmq {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// An integer member within the signed 64-bit range, cut to its low 32 bits; -1 otherwise.
std::int32_t header_int(const nlohmann::json& header, std::string_view key) {
  auto it = header.find(key);
  if (it == header.end()) return -1;
  // Unsigned goes first because is_number_integer is true for unsigned values too; testing it
  // later would let a value above the signed range wrap instead of giving -1. Within the range
  // only the low 32 bits stay: 4294967297 gives 1.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (it->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>())));
  }
  return -1;
}

// A rejected port still costs the host its suffix: "h:abc" and "h:+" both give "h" with the
// fallback, while "h:+80" gives port 80.
std::pair<std::string, std::uint16_t> split_address(std::string_view address, std::uint16_t fallback) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), fallback};
  std::string host(address.substr(0, colon));
  std::string_view digits = address.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return {std::move(host), fallback};
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::move(host), fallback};
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the sum never exceeds 65535 * 10 + 9 = 655359 and cannot
    // overflow, however long the digits run.
    if (port > 65535) return {std::move(host), fallback};
  }
  return {std::move(host), static_cast<std::uint16_t>(port)};
}

}  // namespace

std::string encode_rocketmq_request(std::int32_t code, std::int32_t opaque, const ExtFields& ext_fields,
                                    std::optional<std::string_view> body) {
  // The members are written by hand in ascending byte order, so a new one has to go in its sorted
  // place. The extFields need no sorting, as the map already iterates in that order.
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.write_int(code);
  w.key("extFields");
  w.begin_object();
  for (const auto& [k, v] : ext_fields) {
    w.key(k);
    w.write_string(v);
  }
  w.end_object();
  w.key("flag");
  w.write_int(0);
  w.key("language");
  w.write_string("JAVA");
  w.key("opaque");
  w.write_int(opaque);
  w.key("remark");
  w.write_null();
  w.key("serializeTypeCurrentRPC");
  w.write_string("JSON");
  w.key("version");
  w.write_int(46);
  w.end_object();
  const std::string header = w.take();
  const std::size_t body_len = body ? body->size() : 0;
  std::string out;
  out.reserve(8 + header.size() + body_len);
  // The length leaves out its own 4 bytes but counts the header word: a 100-byte header with a
  // 20-byte body gives 124, in a buffer of 128 bytes.
  put_u32(out, static_cast<std::uint32_t>(4 + header.size() + body_len));
  // The mask keeps the top byte 0, which marks the header as JSON.
  put_u32(out, static_cast<std::uint32_t>(header.size()) & 0x00FFFFFFu);
  out += header;
  if (body) out.append(body->data(), body->size());
  return out;
}

namespace {

// Everything but the body; `body_at` is where the body starts.
Result<RocketMQRemotingResponse> decode_head(std::string_view frame, std::size_t& body_at) {
  if (frame.size() < 4) return err("Invalid response: header extends beyond data");
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  // The top byte is not looked at; the header is parsed as JSON whatever it holds. Bytes 00 00 01
  // 2C give a header length of 300.
  const std::size_t header_len =
      (static_cast<std::size_t>(b[1]) << 16) | (static_cast<std::size_t>(b[2]) << 8) | b[3];
  if (frame.size() < 4 + header_len) return err("Invalid response: header extends beyond data");
  auto header = json::parse(frame.substr(4, header_len));
  if (!header) return errf("Failed to parse response header: {}", header.error());
  RocketMQRemotingResponse r;
  // A header that is valid JSON but not an object still succeeds, with code and opaque left at -1
  // and the body kept.
  if (header->is_object()) {
    r.code = header_int(*header, "code");
    r.opaque = header_int(*header, "opaque");
    if (auto it = header->find("remark"); it != header->end() && it->is_string()) r.remark = it->get<std::string>();
    if (auto it = header->find("extFields"); it != header->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) r.extFields.insert_or_assign(k, v.get<std::string>());
      }
    }
  }
  // Set only on success, so callers test the result before they use it.
  body_at = 4 + header_len;
  return r;
}

}  // namespace

Result<RocketMQRemotingResponse> decode_rocketmq_frame(std::string_view frame) {
  std::size_t body_at = 0;
  auto r = decode_head(frame, body_at);
  if (r && frame.size() > body_at) r->body = std::string(frame.substr(body_at));
  return r;
}

Result<RocketMQRemotingResponse> decode_rocketmq_frame(std::string&& frame) {
  std::size_t body_at = 0;
  auto r = decode_head(frame, body_at);
  if (r && frame.size() > body_at) {
    // The erase shifts the body to the front of the same buffer, which then moves into the result
    // without a second allocation. The header's strings are copies by now, so nothing points into
    // the erased bytes.
    frame.erase(0, body_at);
    r->body = std::move(frame);
  }
  return r;
}

std::string quote_json_keys(std::string_view body) {
  // Quotes, brackets, commas and colons are ASCII and never occur inside a multi-byte UTF-8
  // sequence, so once the text is valid the loop can scan single bytes.
  const std::string t = text::to_utf8_lossy(body);
  std::string out;
  out.reserve(t.size() + 64);
  std::string open;  // the open brackets, innermost last
  bool in_string = false;
  bool escaped = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (in_string) {
      out.push_back(c);
      ++i;
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    out.push_back(c);
    ++i;
    bool key_place = false;
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
        open.push_back('[');
        break;
      case '{':
        open.push_back('{');
        key_place = true;
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        // A comma leads to a key only when the innermost bracket is an object's; in [1,2] the 2
        // stays bare.
        key_place = !open.empty() && open.back() == '{';
        break;
      default:
        break;
    }
    if (!key_place) continue;
    while (i < t.size()) {
      std::size_t next = i;
      if (!text::is_whitespace(text::next_char(t, next))) break;
      out.append(t, i, next - i);
      i = next;
    }
    // A quoted key, or the end of an object, goes back to the main loop unchanged.
    if (i >= t.size() || t[i] == '"' || t[i] == '}') continue;
    // A bare key runs up to the next colon, or to the end of the text when there is none. For
    // {0:"a"} this writes "0" in quotes and leaves i on the colon, which the main loop then
    // copies.
    const std::size_t colon = t.find(':', i);
    const std::size_t end = colon == std::string::npos ? t.size() : colon;
    out.push_back('"');
    out.append(t, i, end - i);
    out.push_back('"');
    i = end;
  }
  return out;
}

std::pair<std::string, std::uint16_t> parse_namesrv_addr(std::string_view address) {
  return split_address(address, 9876);
}

std::pair<std::string, std::uint16_t> parse_broker_addr(std::string_view address) {
  return split_address(address, 10911);
}

std::optional<std::int64_t> parse_offset_text(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes a leading '-' but no '+', so the plus is removed by hand; this test then
  // refuses "++5" and "+-5".
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // Overflow shows in ec, and trailing characters as in "12a" leave p short of the end.
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace vn::wire::rocketmq
