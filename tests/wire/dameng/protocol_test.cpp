// Frames and messages: the hand-checked frames, the header checksum and the start-up and login
// replies with their strict bounds.

#include "wire/dameng/protocol.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "annotated_frames.h"

namespace vn::wire::dameng {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Writes v with its lowest byte first: 0x11223344 becomes 44 33 22 11. The buffer must already
// reach at + 4 bytes, as nothing is appended.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(DmFrames, RequestFramesMatchTheHandCheckedBytes) {
  const auto frames = testing::annotated_frames();
  DmStartupParams startup = dm_default_startup_params();
  EXPECT_EQ(startup.version, "7.6.0.0");
  // The default is checked above and then replaced, so the frame comparison rests on
  // kDmClientVersion and not on the default.
  startup.version = std::string(kDmClientVersion);
  const Bytes body = dm_encode_startup(startup);
  EXPECT_EQ(body.size(), 81u);
  EXPECT_EQ(dm_build_frame(kDmStartup, 0, body), frames.at("startup_frame"));

  // The key is shorter than the six-letter user name, so the frame also covers the bytes past the
  // key's end.
  const Bytes key{0x11, 0x22};
  const Bytes login = dm_encode_login(dm_login_request_new("SYSDBA", "pw", "db1"), key);
  EXPECT_EQ(dm_build_frame(kDmLogin, 0, login), frames.at("login_frame"));

  const auto commit = dm_encode_header(0x0A0B0C0D, kDmCommit, 0);
  EXPECT_EQ(Bytes(commit.begin(), commit.end()), frames.at("commit_header"));
}

TEST(DmFrames, LoginReplyOfEightyBytes) {
  const auto payload = testing::annotated_frames().at("login_reply");
  ASSERT_EQ(payload.size(), 80u);
  auto r = dm_parse_login_response(payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->login_word, 0x00C0FFEEu);
  EXPECT_EQ(r->text_encoding, 2);
  EXPECT_EQ(r->texts[0], "DM8");  // the zero padding is dropped
  EXPECT_EQ(r->texts[1], "ADMIN");
  EXPECT_EQ(r->texts[2], "abc");
  EXPECT_EQ(r->texts[3], "");
  EXPECT_EQ(r->texts[4], "");  // would end exactly at the last byte

  // One byte under the 80 accepted above: the reply is refused as a whole, not parsed in part.
  auto short_reply = dm_parse_login_response(ByteView(payload).first(79));
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().display(), "incomplete protocol data");
}

TEST(DmFrames, LoginChainStopsWhenNoLengthFits) {
  Bytes p(80, 0);
  put_u32(p, 16, 70);  // text 1 runs to byte 90: cut at the payload's end
  for (std::size_t i = 20; i < 80; ++i) p[i] = 'a';
  auto r = dm_parse_login_response(p);
  ASSERT_TRUE(r);
  // The text starts at byte 20, so 60 of the announced 70 bytes are there. Nothing is left after
  // them, and the other four texts stay empty.
  EXPECT_EQ(r->texts[0], std::string(60, 'a'));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(r->texts[i], "");

  // A huge announced length neither wraps nor reads past the payload.
  Bytes q(80, 0);
  put_u32(q, 16, 0);
  // With an empty first text, the second length sits at 20 and its text would start at 24. In 32
  // bits, 24 + 0xFFFFFFFF would wrap to 23 and look in range.
  put_u32(q, 20, 0xFFFFFFFFu);
  r = dm_parse_login_response(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->texts[1], "");
}

