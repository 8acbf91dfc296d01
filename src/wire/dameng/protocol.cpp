/*
 * Packs requests into byte strings and unpacks headers and replies. Encoders produce a payload,
 * which dm_build_frame puts behind a 64-byte header; on the way back the header is decoded first,
 * and its response code decides how the start-up reply is read. Integers are little-endian. No
 * state is kept between calls.
 */
#include "wire/dameng/protocol.h"

#include <algorithm>

#include "text/utf8.h"

namespace vn::wire::dameng {
namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The length prefix is written plain, then each text byte is XORed with the key, which repeats
// when the text is longer. An empty key leaves the bytes unchanged and also keeps the modulo from
// dividing by zero.
void put_scrambled(Bytes& out, std::string_view text, ByteView key) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    out.push_back(key.empty() ? b : static_cast<std::uint8_t>(b ^ key[i % key.size()]));
  }
}

// `to` is exclusive. Callers must ensure from <= to <= bytes.size(), since subspan does not check.
std::string decoded(ByteView bytes, std::uint64_t from, std::uint64_t to) {
  return text::to_utf8_lossy(text::as_chars(bytes.subspan(from, to - from)));
}

}  // namespace

std::array<std::uint8_t, kDmHeaderSize> dm_encode_header(std::uint32_t header_word, std::uint8_t msg_type,
                                                         std::uint32_t payload_len) {
  std::array<std::uint8_t, kDmHeaderSize> h{};
  for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(header_word >> (8 * i));
  h[4] = msg_type;
  for (int i = 0; i < 4; ++i) h[6 + i] = static_cast<std::uint8_t>(payload_len >> (8 * i));
  std::uint8_t sum = 0;
  // Byte 19 holds the XOR of bytes 0 to 18, so it has to be computed after the fields are in
  // place. With header word 0, type 200 (0xC8) and length 80 (0x50) it is 0x98.
  for (int i = 0; i < 19; ++i) sum ^= h[i];
  h[19] = sum;
  return h;
}

Bytes dm_build_frame(std::uint8_t msg_type, std::uint32_t header_word, ByteView payload) {
  const auto header = dm_encode_header(header_word, msg_type, static_cast<std::uint32_t>(payload.size()));
  // Sized once and copied into: inserting after a reserve trips g++ 12's -Wstringop-overflow at -O3.
  Bytes out(kDmHeaderSize + payload.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + kDmHeaderSize);
  return out;
}

DmParsed<DmFrameHeader> dm_decode_header_bytes(ByteView b) {
  if (b.size() < kDmHeaderSize) return unexpected(DmProtocolError::incomplete());
  std::uint8_t sum = 0;
  for (int i = 0; i < 19; ++i) sum ^= b[i];
  if (sum != b[19]) return unexpected(DmProtocolError::checksum_mismatch());
  DmFrameHeader h;
  h.header_word = dm_u32(&b[0]);
  h.msg_type = b[4];
  // The length and the two fields after it are signed on the wire: a negative response code marks
  // a failed start-up, and payload_size() treats a negative length as 0.
  h.payload_len = static_cast<std::int32_t>(dm_u32(&b[6]));
  h.resp_code = static_cast<std::int32_t>(dm_u32(&b[10]));
  h.count32 = static_cast<std::int32_t>(dm_u32(&b[14]));
  h.count64 = dm_u64(&b[24]);
  return h;
}

DmParsed<DmFrameHeader> dm_decode_header(Bytes& buffer) {
  auto h = dm_decode_header_bytes(buffer);
  // The header is removed only when it decoded; after an error the buffer is unchanged.
  if (h) buffer.erase(buffer.begin(), buffer.begin() + kDmHeaderSize);
  return h;
}

DmStartupParams dm_default_startup_params() {
  return {"7.6.0.0", kDmHandshakeBlock};
}

