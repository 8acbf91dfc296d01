// The typed getters of a row value.

#include "wire/dameng/row.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vn::wire::dameng {
namespace {

// A one-value row over `bytes` (a NULL one when `bytes` is absent).
struct OneValue {
  // The row points into this object: the span covers `slots`, and the slot holds a pointer into
  // `keep`. A copied or moved OneValue would keep a span over the old object's slots, so use it in
  // place. A temporary passed straight to a getter lives until the end of that full expression,
  // long enough for the check.
  explicit OneValue(std::optional<std::string> bytes) : keep(std::move(bytes)) {
    // Without bytes the slot stays as DmValue's default leaves it, and the NULL test below relies
    // on that reading as NULL.
    if (keep) slots[0] = DmValue{keep->data(), static_cast<std::uint32_t>(keep->size())};
    row.values = std::span<const DmValue>(slots, 1);
  }
  std::optional<std::string> keep;
  DmValue slots[1];
  DmRow row;
};

// Builds the string byte by byte so that zero bytes survive; constructing it from a plain literal
// would stop at the first one.
std::string b(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned x : bytes) s.push_back(static_cast<char>(x));
  return s;
}

TEST(DmRowGetters, NullOrOutOfRangeComesFirst) {
  OneValue null_value(std::nullopt);
  OneValue some(b({1, 2, 3, 4, 5, 6, 7, 8}));
  // One row fails at index 0 because its value is NULL, the other at index 1, one past its only
  // value. Its eight bytes would be long enough for an integer or a double, so the index alone
  // causes the error.
  for (const auto& [row, index] : {std::pair{&null_value.row, 0u}, std::pair{&some.row, 1u}}) {
    const std::string expected = "decode error: column " + std::to_string(index) + " is NULL or out of range";
    EXPECT_EQ(dm_row_get_string(*row, index).error().display(), expected);
    EXPECT_EQ(dm_row_get_str(*row, index).error().display(), expected);
    EXPECT_EQ(dm_row_get_datetime(*row, index).error().display(), expected);
    EXPECT_EQ(dm_row_get_date(*row, index).error().display(), expected);
    EXPECT_EQ(dm_row_get_f64(*row, index).error().display(), expected);
    EXPECT_EQ(dm_row_get_i64(*row, index).error().display(), expected);
  }
}

TEST(DmRowGetters, Integers) {
  EXPECT_EQ(dm_row_get_i64(OneValue(b({0xFF, 0xFF, 0xFF, 0xFF})).row, 0).value(), -1);
  // From four to seven bytes, only the first four are read, low byte first and sign-extended: FE
  // FF FF FF gives -2 and the 9s are ignored.
  EXPECT_EQ(dm_row_get_i64(OneValue(b({0xFE, 0xFF, 0xFF, 0xFF, 9, 9, 9})).row, 0).value(), -2);
  EXPECT_EQ(dm_row_get_i64(OneValue(b({1, 0, 0, 0, 0, 0, 0, 0})).row, 0).value(), 1);
  // From eight bytes on, the first eight are the integer and the trailing 0xFF plays no part.
  EXPECT_EQ(dm_row_get_i64(OneValue(b({2, 0, 0, 0, 0, 0, 0, 0, 0xFF})).row, 0).value(), 2);
  EXPECT_EQ(dm_row_get_i64(OneValue(b({0, 0, 0, 0, 0, 0, 0, 0x80})).row, 0).value(), INT64_MIN);
  EXPECT_EQ(dm_row_get_i64(OneValue(b({1, 2, 3})).row, 0).error().display(),
            "decode error: column 0 too short for i64");
}

TEST(DmRowGetters, Doubles) {
  EXPECT_EQ(dm_row_get_f64(OneValue(b({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})).row, 0).value(), 1.0);
  // Four bytes are enough for an integer but not here: they are not taken as a single-precision
  // number.
  EXPECT_EQ(dm_row_get_f64(OneValue(b({0, 0, 0, 0})).row, 0).error().display(),
            "decode error: column 0 too short for f64");
}

