/*
 * Feeds hand-written hex bytes to the token parser and to the value decoder and compares what
 * comes out with short texts. A parser is driven by repeated calls of next with one position that
 * the calls move forward, and the parser keeps the column descriptions that later rows are read
 * by. So the tokens of a capture must go through one parser in order, and a new input needs a new
 * parser. The value tests skip the parser: they fill a TypeInfo by hand and give raw bytes to
 * decode_value. Decoded values are compared through show.
 */
#include "wire/tds/tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "text/hex.h"
#include "value_show.h"
#include "wire/tds/value_text.h"

namespace vn::tds {
namespace {

using testing::show;

// Blanks are dropped before decoding, so the literals can be grouped by field. Text that is not
// hex records a test failure that quotes it and yields an empty string, so the caller carries on
// without bytes.
std::string bytes(std::string_view h) {
  std::string clean;
  for (char c : h)
    if (c != ' ') clean.push_back(c);
  auto b = text::hex_decode(clean);
  EXPECT_TRUE(b) << h;
  return b.value_or("");
}

// A reply to "SELECT 1 AS a, N'x' AS b" through sp_executesql, annotated.
const std::string kCapture = bytes(
    "81 0200"                                   // COLMETADATA, 2 columns
    "00000000 0100 26 04 01 6100"               // user type, nullable, INTN(4), name "a"
    "00000000 0100 e7 4000 0904d00034 01 6200"  // NVARCHAR(32) Latin1_General collation, name "b"
    "d1 04 01000000 0200 7800"                  // ROW: int 1, nvarchar "x"
    "d2 01 0000"                                // NBCROW: bitmap 0x01 (a is NULL), b empty
    "ff 1100 c100 0200000000000000"             // DONEINPROC: more|count, select, 2 rows
    "fe 0000 e000 0000000000000000");           // DONEPROC: final

TEST(TdsTokens, ReadsAnnotatedCapture) {
  TokenParser parser;
  std::size_t pos = 0;
  Token t;
  ASSERT_EQ(parser.next(kCapture, pos, t), TokenParser::Status::token);
  // The columns are reached through a pointer held in t. This reference and the row references
  // below are used up before the following next call writes t again.
  const auto& cols = *std::get<ColumnsToken>(t).columns;
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "a");
  EXPECT_EQ(wire_type_name(cols[0].type), "Int4");
  EXPECT_EQ(cols[1].name, "b");
  EXPECT_EQ(wire_type_name(cols[1].type), "NVarchar");
  // The collation starts with the bytes 09 04, low byte first, which gives 0x0409.
  EXPECT_EQ(cols[1].type.collation.lcid(), 0x0409u);

  ASSERT_EQ(parser.next(kCapture, pos, t), TokenParser::Status::token);
  auto& row = std::get<RowToken>(t).values;
  EXPECT_EQ(show(row[0]), "i32 1");
  EXPECT_EQ(show(row[1]), "'x'");

  ASSERT_EQ(parser.next(kCapture, pos, t), TokenParser::Status::token) << parser.error();
  auto& nbc = std::get<RowToken>(t).values;
  // Bit 0 of the bitmap marks column a as NULL, so no bytes for it follow. The 0000 after the
  // bitmap is the length of b: zero length is an empty text, not NULL.
  EXPECT_EQ(show(nbc[0]), "NULL");
  EXPECT_EQ(show(nbc[1]), "''");

  ASSERT_EQ(parser.next(kCapture, pos, t), TokenParser::Status::token);
  const auto in_proc = std::get<Done>(t);
  EXPECT_EQ(in_proc.kind, Done::Kind::done_in_proc);
  EXPECT_TRUE(in_proc.has_count() && in_proc.more());
  EXPECT_EQ(in_proc.row_count, 2u);

