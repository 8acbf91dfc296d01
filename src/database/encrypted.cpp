/*
 * Seals byte strings with AES-256-GCM through OpenSSL and opens them again as UTF-8 text. Both
 * sealing routes lay out a buffer of nonce, ciphertext and tag, put the nonce in front and let
 * seal_into fill the rest; the one-shot route sets up a cipher per call, while Sealer keeps one
 * keyed cipher and a block of random nonces between calls. Opening splits the same layout, and
 * hands text back only after the tag and then the UTF-8 check have passed. OpenSSL failures become
 * error texts through its per-thread error queue, which is emptied as it is read.
 */
#include "database/encrypted.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>

namespace vn::database {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest queued error and drops the rest, so a later failure on this thread does not
// report a stale cause. An empty queue gives a fixed text.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "aead::Error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The first bad position, worded as the usual UTF-8 decoder words it.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Width 0 covers stray continuation bytes, C0 and C1 (overlong forms only) and F5 upwards
    // (beyond the Unicode range).
    std::size_t width = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
    auto bad = [&](std::size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    if (width == 0) return bad(1);
    // Second byte ranges that exclude overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    // The reported length is the count of bytes that were still valid: F0 9F 28 fails at k = 2 and
    // gives 2 bytes, while E2 82 at the end of the text is incomplete instead.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = byte(i + k);
      bool okb = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!okb) return bad(k);
    }
    i += width;
  }
  return std::nullopt;
}

// Fixes only the algorithm, direction and nonce length; the key and nonce follow in a later init
// call, which needs the length already set.
Result<Ctx> make_cipher(std::span<const std::uint8_t, kKeySize> key, bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return errf("Failed to create cipher: {}", openssl_error());
  int r = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                  : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (r != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return errf("Failed to create cipher: {}", openssl_error());
  }
  (void)key;
  return ctx;
}

// EVP takes int lengths; longer inputs go through in slices.
template <class Update>
bool update_all(Update&& update, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  // 2^30 fits an int. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB; an empty one never
  // calls update. GCM writes as many bytes as it reads, so one offset serves both buffers.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < len) {
    std::size_t n = std::min(kSlice, len - done);
    int written = 0;
    if (update(out + done, &written, in + done, static_cast<int>(n)) != 1) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Seals `plaintext` into `out`, whose first kNonceSize bytes hold the nonce: under `key`, or
// under the key already set in the cipher when `key` is null.
Result<void> seal_into(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, std::span<const std::uint8_t> plaintext,
                       std::vector<std::uint8_t>& out) {
  // The null cipher argument keeps the algorithm already chosen, and a new nonce restarts the
  // context for another message. `out` must already be sized for nonce, ciphertext and tag.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, out.data()) != 1) {
    return errf("Failed to create cipher: {}", openssl_error());
  }
  auto update = [&](std::uint8_t* o, int* ol, const std::uint8_t* i, int il) {
    return EVP_EncryptUpdate(ctx, o, ol, i, il);
  };
  if (!update_all(update, plaintext.data(), plaintext.size(), out.data() + kNonceSize)) {
    return errf("Encryption failed: {}", openssl_error());
  }
  int tail = 0;
  // GCM holds back no bytes, so the final call adds none and the tag lands right behind the
  // ciphertext. The tag can be read only after that call.
  if (EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return errf("Encryption failed: {}", openssl_error());
  }
  return ok();
}

}  // namespace

Result<std::vector<std::uint8_t>> encrypt_with_key(std::span<const std::uint8_t> plaintext,
                                                   std::span<const std::uint8_t, kKeySize> key) {
  Ctx ctx = VN_TRY(make_cipher(key, true));
  // Five bytes of plaintext give 33: nonce in 0 to 11, ciphertext in 12 to 16, tag in 17 to 32.
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
    return errf("Encryption failed: {}", openssl_error());
  }
  VN_TRY(seal_into(ctx.get(), key.data(), plaintext, out));
  return out;
}

struct Sealer::Cipher {
  Ctx ctx;
};

// The special members are defined here because destroying the unique_ptr needs the complete
// Cipher. A moved-from Sealer has no cipher left and must not seal.
Sealer::Sealer(std::unique_ptr<Cipher> cipher) : cipher_(std::move(cipher)) {}
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

Result<Sealer> Sealer::create(std::span<const std::uint8_t, kKeySize> key) {
  Ctx ctx = VN_TRY(make_cipher(key, true));
  // Sets the key without a nonce; seal then supplies only a nonce for each value, which spares
  // repeating the key setup.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr) != 1) {
    return errf("Failed to create cipher: {}", openssl_error());
  }
  return Sealer(std::make_unique<Cipher>(Cipher{std::move(ctx)}));
}

Result<std::vector<std::uint8_t>> Sealer::seal(std::span<const std::uint8_t> plaintext) {
  // The index starts at the block size, so the first call draws. If drawing fails it stays there,
  // and the next call draws again before using any nonce.
  if (next_nonce_ == kNoncesPerDraw) {
    if (RAND_bytes(nonces_.data(), static_cast<int>(nonces_.size())) != 1) {
      return errf("Encryption failed: {}", openssl_error());
    }
    next_nonce_ = 0;
  }
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  // Each drawn nonce is taken once: the slot moves on before the sealing, whatever its outcome.
  const std::uint8_t* nonce = nonces_.data() + next_nonce_ * kNonceSize;
  ++next_nonce_;
  std::copy(nonce, nonce + kNonceSize, out.begin());
  VN_TRY(seal_into(cipher_->ctx.get(), nullptr, plaintext, out));
  return out;
}

Result<std::string> decrypt_with_key(std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t, kKeySize> key) {
  if (sealed.size() < kNonceSize) return err("Invalid encrypted data: too short");
  Ctx ctx = VN_TRY(make_cipher(key, false));
  constexpr const char* kFailed = "Decryption failed - data may be corrupted or from different device";
  // 12 to 27 bytes hold a nonce but no whole tag. Exactly 28 is valid in length and opens to an
  // empty string.
  if (sealed.size() < kNonceSize + kTagSize) return err(kFailed);
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) != 1) {
    return errf("Failed to create cipher: {}", openssl_error());
  }
  std::size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  auto update = [&](std::uint8_t* o, int* ol, const std::uint8_t* i, int il) {
    return EVP_DecryptUpdate(ctx.get(), o, ol, i, il);
  };
  std::uint8_t tag[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), tag);
  int tail = 0;
  // The order matters: the expected tag must be set before the final call, which is the one that
  // compares it.
  bool opened = update_all(update, sealed.data() + kNonceSize, n, out) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
                EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
  if (!opened) {
    // Nothing decrypted leaves this function unless the tag matched.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return err(kFailed);
  }
  // Sealing accepts arbitrary bytes, so data with a matching tag can still fail here.
  if (auto bad = utf8_error(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return errf("Invalid UTF-8: {}", *bad);
  }
  return plain;
}

}  // namespace vn::database
