#pragma once

// Secrets at rest. Saved passwords are sealed under a per-installation 256-bit key kept in
// a private key file in the per-user folder (never in the data folder, so a copied or
// relocated `data.db` carries no key with it). A sealed value is text: a prefix and the
// base64 of the sealed bytes, so clear-text rows written before sealing remain readable.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/encrypted.h"

namespace vn::platform {
class Paths;
}

namespace vn::database {

inline constexpr std::string_view kSealedPrefix = "vnsealed:v1:";

class SecretKey {
 public:
  explicit SecretKey(const std::array<std::uint8_t, kKeySize>& bytes) : bytes_(bytes) {}
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_;
};

// Reads the key file, creating it (mode 0600, 32 random bytes) on first use. A file of any
// other size is refused rather than replaced: the key is what opens every sealed value.
// `created`, when given, tells whether this call made the file.
Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& key_file, bool* created = nullptr);

// The key file of this installation: `secret.key` in the per-user folder.
Result<std::filesystem::path> secret_key_file_path(const platform::Paths& paths);

bool is_sealed_secret(std::string_view stored);

// "vnsealed:v1:" + base64(nonce | ciphertext | tag).
Result<std::string> seal_secret(std::string_view clear_text, const SecretKey& key);
// The same form, through a sealer that serves many values under one key.
Result<std::string> seal_secret(std::string_view clear_text, Sealer& sealer);

// Opens a sealed value; any other text is returned unchanged (a row from before sealing).
Result<std::string> open_secret(std::string_view stored, const SecretKey& key);

}  // namespace vn::database
