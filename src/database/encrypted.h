#pragma once

// Sealing bytes under a caller's 256-bit key with AES-256-GCM. The sealed form is
// self-contained: a fresh 12-byte nonce, the ciphertext (as long as the plaintext), then the
// 16-byte tag; no associated data. The operations keep no key and log nothing.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vn::database {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

Result<std::vector<std::uint8_t>> encrypt_with_key(std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t, kKeySize> key);

// Opens what encrypt_with_key sealed; the plaintext must be UTF-8 text.
Result<std::string> decrypt_with_key(std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t, kKeySize> key);

}  // namespace vn::database
