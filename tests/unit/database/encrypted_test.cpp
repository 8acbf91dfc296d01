/*
 * Checks how secrets are sealed for storage, from raw bytes up to marked text, and how the key
 * file behind them is made and guarded. The raw form starts with a fresh nonce and adds 28 bytes
 * to the text; the text form adds a mark, so that opening can tell a sealed value from old clear
 * text. Fixed keys drive the raw tests, while the store tests use a key file in a temporary
 * folder.
 */
#include "database/encrypted.h"

#include <array>
#include <set>
#include <string>
#include <thread>

#include "database/secret_store.h"
#include "test_support.h"

namespace vn::database {
namespace {

std::array<std::uint8_t, kKeySize> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, kKeySize> k{};
  k.fill(fill);
  return k;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(EncryptedTest, SealsAndOpensWithFreshNonces) {
  auto key = key_of(7);
  auto a = encrypt_with_key(bytes("secret text"), key);
  auto b = encrypt_with_key(bytes("secret text"), key);
  ASSERT_TRUE(a && b);
  // 11 bytes of text plus 28 for nonce and tag make 39.
  EXPECT_EQ(a->size(), 11u + 28u);
  // Same text and key, yet different bytes, because each call draws its own nonce; equal results
  // would reveal equal secrets.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decrypt_with_key(*a, key), "secret text");
  EXPECT_EQ(*decrypt_with_key(*b, key), "secret text");

  // Empty text is valid input and leaves just the 28 added bytes.
  auto empty = encrypt_with_key({}, key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*decrypt_with_key(*empty, key), "");
}

// One sealer serves many values: each in the one-off form, under the same key, and with a
// nonce of its own, also across the blocks of nonces it draws.
TEST(EncryptedTest, ASealerGivesEveryValueItsOwnNonce) {
  auto key = key_of(7);
  auto sealer = Sealer::create(key);
  ASSERT_TRUE(sealer) << sealer.error();
  std::set<std::vector<std::uint8_t>> nonces;
  for (int i = 0; i < 600; ++i) {
    // Only pw0, pw1 and pw2 occur, so the same texts are sealed again and again under one key,
    // where a reused nonce would do harm.
    const std::string text = "pw" + std::to_string(i % 3);
    auto sealed = sealer->seal(bytes(text));
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_EQ(sealed->size(), kNonceSize + text.size() + kTagSize);
    EXPECT_EQ(*decrypt_with_key(*sealed, key), text);
    // The set drops duplicates, so it reaches 600 only if no nonce came twice.
    nonces.emplace(sealed->begin(), sealed->begin() + kNonceSize);
  }
  EXPECT_EQ(nonces.size(), 600u);

  SecretKey secret(key);
  auto stored = seal_secret("secret text", *sealer);
  ASSERT_TRUE(stored);
  // Only the lengths can be compared, since the two values carry different nonces.
  EXPECT_EQ(stored->size(), seal_secret("secret text", secret)->size());
  EXPECT_TRUE(is_sealed_secret(*stored));
  EXPECT_EQ(*open_secret(*stored, secret), "secret text");
}

TEST(EncryptedTest, OpeningFailuresHaveTheirTexts) {
  auto key = key_of(7);
  std::vector<std::uint8_t> sealed = *encrypt_with_key(bytes("payload"), key);
  std::vector<std::uint8_t> flipped = sealed;
  flipped[14] ^= 1;
  // 20 bytes pass the check for a minimum length but are fewer than the 28 that even an empty text
  // needs.
  std::vector<std::uint8_t> tag_cut(sealed.begin(), sealed.begin() + 20);
  const std::string kFailed = "Decryption failed - data may be corrupted or from different device";
  struct Case {
    std::vector<std::uint8_t> input;
    std::array<std::uint8_t, kKeySize> key;
    std::string text;
  };
  // The first two cases mark the border: 11 bytes are refused as too short, 12 get as far as
  // decryption and fail there. A wrong key, a flipped bit and a cut value share one text.
  const Case cases[] = {
      {std::vector<std::uint8_t>(11, 0), key, "Invalid encrypted data: too short"},
      {std::vector<std::uint8_t>(12, 0), key, kFailed},
      {sealed, key_of(8), kFailed},
      {flipped, key, kFailed},
      {tag_cut, key, kFailed},
  };
  for (const Case& c : cases) {
    Result<std::string> r = decrypt_with_key(c.input, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }

  // Sealing takes any bytes; the UTF-8 check comes on opening. 0xFF can never occur in UTF-8,
  // hence an invalid sequence at index 1.
  const std::uint8_t not_utf8[] = {'a', 0xFF, 'b'};
  Result<std::string> r = decrypt_with_key(*encrypt_with_key(not_utf8, key), key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  // 0xE4 0xB8 begins a three-byte character whose last byte is missing, so it is reported as
  // incomplete, not invalid.
  const std::uint8_t cut[] = {'a', 0xE4, 0xB8};
  EXPECT_EQ(decrypt_with_key(*encrypt_with_key(cut, key), key).error(),
            "Invalid UTF-8: incomplete utf-8 byte sequence from index 1");
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SecretStoreTest, KeyFileIsCreatedOnceAndPrivate) {
  auto file = dir_ / "secret.key";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own slot without a lock and nothing is
  // moved.
  std::vector<std::optional<SecretKey>> keys(8);
  for (int i = 0; i < 8; ++i) {
    // Eight threads race to create the file; all must end with the same key, or values sealed by
    // one could not be opened by another.
    threads.emplace_back([&, i] {
      auto k = load_or_create_secret_key(file);
      if (k) keys[static_cast<std::size_t>(i)].emplace(*k);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& k : keys) {
    ASSERT_TRUE(k);
    EXPECT_TRUE(std::equal(k->bytes().begin(), k->bytes().end(), keys[0]->bytes().begin()));
  }
  EXPECT_EQ(testing::file_mode(file), 0600u);
  EXPECT_EQ(std::filesystem::file_size(file), kKeySize);

  // A damaged key file is refused, never replaced.
  std::filesystem::resize_file(file, 5);
  EXPECT_FALSE(load_or_create_secret_key(file));
  // Still 5 bytes: a new key written here could not open values sealed under the old one.
  EXPECT_EQ(std::filesystem::file_size(file), 5u);
}

TEST_F(SecretStoreTest, SealedValuesAreMarkedAndClearTextPassesThrough) {
  SecretKey key = *load_or_create_secret_key(dir_ / "secret.key");
  for (std::string clear : {"", "p", "pa", "pass", "correct horse battery", "密码 with spaces"}) {
    Result<std::string> sealed = seal_secret(clear, key);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(is_sealed_secret(*sealed));
    if (clear.size() >= 8) {  // long enough not to occur in the base64 by chance
      EXPECT_EQ(sealed->find(clear), std::string::npos);
    }
    EXPECT_EQ(*open_secret(*sealed, key), clear);
  }
  // Text without the mark comes back unchanged, so values stored in clear stay readable.
  EXPECT_EQ(*open_secret("old clear password", key), "old clear password");
  SecretKey other(key_of(1));
  EXPECT_FALSE(open_secret(*seal_secret("x", key), other));
  // With the mark present, a body that is not base64 is an error and is not passed through as
  // clear text.
  EXPECT_FALSE(open_secret(std::string(kSealedPrefix) + "@@@", key));
}

}  // namespace
}  // namespace vn::database