TEST(DmRowGetters, DateTimes) {
  // The year is high byte first, unlike the integers above: 0x07E8 is 2024. One byte each follows
  // for month 12, day 31, hour 23, minute 59 and second 59.
  const std::string seven = b({0x07, 0xE8, 0x0C, 0x1F, 0x17, 0x3B, 0x3B});
  EXPECT_EQ(dm_row_get_datetime(OneValue(seven).row, 0).value(), "2024-12-31 23:59:59");
  EXPECT_EQ(dm_row_get_datetime(OneValue(seven + b({0, 0, 0, 0})).row, 0).value(), "2024-12-31 23:59:59");
  // The four extra bytes are a high-byte-first fraction, padded to nine digits; a zero fraction,
  // as above, prints no point at all.
  EXPECT_EQ(dm_row_get_datetime(OneValue(seven + b({0, 0, 0, 1})).row, 0).value(),
            "2024-12-31 23:59:59.000000001");
  EXPECT_EQ(dm_row_get_datetime(OneValue(seven + b({0xFF, 0xFF, 0xFF, 0xFF})).row, 0).value(),
            "2024-12-31 23:59:59.4294967295");
  EXPECT_EQ(dm_row_get_datetime(OneValue(b({0x07, 0xD0, 1, 2, 3, 4, 5})).row, 0).value(),
            "2000-01-02 03:04:05");
  // Parts out of range are printed as they are.
  EXPECT_EQ(dm_row_get_datetime(OneValue(b({0, 5, 99, 0, 255, 0, 0})).row, 0).value(), "5-99-00 255:00:00");
  // Five bytes are too few for the seven-byte form, so they come back as text.
  EXPECT_EQ(dm_row_get_datetime(OneValue(std::string("12:30")).row, 0).value(), "12:30");
  // Years and fractions on either side of the four and nine digits most values have.
  const std::pair<std::string, std::string> kEdges[] = {
      {b({0x03, 0xE7, 1, 1, 0, 0, 0}), "999-01-01 00:00:00"},
      {b({0x03, 0xE8, 1, 1, 0, 0, 0}), "1000-01-01 00:00:00"},
      {b({0x27, 0x0F, 12, 31, 0, 0, 0}), "9999-12-31 00:00:00"},
      {b({0x27, 0x10, 1, 1, 0, 0, 0}), "10000-01-01 00:00:00"},
      {b({0xFF, 0xFF, 100, 9, 10, 99, 100}), "65535-100-09 10:99:100"},
      {seven + b({0x07, 0x5B, 0xCD, 0x15}), "2024-12-31 23:59:59.123456789"},
      {seven + b({0, 0, 0, 10}), "2024-12-31 23:59:59.000000010"},
      {seven + b({0x3B, 0x9A, 0xC9, 0xFF}), "2024-12-31 23:59:59.999999999"},
      {seven + b({0x3B, 0x9A, 0xCA, 0x00}), "2024-12-31 23:59:59.1000000000"},
  };
  for (const auto& [bytes, text] : kEdges) {
    EXPECT_EQ(dm_row_get_datetime(OneValue(bytes).row, 0).value(), text);
    // The text is written into the caller's array, so the room must hold even the longest results,
    // such as a five-digit year.
    std::array<char, kDmDateTimeTextRoom> room;
    EXPECT_EQ(dm_date_time_text(bytes, room), text);
  }
  EXPECT_EQ(dm_row_get_date(OneValue(seven).row, 0).value(), "2024-12-31 23:59:59");
  // An 11-byte value is not a date: its bytes as text.
  EXPECT_EQ(dm_row_get_date(OneValue(seven + b({0, 0, 0, 1})).row, 0).value(),
            dm_row_get_string(OneValue(seven + b({0, 0, 0, 1})).row, 0).value());
}

TEST(DmRowGetters, Texts) {
  OneValue bad(b({0x61, 0xFF}));
  EXPECT_EQ(dm_row_get_string(bad.row, 0).value(), "a\xEF\xBF\xBD");
  const auto strict = dm_row_get_str(bad.row, 0);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "decode error: invalid UTF-8: 1 byte at byte 1 form no character");
  // 0xE4 opens a three-byte character and only two bytes are there, which is reported differently
  // from a byte that can never fit.
  EXPECT_EQ(dm_row_get_str(OneValue(b({0x61, 0xE4, 0xB8})).row, 0).error().display(),
            "decode error: invalid UTF-8: the text ends inside a character that starts at byte 1");
  // Named rather than temporary, because the returned view points into `keep` and is read in later
  // statements.
  OneValue good(std::string("\xE4\xB8\xAD"));
  const auto view = dm_row_get_str(good.row, 0);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), good.keep->data());  // no copy
}

}  // namespace
}  // namespace vn::wire::dameng
