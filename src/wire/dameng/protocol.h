#pragma once

// Frames and messages of the Dameng wire protocol: the 64-byte header and its checksum, the
// request bodies the client sends and the decoding of the start-up and login replies. Pure
// functions from values to bytes and back; no I/O.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/dameng/error.h"

namespace vn::wire::dameng {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kDmHeaderSize = 64;

// Message types.
inline constexpr std::uint8_t kDmStartup = 200;
inline constexpr std::uint8_t kDmStartupResponse = 228;
inline constexpr std::uint8_t kDmAck = 187;
inline constexpr std::uint8_t kDmLogin = 1;
inline constexpr std::uint8_t kDmLoginResponse = 163;
inline constexpr std::uint8_t kDmPreExecute = 3;
inline constexpr std::uint8_t kDmExecute = 91;
inline constexpr std::uint8_t kDmExecResponse = 0;
inline constexpr std::uint8_t kDmSecondResultForm = 160;
inline constexpr std::uint8_t kDmCommit = 8;
inline constexpr std::uint8_t kDmClose = 20;

// The block every STARTUP carries after the version text. What a server makes of it is not
// known to us; it is sent unchanged every time.
inline constexpr std::array<std::uint8_t, 64> kDmHandshakeBlock{};

// The version the client announces on the wire (the protocol layer's default is older).
inline constexpr std::string_view kDmClientVersion = "8.1.3.62";

struct DmFrameHeader {
  std::uint32_t header_word = 0;
  std::uint8_t msg_type = 0;
  std::int32_t payload_len = 0;
  std::int32_t resp_code = 0;
  std::int32_t count32 = 0;
  std::uint64_t count64 = 0;

  // Payload bytes that follow the header: payload_len when positive, else 0.
  std::uint64_t payload_size() const { return payload_len > 0 ? static_cast<std::uint64_t>(payload_len) : 0; }
};

struct DmFrame {
  DmFrameHeader header;
  Bytes payload;
};

struct DmStartupParams {
  std::string version;
  std::array<std::uint8_t, 64> handshake_block{};
};

struct DmStartupResponse {
  Bytes server_key;  // 0 to 64 bytes
  std::string server_text;
  std::string error_text;
  std::int32_t resp_code = 0;
  bool success = false;
};

struct DmLoginRequest {
  std::string user;
  std::string password;
  std::string host;
  std::string os_text;
};

struct DmLoginResponse {
  std::array<std::string, 5> texts;
  std::uint32_t login_word = 0;
  std::uint8_t text_encoding = 0;  // 2 selects GB18030 for column texts
};

std::array<std::uint8_t, kDmHeaderSize> dm_encode_header(std::uint32_t header_word, std::uint8_t msg_type,
                                                         std::uint32_t payload_len);
Bytes dm_build_frame(std::uint8_t msg_type, std::uint32_t header_word, ByteView payload);
// Decodes the first 64 bytes of `buffer` and removes them from its front.
DmParsed<DmFrameHeader> dm_decode_header(Bytes& buffer);
// The same on a view, consuming nothing.
DmParsed<DmFrameHeader> dm_decode_header_bytes(ByteView bytes);

DmStartupParams dm_default_startup_params();
Bytes dm_encode_startup(const DmStartupParams& params);
DmStartupResponse dm_parse_startup_response(ByteView payload, std::int32_t resp_code);

DmLoginRequest dm_login_request_new(std::string_view user, std::string_view password, std::string_view host);
Bytes dm_encode_login(const DmLoginRequest& request, ByteView key);
DmParsed<DmLoginResponse> dm_parse_login_response(ByteView payload);

Bytes dm_encode_execute(std::string_view statement);

// Little-endian readers over a view; the caller has checked the bounds.
inline std::uint16_t dm_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t dm_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t dm_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(dm_u32(p)) | (static_cast<std::uint64_t>(dm_u32(p + 4)) << 32);
}

}  // namespace vn::wire::dameng
