/*
 * Checks two helpers of the query code: BLAKE3 hashing against known digests, and the building of
 * wildcard search terms from user text. Each hash input is digested twice, once in a single call
 * and once through the incremental Blake3 object, and both must agree with the table. The search
 * tests cover escaping first, then the splitting and wrapping that rely on it.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "query/blake3.h"
#include "query/search_terms.h"
#include "text/hex.h"

namespace vn::query {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 251 is prime, so the pattern does not line up with 64-byte blocks or 1024-byte chunks.
  // Neighbouring blocks therefore differ, and mixing up their order would change the digest.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Digests of the bytes 0, 1, ..., 250, 0, 1, ... as the b3sum tool prints them: every length
// class of the tree (one block, one chunk, chunk boundaries, uneven subtrees).
TEST(Blake3, MatchesTheReferenceTool) {
  // BLAKE3 works in 64-byte blocks and 1024-byte chunks, so lengths sit on and beside those edges.
  // 31745 is 31 * 1024 + 1, which leaves a last chunk of one byte.
  const struct {
    std::size_t length;
    std::string_view hex;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
      {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
      {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
      {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
      {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
      {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
      {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
      {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
      {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
      {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
      {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
      {31745, "5c80ce0c3bbe9a6f432a1c6c2ccbde45923d23249386988a30f512d23919eb98"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  for (const auto& c : cases) {
    const std::string input = pattern(c.length);
    EXPECT_EQ(blake3_hex(input), c.hex) << c.length;
    // Fed in uneven pieces, the digest is the same.
    Blake3 h;
    // Pieces run from 1 to 97 bytes: offsets 0, 1, 3 and 7 take 1, 2, 4 and 8. A piece is never
    // empty, so the loop ends. For length 0 no update happens, which checks the digest of an
    // untouched object.
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + at % 97);
      h.update(std::string_view(input).substr(at, n));
      at += n;
    }
    const auto d = h.digest();
    EXPECT_EQ(text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.hex)
        << "in pieces: " << c.length;
  }
}

TEST(SearchTerms, EscapesAndWildcards) {
  // Each special character gets its own backslash, including a backslash already in the input.
  EXPECT_EQ(escape_query_string_chars("a-b/c"), "a\\-b\\/c");
  EXPECT_EQ(escape_query_string_chars("a\\b"), "a\\\\b");
  EXPECT_EQ(escape_query_string_chars("+-&|!(){}[]^~:\\/"),
            "\\+\\-\\&\\|\\!\\(\\)\\{\\}\\[\\]\\^\\~\\:\\\\\\/");
  EXPECT_EQ(escape_query_string_chars("Ab9._"), "Ab9._");
  // Bytes outside ASCII pass through unchanged, even a lone ff that is not valid UTF-8.
  EXPECT_EQ(escape_query_string_chars("\xff-\xe4\xb8\xad"), "\xff\\-\xe4\xb8\xad");
  // Terms are split at whitespace and escaped before the asterisks are added, so those stay active
  // as wildcards.
  EXPECT_EQ(wildcard_search_terms("user-name orders"),
            (std::vector<std::string>{"*user\\-name*", "*orders*"}));
  // U+3000, the ideographic space, separates terms too. Blank input gives no terms rather than a
  // bare wildcard that would match everything.
  EXPECT_EQ(wildcard_search_terms(" \t\u3000"), std::vector<std::string>{});
  EXPECT_EQ(wildcard_search_terms("\u4e2d\u6587\u3000[x]"),
            (std::vector<std::string>{"*\u4e2d\u6587*", "*\\[x\\]*"}));
}

}  // namespace
}  // namespace vn::query
