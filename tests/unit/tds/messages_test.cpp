#include "wire/tds/messages.h"

#include <gtest/gtest.h>

#include "text/hex.h"
#include "wire/tds/collation.h"

namespace vn::tds {
namespace {

std::string hex(std::string_view s) {
  return text::hex_encode(s);
}
std::string hex_bytes(std::string_view h) {
  return *text::hex_decode(h);
}

TEST(TdsMessages, LoginPacketLayout) {
  LoginFields f;
  f.host_name = "h";
  f.user = "sa";
  f.password = "ab";
  f.app_name = "A";
  f.server_name = "s";
  f.database = "";
  const std::string p = login7_request(f);
  // Fixed part of 94 bytes; the length leads, then TDS 7.4 and the 4096 packet size.
  EXPECT_EQ(hex(p.substr(4, 8)),
            "04000074"
            "00100000");
  EXPECT_EQ(
      static_cast<std::size_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8),
      p.size());
  // Host at 94 ("h"), user at 96 ("sa"), password at 100: 'a' 0x61 -> swap 0x16 ^ 0xA5 = 0xB3, 0x00 -> 0xA5.
  EXPECT_EQ(hex(p.substr(36, 12)),
            "5e000100"
            "60000200"
            "64000200");
  EXPECT_EQ(hex(p.substr(100, 4)), "b3a583a5");
  // Database: empty, yet its offset points past the data (always sent).
  const auto db_len = static_cast<unsigned char>(p[70]) | static_cast<unsigned char>(p[71]) << 8;
  EXPECT_EQ(db_len, 0);
  EXPECT_EQ(p.find(utf8_to_utf16le("ab")), std::string::npos);  // the password never in the clear
}

TEST(TdsMessages, PreloginRequestAndReply) {
  const std::string req = prelogin_request(Encryption::on);
  // version at offset 26 (6 bytes), encryption at 32 (1 byte), instance, thread id, MARS.
  EXPECT_EQ(hex(req.substr(0, 26)),
            "00001a0006"
            "0100200001"
            "0200210001"
            "0300220004"
            "0400260001"
            "ff");
  EXPECT_EQ(static_cast<unsigned char>(req[32]), 1);

  // A server's reply: version 16.0.4000, encryption on, instance, MARS off.
  const std::string reply = hex_bytes(
      "0000150006"
      "01001b0001"
      "02001c0001"
      "04001d0001"
      "ff"
      "10000fa00000"
      "01"
      "00"
      "00");
  auto r = parse_prelogin_reply(reply);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->encryption, Encryption::on);
  EXPECT_EQ(r->version, 0x10000FA0u);

  for (const char* bad : {"", "01", "0100ff0001ff", "0000050006ff"}) {
    EXPECT_FALSE(parse_prelogin_reply(hex_bytes(bad))) << bad;
  }
}

TEST(TdsMessages, ExecuteSqlRequest) {
  const std::string p = execute_sql_request("S", {std::string("x")}, Collation{0x0409, 52}, 0);
  // All headers (22 bytes: one transaction descriptor), then sp_executesql by its number.
  EXPECT_EQ(hex(p.substr(0, 22)),
            "16000000"
            "12000000"
            "0200"
            "0000000000000000"
            "01000000");
  EXPECT_EQ(hex(p.substr(22, 6)),
            "ffff"
            "0a00"
            "0000");
  // @stmt: name, status, NVARCHAR(4000) with the collation, 2 bytes of text.
  EXPECT_EQ(hex(p.substr(28)).substr(0, 2 + 20 + 2 + 2 + 4 + 10 + 4 + 4),
            "05"
            "4000730074006d007400"
            "00"
            "e7"
            "401f"
            "0904000034"
            "0200"
            "5300");
  const std::string decl = utf8_to_utf16le("@P1 nvarchar(4000)");
  EXPECT_NE(p.find(decl), std::string::npos);
}

TEST(TdsCollation, CodePages) {
  struct Case {
    Collation c;
    std::uint16_t page;
  };
  const Case cases[] = {
      {{0x0409, 52}, 1252},  {{0x0409, 0}, 1252},
      {{0x0804, 0}, 936},    {{0x0404, 0}, 950},
      {{0x0411, 0}, 932},    {{0x0412, 0}, 949},
      {{0x0419, 0}, 1251},   {{0x041F, 0}, 1254},
      {{0x0405, 0}, 1250},   {{0x0409 | (1u << 26), 0}, 65001},
      {{0x0409, 30}, 437},   {{0x0409, 82}, 1250},
      {{0x0409, 250}, 1252},
  };
  for (const auto& k : cases)
    EXPECT_EQ(code_page_of(k.c), k.page) << std::hex << k.c.info << " " << int(k.c.sort_id);
  EXPECT_EQ(decode_code_page("\xe9", 1252), "é");
  EXPECT_EQ(decode_code_page("\xd6\xd0", 936), "中");
  EXPECT_EQ(decode_code_page("\x82\xa0", 932), "あ");
  EXPECT_EQ(decode_code_page("\xff", 65001), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xD8", 2)), "\xEF\xBF\xBD");  // a lone surrogate
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le("a😀")), "a😀");
}

}  // namespace
}  // namespace vn::tds