  ASSERT_EQ(parser.next(kCapture, pos, t), TokenParser::Status::token);
  EXPECT_EQ(std::get<Done>(t).kind, Done::Kind::done_proc);
  EXPECT_FALSE(std::get<Done>(t).more());
  // The last token must end exactly at the end of the capture, with no byte left over.
  EXPECT_EQ(pos, kCapture.size());
}

TEST(TdsTokens, EveryCutAsksForMoreAndNeverReadsPast) {
  // Each prefix, copied to a buffer of its own size so that a read past it is caught.
  for (std::size_t n = 0; n < kCapture.size(); ++n) {
    // A new parser for each cut, since column descriptions kept from a longer run would hide a row
    // that came without them.
    TokenParser parser;
    std::size_t pos = 0;
    const std::string cut = kCapture.substr(0, n);
    Token t;
    TokenParser::Status s;
    // Takes the whole tokens in front of the cut. The status that ends the loop is the one
    // checked.
    while ((s = parser.next(cut, pos, t)) == TokenParser::Status::token) {
    }
    // A cut between two tokens, or n = 0, must ask for more too: an end of input on a token
    // boundary is not an error.
    EXPECT_EQ(s, TokenParser::Status::need_more) << n << " " << parser.error();
    EXPECT_LE(pos, n);
  }
}

TEST(TdsTokens, MalformedInputIsRefusedWithAText) {
  // Each row pairs input with a part of the error text. Several inputs open with valid column
  // descriptions, so the fault lies in the row after them. Worked values: precision byte 27 is 39;
  // date bytes dbb937 are 3652059 days, one more than 9999-12-31 has; time bytes 805101 at scale 0
  // are 86400 seconds, a full day and therefore already refused.
  const std::pair<const char*, const char*> cases[] = {
      {"01", "unknown token 0x01"},
      {"81 0100 00000000 0100 99 00", "unknown data type 0x99"},
      {"81 0100 00000000 0100 6a 11 27 00 00", "precision 39"},
      {"81 0100 00000000 0100 6a 11 05 06 00", "scale 6 exceeds"},
      {"81 0100 00000000 0100 29 08 00", "time scale 8"},
      {"d1 00", "row without column descriptions"},
      {"81 0100 00000000 0100 26 04 00 d1 08 0100000000000000", "exceeds its column's 4"},
      {"81 0100 00000000 0100 26 04 00 d1 03 010000", "integer value of 3 bytes"},
      {"81 0100 00000000 0100 28 00 d1 03 dbb937", "date past 9999-12-31"},
      {"81 0100 00000000 0100 29 00 00 d1 03 805101", "past 24:00:00"},
      {"aa 0300 010000", "server message shorter"},
  };
  for (const auto& [hex, text] : cases) {
    const std::string b = bytes(hex);
    TokenParser parser;
    std::size_t pos = 0;
    Token t;
    TokenParser::Status s;
    while ((s = parser.next(b, pos, t)) == TokenParser::Status::token) {
    }
    ASSERT_EQ(s, TokenParser::Status::error) << hex;
    EXPECT_NE(parser.error().find(text), std::string::npos) << hex << ": " << parser.error();
  }
}

TEST(TdsValues, DatesTimesAndScales) {
  // decode_value returns an optional error text, where an empty optional means success. Both
  // outcomes become one string, so a table can expect either.
  auto decode = [](TypeInfo t, const std::string& raw) {
    Value v;
    auto e = decode_value(t, raw, v);
    return e ? "error " + *e : show(v);
  };
  TypeInfo time;
  time.type = WireType::timen;
  // 01:02:03.4567891 at every scale: the value is counted in units of the scale.
  const std::pair<int, const char*> scales[] = {
      {0, "time 01:02:03"},        {1, "time 01:02:03.400"},       {2, "time 01:02:03.450"},
      {3, "time 01:02:03.456"},    {4, "time 01:02:03.456700"},    {5, "time 01:02:03.456780"},
      {6, "time 01:02:03.456789"}, {7, "time 01:02:03.456789100"},
  };
  for (const auto& [scale, expected] : scales) {
    time.scale = static_cast<std::uint8_t>(scale);
    // 3723 is 1 h 2 min 3 s in seconds. The fraction starts with seven digits and loses its last
    // ones by division: at scale 3 the units are 3723000 + 456 = 3723456.
    std::uint64_t units = 3723;
    std::uint64_t frac = 4567891;
    for (int i = 0; i < scale; ++i) units *= 10;
    for (int i = 7; i > scale; --i) frac /= 10;
    units += frac;
    // The byte length follows from the scale: 3 bytes up to scale 2, 4 up to scale 4, 5 above. The
    // loop below writes the low byte first.
    const int len = scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
    std::string raw;
    for (int i = 0; i < len; ++i) raw.push_back(static_cast<char>((units >> (8 * i)) & 0xFF));
    EXPECT_EQ(decode(time, raw), expected) << scale;
  }
  TypeInfo dt;
  dt.type = WireType::datetimn;
  // Ticks of 1/300 s show as .000, .003 and .007.
  EXPECT_EQ(decode(dt, bytes("00000000 01000000")), "dt 1900-01-01 00:00:00.003");
  // Four bytes of days come first, then four bytes of ticks, both low byte first. Two ticks are
  // 6.67 ms, shown rounded as .007.
  EXPECT_EQ(decode(dt, bytes("00000000 02000000")), "dt 1900-01-01 00:00:00.007");
  // Days before 1900 count down from it.
  EXPECT_EQ(decode(dt, bytes("462effff 00000000")), "dt 1753-01-01 00:00:00");
  // 462effff is -53690 days, which is 1753-01-01, the earliest date taken. One day less, -53691,
  // must fail.
  EXPECT_EQ(decode(dt, bytes("452effff 00000000")).substr(0, 5), "error");
}

TEST(TdsValues, DateTimeOffsetTexts) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With TZ set to UTC the local text equals the UTC time on whatever machine runs this. The
  // value's own offset of 330 minutes does not show in it.
  DateTimeOffset v{text::EpochTime{1709602689, 123456700}, 330};  // 2024-03-05 01:38:09.1234567 UTC
  EXPECT_EQ(date_time_offset_local_text(v), "2024-03-05 01:38:09.123456700");
  // 9999-12-31 23:00 at -05:00 is past the year 9999 in UTC: written at its own offset.
  DateTimeOffset late{text::EpochTime{253402300800 + 4 * 3600, 0}, -300};  // 10000-01-01 04:00 UTC
  EXPECT_EQ(date_time_offset_local_text(late), "9999-12-31 23:00:00 -05:00");
  // The length is given because the zero byte would end the literal early.
  EXPECT_EQ(binary_text(std::string("\x00\xab\xff", 3)), "0x00abff");
  EXPECT_EQ(binary_text(""), "0x");
}

}  // namespace
}  // namespace vn::tds