TEST(DmHeader, ChecksumAndLengths) {
  auto h = dm_encode_header(7, kDmAck, 12);
  Bytes buf(h.begin(), h.end());
  // Decoding takes the header off the front of the buffer it is given, so a byte behind it shows
  // how much was consumed.
  buf.push_back(0xAB);
  auto decoded = dm_decode_header(buf);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header_word, 7u);
  EXPECT_EQ(decoded->msg_type, kDmAck);
  EXPECT_EQ(decoded->payload_len, 12);
  EXPECT_EQ(buf, Bytes{0xAB});  // the 64 header bytes were consumed

  Bytes bad(h.begin(), h.end());
  // Byte 19 holds the checksum, so one flipped bit there is enough for a mismatch.
  bad[19] ^= 0x01;
  EXPECT_EQ(dm_decode_header(bad).error().display(), "checksum mismatch");
  // The checksum and the bytes it covers are intact here, so only the missing 64th byte can cause
  // the error.
  Bytes short_buf(h.begin(), h.begin() + 63);
  EXPECT_EQ(dm_decode_header(short_buf).error().display(), "incomplete protocol data");

  // A negative length means no payload; the counts are read from their places.
  Bytes neg(64, 0);
  put_u32(neg, 6, static_cast<std::uint32_t>(-5));
  put_u32(neg, 10, static_cast<std::uint32_t>(-2));
  put_u32(neg, 14, 9);
  // The 64-bit count is written as two halves, low half first: 0x11223344 at 24 and 1 at 28 give
  // 0x111223344.
  put_u32(neg, 24, 0x11223344);
  put_u32(neg, 28, 0x1);
  // The checksum is the XOR of bytes 0 to 18, so it must be computed after the fields at 6, 10 and
  // 14 are written. The count at 24 lies outside it.
  std::uint8_t sum = 0;
  for (int i = 0; i < 19; ++i) sum ^= neg[i];
  neg[19] = sum;
  decoded = dm_decode_header(neg);
  ASSERT_TRUE(decoded);
  // The field keeps the raw negative value, while payload_size() turns it into 0, so the size to
  // read does not become a huge unsigned number.
  EXPECT_EQ(decoded->payload_len, -5);
  EXPECT_EQ(decoded->payload_size(), 0u);
  EXPECT_EQ(decoded->resp_code, -2);
  EXPECT_EQ(decoded->count32, 9);
  EXPECT_EQ(decoded->count64, 0x111223344ull);
}

// A start-up reply: 16 bytes, server text of m bytes at 20, key length at m + 24, key at m + 28.
Bytes startup_reply(std::string_view text, std::uint32_t key_len, std::string_view key, std::size_t tail) {
  Bytes p(20, 0);
  put_u32(p, 16, static_cast<std::uint32_t>(text.size()));
  p.insert(p.end(), text.begin(), text.end());
  // For the text "DM" this grows the reply from 22 to 30 bytes: four zero bytes, then the key
  // length at 26. The key is appended at 30.
  p.resize(p.size() + 8, 0);
  // The announced length is separate from the key's real size, so a case can announce more than
  // the reply holds.
  put_u32(p, 24 + text.size(), key_len);
  p.insert(p.end(), key.begin(), key.end());
  p.resize(p.size() + tail, 0);
  return p;
}

TEST(DmStartupReply, StrictBoundsAndKeyLimit) {
  // Longer than the 64 bytes of key that are kept, so the row that uses it expects only the first
  // 64.
  const std::string key100(100, 'k');
  // Each row gives a reply, its response code and the fields expected from them. With "DM" and a
  // three-byte key, the key ends at byte 33: a 34-byte reply yields it, but a 33-byte reply does
  // not, since at least one byte must follow. Success depends on the code alone: the 19-byte reply
  // with code 5 still succeeds, with empty fields.
  struct Case {
    const char* what;
    Bytes payload;
    std::int32_t code;
    std::string key, text, error;
    bool success;
  } cases[] = {
      {"ordinary", startup_reply("DM", 3, "abc", 1), 0, "abc", "DM", "", true},
      {"key ends at the last byte", startup_reply("DM", 3, "abc", 0), 0, "", "DM", "", true},
      {"key of 100 bytes", startup_reply("", 100, key100, 1), 0, std::string(64, 'k'), "", "", true},
      {"key announced 0", startup_reply("DM", 0, "", 4), 0, "", "DM", "", true},
      {"huge key length", startup_reply("", 0xFFFFFFFFu, "abc", 1), 0, "", "", "", true},
      {"under 20 bytes", Bytes(19, 1), 5, "", "", "", true},
      {"negative code keeps no key", startup_reply("DM", 3, "abc", 1), -1, "", "", "", false},
  };
  for (const Case& c : cases) {
    const DmStartupResponse r = dm_parse_startup_response(c.payload, c.code);
    EXPECT_EQ(std::string(r.server_key.begin(), r.server_key.end()), c.key) << c.what;
    EXPECT_EQ(r.server_text, c.text) << c.what;
    EXPECT_EQ(r.error_text, c.error) << c.what;
    EXPECT_EQ(r.success, c.success) << c.what;
  }
  // Server text that ends at the last byte is not taken; one announced past the end neither.
  Bytes ends(20, 0);
  put_u32(ends, 16, 2);
  ends.push_back('D');
  ends.push_back('M');
  EXPECT_EQ(dm_parse_startup_response(ends, 0).server_text, "");
  Bytes huge(24, 0);
  // In 32 bits, 20 + 0xFFFFFFF0 would wrap to 4 and seem to fit in these 24 bytes.
  put_u32(huge, 16, 0xFFFFFFF0u);
  EXPECT_EQ(dm_parse_startup_response(huge, 0).server_text, "");
}