Bytes dm_encode_startup(const DmStartupParams& params) {
  Bytes out;
  out.reserve(params.version.size() + 73);
  put_u32(out, static_cast<std::uint32_t>(params.version.size()));
  put_text(out, params.version);
  out.push_back(0);
  put_u32(out, 64);
  out.insert(out.end(), params.handshake_block.begin(), params.handshake_block.end());
  return out;
}

// Fields that don't fit are left empty rather than reported. Offsets are summed in 64 bits, so a
// large 32-bit length cannot wrap past a bounds check.
DmStartupResponse dm_parse_startup_response(ByteView p, std::int32_t resp_code) {
  DmStartupResponse r;
  r.resp_code = resp_code;
  const std::uint64_t L = p.size();
  if (resp_code < 0) {
    if (L > 11) {
      const std::uint64_t t = dm_u32(&p[8]);
      // The text must end before the payload's last byte, so one ending exactly at the end is not
      // taken.
      if (12 + t < L) r.error_text = decoded(p, 12, 12 + t);
    }
    return r;
  }
  r.success = true;
  if (L < 20) return r;
  const std::uint64_t m = dm_u32(&p[16]);
  if (m > 0 && 20 + m < L) r.server_text = decoded(p, 20, 20 + m);
  // The key length sits 4 bytes after the server text. With m = 5 the text fills bytes 20 to 24,
  // the length bytes 29 to 32, and the key starts at 33. At most 64 key bytes are kept.
  if (L >= m + 28) {
    const std::uint64_t k = dm_u32(&p[m + 24]);
    if (k > 0) {
      const std::uint64_t h = std::min<std::uint64_t>(k, 64);
      if (m + 28 + h < L) r.server_key.assign(p.begin() + (m + 28), p.begin() + (m + 28 + h));
    }
  }
  return r;
}

DmLoginRequest dm_login_request_new(std::string_view user, std::string_view password, std::string_view host) {
  return {std::string(user), std::string(password), std::string(host), "windows windows"};
}

Bytes dm_encode_login(const DmLoginRequest& request, ByteView key) {
  Bytes out;
  out.reserve(request.user.size() + request.password.size() + request.os_text.size() + request.host.size() +
              21);
  put_scrambled(out, request.user, key);
  put_scrambled(out, request.password, key);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(request.os_text.size()));
  put_text(out, request.os_text);
  put_u32(out, static_cast<std::uint32_t>(request.host.size()));
  put_text(out, request.host);
  out.push_back(0);
  return out;
}

DmParsed<DmLoginResponse> dm_parse_login_response(ByteView p) {
  const std::uint64_t L = p.size();
  if (L < 80) return unexpected(DmProtocolError::incomplete());
  DmLoginResponse r;
  r.login_word = dm_u32(&p[2]);
  r.text_encoding = p[10];
  const std::uint64_t a = dm_u32(&p[16]);
  std::string first = decoded(p, 20, std::min<std::uint64_t>(L, 20 + a));
  const auto lo = first.find_first_not_of('\0');
  // Strips zero bytes from both ends; a text of nothing but zeros becomes empty.
  first = lo == std::string::npos ? std::string() : first.substr(lo, first.find_last_not_of('\0') - lo + 1);
  r.texts[0] = std::move(first);
  std::uint64_t pos = 20 + a;
  for (std::size_t i = 1; i < 5; ++i) {
    if (!(pos + 4 < L)) break;
    const std::uint64_t t = dm_u32(&p[pos]);
    if (t > 0 && pos + 4 + t < L) r.texts[i] = decoded(p, pos + 4, pos + 4 + t);
    // Advances even when the text was empty or did not fit, so slot i always matches the i-th
    // field. An oversized length moves pos past the end, and the next check stops the loop.
    pos += 4 + t;
  }
  return r;
}

// No length prefix is written: the frame header's payload length covers the statement plus its
// closing zero byte, so "SELECT 1" makes 9 bytes.
Bytes dm_encode_execute(std::string_view statement) {
  Bytes out;
  out.reserve(statement.size() + 1);
  put_text(out, statement);
  out.push_back(0);
  return out;
}

}  // namespace vn::wire::dameng
