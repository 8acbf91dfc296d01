#pragma once

// Sealing bytes under a caller's 256-bit key with AES-256-GCM. The sealed form is
// self-contained: a fresh 12-byte nonce, the ciphertext (as long as the plaintext), then the
// 16-byte tag; no associated data. The operations keep no key and log nothing.

#include <array>
#include <cstdint>
#include <memory>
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

// Seals many values under one key, in the form of encrypt_with_key: the key is set up in the
// cipher once, and every value still gets its own fresh random nonce, drawn from the system's
// generator a block at a time. One thread at a time; the nonces it drew are never used twice.
class Sealer {
 public:
  static Result<Sealer> create(std::span<const std::uint8_t, kKeySize> key);
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();

  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> plaintext);

 private:
  struct Cipher;
  static constexpr std::size_t kNoncesPerDraw = 256;

  explicit Sealer(std::unique_ptr<Cipher> cipher);

  std::unique_ptr<Cipher> cipher_;
  std::array<std::uint8_t, kNonceSize * kNoncesPerDraw> nonces_{};
  std::size_t next_nonce_ = kNoncesPerDraw;
};

// Opens what encrypt_with_key sealed; the plaintext must be UTF-8 text.
Result<std::string> decrypt_with_key(std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t, kKeySize> key);

}  // namespace vn::database