TEST(DmStartupReply, NegativeCodeCarriesTheErrorText) {
  Bytes p(12, 0);
  // The length stands at 8 and the text at 12. The five text bytes make the payload 17 long, so a
  // length of 3 ends at 15, well inside.
  put_u32(p, 8, 3);
  for (char c : std::string("bad\xff!")) p.push_back(static_cast<std::uint8_t>(c));
  const DmStartupResponse r = dm_parse_startup_response(p, -1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.resp_code, -1);
  EXPECT_EQ(r.error_text, "bad");
  put_u32(p, 8, 5);  // the text would end at the last byte
  EXPECT_EQ(dm_parse_startup_response(p, -1).error_text, "");
  // Four bytes end at 16, one short of the end, so the text is taken. Its last byte, 0xFF, is not
  // valid UTF-8 and comes out as the replacement character U+FFFD.
  put_u32(p, 8, 4);
  EXPECT_EQ(dm_parse_startup_response(p, -1).error_text, "bad\xEF\xBF\xBD");
  // Eleven bytes cannot hold the four-byte length at 8, so there is no text to read.
  EXPECT_EQ(dm_parse_startup_response(Bytes(11, 0), -1).error_text, "");
}

TEST(DmLoginBody, ScrambleWithShortKeys) {
  // Cuts the scrambled user name and password out of a login body. Four bytes precede each text,
  // so with n = 2 they lie at 4 and 10; both texts must be n bytes long.
  const auto user_pw = [](const Bytes& body, std::size_t n) {
    return std::pair(Bytes(body.begin() + 4, body.begin() + 4 + n),
                     Bytes(body.begin() + 8 + n, body.begin() + 8 + 2 * n));
  };
  const Bytes two = dm_encode_login(dm_login_request_new("ab", "cd", "h"), Bytes{0x01, 0x02});
  EXPECT_EQ(user_pw(two, 2), std::pair(Bytes{'a' ^ 1, 'b' ^ 2}, Bytes{'c' ^ 1, 'd' ^ 2}));
  // A one-byte key is applied to both bytes of each text, which shows that the key repeats.
  const Bytes one = dm_encode_login(dm_login_request_new("ab", "cd", "h"), Bytes{0x7F});
  EXPECT_EQ(user_pw(one, 2), std::pair(Bytes{'a' ^ 0x7F, 'b' ^ 0x7F}, Bytes{'c' ^ 0x7F, 'd' ^ 0x7F}));
  // An empty key leaves the texts as they are. This case guards the repetition, where an index
  // taken modulo the key's size would divide by zero.
  const Bytes none = dm_encode_login(dm_login_request_new("ab", "cd", "h"), {});
  EXPECT_EQ(user_pw(none, 2), std::pair(bytes_of("ab"), bytes_of("cd")));
}

TEST(DmExecuteBody, StatementThenOneZeroByte) {
  const Bytes body = dm_encode_execute("SELECT 1");
  // Eight characters and the closing zero; the body has no length field of its own.
  EXPECT_EQ(body.size(), 9u);
  EXPECT_EQ(body.back(), 0);
}

}  // namespace
}  // namespace vn::wire::dameng
