/*
 * Pins the rules an update passes through, from manifest to installer: decoding the manifest,
 * comparing its version with the running one, checking the download address, picking the file
 * extension and verifying the signature. The rules are called directly on literal input, so
 * nothing is fetched. Only the signature test makes its own data, a new key pair on each run, and
 * only the reply test reads the log.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "app/commands/update.h"
#include "json/record.h"
#include "log/log.h"

namespace vn::app::update {
namespace {

TEST(ParseDottedVersion, ThreeUnsignedPieces) {
  // Each piece is a 32-bit unsigned number with an optional `+` and leading zeros. 4294967295 is
  // the largest that fits; one more gives no value instead of wrapping to 0. Spaces are refused
  // here, so trimming is left to the caller.
  const std::pair<const char*, std::optional<VersionTriple>> cases[] = {
      {"1.3.3", VersionTriple{1, 3, 3}},
      {"01.3.07", VersionTriple{1, 3, 7}},
      {"+1.+3.+4", VersionTriple{1, 3, 4}},
      {"4294967295.0.0", VersionTriple{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.3", std::nullopt},
      {"1.3.4.1", std::nullopt},
      {"1.3.4-beta", std::nullopt},
      {"v1.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.3.", std::nullopt},
      {"+.1.1", std::nullopt},
      {"-1.3.3", std::nullopt},
      {" 1.3.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_dotted_version(text), expected) << text;
}

TEST(CheckUpdateUrl, HttpsAndATrustedPrefix) {
  // The closing slash is part of the prefix: it makes the host name end there, so a longer host or
  // an `@` after the name no longer matches.
  const std::vector<std::string> trusted = {"https://varnitude.com/", "https://www.varnitude.com/"};
  EXPECT_TRUE(check_update_url("https://varnitude.com/x.AppImage", trusted));
  EXPECT_TRUE(check_update_url("https://www.varnitude.com/a?b", trusted));
  // Both checks compare letter case exactly, so an upper-case scheme or host is refused. A listed
  // host under `http` gets the scheme's message.
  const std::pair<const char*, const char*> refused[] = {
      {"http://varnitude.com/x", "Update download must use HTTPS"},
      {"HTTPS://varnitude.com/x", "Update download must use HTTPS"},
      {"ftp://varnitude.com/x", "Update download must use HTTPS"},
      {"https://evil.com/x", "Download URL is not from a trusted domain"},
      {"https://varnitude.com.evil.com/x", "Download URL is not from a trusted domain"},
      {"https://varnitude.com@evil.com/x", "Download URL is not from a trusted domain"},
      {"https://VARNITUDE.com/x", "Download URL is not from a trusted domain"},
  };
  for (const auto& [url, text] : refused) {
    auto r = check_update_url(url, trusted);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), text) << url;
  }
}

TEST(VersionInfo, DecodingRules) {
  auto full = decode_version_info(R"({"version":"1.3.4","releaseNotes":{"zh-CN":"中","en-US":"en"},
      "downloadPage":"https://varnitude.com/d","releaseDate":"2025-01-01","extra":[1,{"x":2}],
      "platforms":{"linux-x86_64":"https://a/1","linux-x86_64":"https://a/2","windows-x86_64":"https://w"}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "1.3.4");
  EXPECT_EQ(full->release_notes->zh_cn, "中");
  EXPECT_EQ(full->platforms->urls.at("linux-x86_64"), "https://a/2")
      << "a repeated platform keeps its later value";

  // A repeated `version` is an error, unlike a repeated platform, whose later value wins. In the
  // first row the null notes are accepted, and it is the absent version that fails.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"releaseNotes":null})", "missing field `version`"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"version":"1","platforms":{"linux-x86_64":5}})", "invalid type: integer `5`, expected a string"},
      {"<html>404</html>", "expected value"},
  };
  for (const auto& [body, text] : bad) {
    auto r = decode_version_info(body);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find("error decoding response body: "), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
  }
}

TEST(CompareWithManifest, HasUpdateOnlyForAGreaterTriple) {
  struct Case {
    const char* current;
    const char* latest;
    bool has_update;
  };
  // Pieces compare as numbers from the left: 1.10.0 beats 1.9.9 because 10 > 9, though as text it
  // would sort lower. The manifest's version is trimmed before parsing, and a side that does not
  // parse, even an empty current version, means no update.
  const Case cases[] = {
      {"1.3.3", "1.3.3", false},  {"1.3.3", " 1.3.4 ", true}, {"1.9.9", "1.10.0", true},
      {"1.3.3", "1.3.2", false},  {"1.99.99", "2.0.0", true}, {"1.3.3", "1.3.4-beta", false},
      {"1.3.3", "v1.3.4", false}, {"1.3.3", "1.3", false},    {"1.3.3", "1.3.4.1", false},
      {"1.3.3", "+1.3.4", true},  {"1.3.3", "01.3.3", false}, {"", "1.3.4", false},
  };
  for (const auto& c : cases) {
    VersionInfo m;
    m.version = c.latest;
    auto r = compare_with_manifest(c.current, m);
    EXPECT_EQ(r.has_update, c.has_update) << c.current << " vs " << c.latest;
    EXPECT_EQ(r.latest_version, c.latest) << "kept untrimmed";
  }
}

TEST(CompareWithManifest, ReplyFormAndLogLine) {
  // Must exist before the comparison runs, since the log line is written during that call.
  log::ScopedCapture capture(log::Level::info);
  VersionInfo m;
  m.version = "1.3.4";
  m.release_notes = ReleaseNotes{std::nullopt, "notes"};
  m.platforms = PlatformUrls{{{"windows-x86_64", "https://w"}, {platform_key(), "https://l"}}};
  // Compared as text, so the order of the keys is pinned too, and absent values must appear as
  // null instead of being left out.
  EXPECT_EQ(
      json::to_text(compare_with_manifest("1.3.3", m)),
      R"({"has_update":true,"latest_version":"1.3.4","current_version":"1.3.3","release_notes_zh":null,)"
      R"("release_notes_en":"notes","download_page":null,"release_date":null,"platform_download_url":"https://l"})");
  EXPECT_TRUE(capture.sink().contains(
      "Update check: current='1.3.3' (Some((1, 3, 3))) vs remote='1.3.4' (Some((1, 3, 4)))"));
  // A version that does not parse is logged as `None`, and a manifest without platforms gives no
  // download address.
  m.version = "x";
  m.platforms.reset();
  EXPECT_EQ(compare_with_manifest("1.3.3", m).platform_download_url, std::nullopt);
  EXPECT_TRUE(capture.sink().contains("vs remote='x' (None)"));
}

TEST(InstallerExtension, FromTheEndOfTheWholeAddress) {
  // Only the ending of the whole string counts, dot and letter case included: `x.exe?sig=1` ends
  // in the query and `/exe` has no dot, so both fall back to `bin`.
  const std::pair<const char*, const char*> cases[] = {
      {"https://a/x.exe", "exe"},           {"https://a/x.dmg", "dmg"},
      {"https://a/x.deb", "deb"},           {"https://a/x.rpm", "rpm"},
      {"https://a/x.AppImage", "AppImage"}, {"https://a/x.appimage", "bin"},
      {"https://a/x.exe?sig=1", "bin"},     {"https://a/exe", "bin"},
      {"https://a/x.run", "bin"},
  };
  for (const auto& [url, ext] : cases) EXPECT_EQ(installer_extension(url), ext) << url;
}

TEST(StatusText, NumberAndReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Writes two lower-case digits per byte, high half first: 0xAF becomes `af`, so a 32-byte key
// gives 64 characters.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST(VerifySignature, Ed25519OverTheWholeFile) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(key, nullptr);
  unsigned char pub[32];
  // Goes in as the buffer's capacity and comes back as the length written.
  std::size_t pub_len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, pub, &pub_len), 1);
  const std::string data = "installer bytes";
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument has to be null: Ed25519 does its own hashing and signs the whole message
  // in one call.
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(
      EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
      1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  const std::string key_hex = hex(pub, 32);
  // Built with an explicit length because a signature may hold zero bytes, which would cut a C
  // string short.
  const std::string raw_sig(reinterpret_cast<char*>(sig), 64);
  EXPECT_TRUE(verify_signature(key_hex, data, raw_sig));
  EXPECT_TRUE(verify_signature(key_hex, data, hex(sig, 64) + "\n")) << "hex text form";
  EXPECT_EQ(verify_signature(key_hex, data + "x", raw_sig).error(), "Update signature verification failed");
  // The length is what fails here: `short` is neither 64 raw bytes nor 128 hex digits. Likewise
  // `abcd` is valid hex but gives 2 key bytes where 32 are needed.
  EXPECT_EQ(verify_signature(key_hex, data, "short").error(), "Update signature is malformed");
  EXPECT_EQ(verify_signature("abcd", data, raw_sig).error(), "The built-in update signing key is invalid");
}

}  // namespace
}  // namespace vn::app::update
